#!/usr/bin/env bash
# The operator's loop on links that corrupt frames: a first reception of two passes (half the
# ranges received twice, or none with `single`), then imgcover's plan resent over the same link
# until imgcover exits 0. Per seed the link draws loss 2-10%, corruption 0.5-5% of frames with
# bursts of 1 to 16 bytes, and junk frames up to 1%. Says, per mode, the seeds that ended on a
# wrong image, the seeds where a changed memory was told (none changed), and the rounds to
# complete (median and worst).
#
# usage: bench/corrupt_loop.sh IMGCOVER FRAMESIM IMGREBUILD [SEEDS]
#   modes: default; --trust-one-copy; --expect crc32 (the image's checksum given, where the
#   build has it); single (no range repeated, nothing given); harsh (every seed at loss 10%,
#   corruption 5%, bursts up to 16 bytes, junk 1%). MODES="..." picks some.
set -euo pipefail
cover="$(realpath "$1")"
framesim="$(realpath "$2")"
rebuild="$(realpath "$3")"
seeds="${4:-24}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# loop MODE SEED: prints "rounds wrong told corrupted" for one seed.
loop() {
    local mode="$1" seed="$2" dir="$work/$1-$2"
    mkdir -p "$dir"
    # The link, drawn from the seed.
    local loss corrupt burst junk size passes="--passes 2 --repeat half"
    loss="0.0$((2 + seed % 9))"
    corrupt="$(awk -v s="$seed" 'BEGIN { printf "%.3f", 0.005 + (s * 7 % 10) * 0.005 }')"
    burst="$((1 + seed * 5 % 16))"
    junk="$(awk -v s="$seed" 'BEGIN { printf "%.3f", (s * 3 % 5) * 0.0025 }')"
    size="$((60000 + seed * 7919 % 100000))"
    local link="--loss $loss --corrupt $corrupt --burst $burst --junk $junk"
    local options=""
    case "$mode" in
    trust) options="--trust-one-copy" ;;
    single) passes="--passes 1" ;;
    harsh) link="--loss 0.10 --corrupt 0.05 --burst 16 --junk 0.01" ;;
    esac
    (cd "$dir" && "$framesim" --out . --image-size "$size" --save-image sent.bin $passes $link \
        --seed "$seed" >/dev/null)
    if [ "$mode" = expect ]; then
        options="--expect crc32:$(python3 -c 'import sys,zlib; print("%08x" % zlib.crc32(open(sys.argv[1],"rb").read()))' "$dir/sent.bin")"
    fi
    local round=0 told=0 corrupted=0 status
    while [ "$round" -le 20 ]; do
        round=$((round + 1))
        status=0
        (cd "$dir" && "$cover" --prefix auto --plan plan.txt --next-info next.txt \
            --json cover.json --extract image.bin $options >/dev/null 2>&1) || status=$?
        grep -q '"link_corrupts": true' "$dir/cover.json" && corrupted=1
        grep -q '"changes": \[\]' "$dir/cover.json" || told=1
        [ "$status" -eq 0 ] && break
        [ "$status" -eq 1 ] || { echo "imgcover failed ($status) in $dir" >&2; exit 1; }
        (cd "$dir" && "$framesim" --out . --ranges plan.txt $link --seed "$((seed * 100 + round))" \
            >/dev/null && mv next.txt file_info.txt)
    done
    [ "$status" -eq 0 ] || round=99
    (cd "$dir" && "$rebuild" </dev/null >/dev/null 2>&1) || true
    # Wrong: the image imgcover took out (and the rebuild's output, when it says it holds the
    # same) differs from the one sent.
    local wrong=0
    cmp -s "$dir/image.bin" "$dir/sent.bin" || wrong=1
    if ! grep -q '"rebuild_differs": [1-9]' "$dir/cover.json"; then
        cmp -s -n "$size" "$dir/output.bin" "$dir/sent.bin" || wrong=1
    fi
    echo "$round $wrong $told $corrupted"
    rm -rf "$dir"
}

modes="default trust single harsh"
"$cover" --help | grep -q -- '--expect' && modes="default expect trust single harsh"
modes="${MODES:-$modes}"
for mode in $modes; do
    : >"$work/$mode.txt"
    for seed in $(seq 1 "$seeds"); do
        loop "$mode" "$seed" | tee -a "$work/$mode.txt" |
            { [ -n "${VERBOSE:-}" ] && sed "s/^/$mode seed $seed: /" >&2 || cat >/dev/null; }
    done
    read -r median worst < <(cut -d' ' -f1 "$work/$mode.txt" | sort -n |
        awk '{ r[NR] = $1 } END { print r[int((NR + 1) / 2)], r[NR] }')
    awk -v mode="$mode" -v median="$median" -v worst="$worst" '
        { wrong += $2; told += $3; if ($2 && $4) shown++ }
        END {
            printf "%-8s %d seeds: %d end wrong (%d after corruption showed), %d told a " \
                   "change, rounds median %d worst %d\n", mode, NR, wrong, shown, told, median,
                   worst
        }' "$work/$mode.txt"
done
