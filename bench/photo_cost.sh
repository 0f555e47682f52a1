#!/usr/bin/env bash
# The photo's budget: a JPEG of 4000x3000 noise at quality 95 with a restart marker every row of
# blocks (cjpeg), sent by framesim with losses, decoded into its photo in at most two one-shot
# analyses of that run. Usage: photo_cost.sh PHOTO_COST FRAMESIM WORKDIR
set -euo pipefail
cost="$1" framesim="$2" dir="$3"
mkdir -p "$dir"
if [ ! -s "$dir/noise.jpg" ]; then
    { printf 'P6\n4000 3000\n255\n'; head -c 36000000 /dev/urandom; } >"$dir/noise.ppm"
    cjpeg -quality 95 -restart 1 "$dir/noise.ppm" >"$dir/noise.jpg"
    rm -f "$dir/noise.ppm"
fi
"$framesim" --image "$dir/noise.jpg" --out "$dir/photorun" --loss 0.001 --seed 2 --force >/dev/null
out="$("$cost" "$dir/photorun")"
echo "$out"
ratio="$(echo "$out" | sed -n 's/.*: \([0-9.]*\) analyses$/\1/p')"
awk -v r="$ratio" 'BEGIN { exit !(r <= 2) }' || {
    echo "photo_cost: the photo took $ratio analyses, over the budget of 2" >&2
    exit 1
}
