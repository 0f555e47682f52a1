#!/usr/bin/env bash
# The photo's budget: a JPEG of 8000x6000 noise at quality 95 with a restart marker every row of
# blocks (cjpeg), about 23 MB, sent by framesim with losses, decoded into its photo in at most
# two one-shot analyses of that run. The noise is grey, 32 levels around mid grey: noise of
# every level and colour would make a file of about 100 MB, past the largest image.
# Usage: photo_cost.sh PHOTO_COST FRAMESIM WORKDIR
set -euo pipefail
cost="$1" framesim="$2" dir="$3"
mkdir -p "$dir"
if [ ! -s "$dir/noise8000.jpg" ]; then
    # 32 levels: each random byte taken to 112 + its value modulo 32.
    levels="$(printf '\\%03o' $(for _ in 1 2 3 4 5 6 7 8; do seq 112 143; done))"
    { printf 'P5\n8000 6000\n255\n'; head -c 48000000 /dev/urandom | tr '\000-\377' "$(printf "$levels")"; } \
        >"$dir/noise.pgm"
    cjpeg -quality 95 -restart 1 "$dir/noise.pgm" >"$dir/noise8000.jpg"
    rm -f "$dir/noise.pgm"
fi
"$framesim" --image "$dir/noise8000.jpg" --out "$dir/photorun" --loss 0.001 --seed 2 --force >/dev/null
out="$("$cost" "$dir/photorun")"
echo "$out"
ratio="$(echo "$out" | sed -n 's/.*: \([0-9.]*\) analyses$/\1/p')"
awk -v r="$ratio" 'BEGIN { exit !(r <= 2) }' || {
    echo "photo_cost: the photo took $ratio analyses, over the budget of 2" >&2
    exit 1
}
