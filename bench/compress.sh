#!/usr/bin/env bash
# Compressing and decompressing a whole tree on btrfs: Densora against the
# file system's own tool, on the same data, each round on a fresh
# uncompressed copy, the final `sync` inside every timing.
#   compress:   densora-cli compress DIR   vs  btrfs filesystem defragment -r -czstd DIR
#   decompress: densora-cli decompress DIR vs  a plain rewrite of the same data
#               (cp -a --reflink=never of the compressed tree)
# Two trees: a library tree (about 1 GB of shared libraries) and a mix of many
# small files. For each: the median of the rounds' times, the median of the
# rounds' ratios (Densora / peer), and the data each left on disk (btrfs'
# own count of the data it uses, after sync). Needs root, a loop device and
# mkfs.btrfs.
#
#   bench/compress.sh
# Settings (environment): DENSORA_BENCH_BUILD (build-bench), DENSORA_BENCH_LIB
# (/usr/lib/x86_64-linux-gnu), DENSORA_BENCH_MIX (/usr/share), DENSORA_BENCH_ROUNDS
# (3), DENSORA_BENCH_TOOL (cli: densora-cli; switch: densora-switchbench, the
# entry switcher alone over the tree), DENSORA_BENCH_CLI (a densora-cli already
# built: no Release build).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${DENSORA_BENCH_BUILD:-build-bench}
LIB=${DENSORA_BENCH_LIB:-/usr/lib/x86_64-linux-gnu}
MIX=${DENSORA_BENCH_MIX:-/usr/share}
ROUNDS=${DENSORA_BENCH_ROUNDS:-3}
TOOL=${DENSORA_BENCH_TOOL:-cli}
[ "$(id -u)" -eq 0 ] || { echo "needs root (loop mount)" >&2; exit 1; }

CLI=${DENSORA_BENCH_CLI:-}
if [ -z "$CLI" ]; then
    echo "Building (Release) in $BUILD ..."
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDENSORA_GUI=OFF -DDENSORA_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j8 --target densora-cli densora-switchbench >/dev/null
    CLI=$(pwd)/$BUILD/cli/densora-cli
fi
SWITCH=$(dirname "$(dirname "$CLI")")/bench/densora-switchbench
case "$TOOL" in
cli) densora() { "$CLI" "$1" -q "$2" >/dev/null || echo "densora-cli $1 exited $?" >&2; } ;;
switch) densora() { "$SWITCH" "$1" "$2" >/dev/null || echo "densora-switchbench $1 exited $?" >&2; } ;;
*) echo "DENSORA_BENCH_TOOL is cli or switch" >&2; exit 2 ;;
esac

WORK=$(mktemp -d /tmp/densora-compress-bench-XXXXXX)
MNT=$WORK/mnt
cleanup() {
    if mountpoint -q "$MNT" 2>/dev/null; then umount "$MNT" || umount -l "$MNT" || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

need=$(du -sb "$LIB" "$MIX" | awk '{ s += $1 } END { printf "%d", s / 1048576 }')
truncate -s "$((need * 3 + 2048))M" "$WORK/img"
mkfs.btrfs -q "$WORK/img"
mkdir "$MNT"
mount -o loop "$WORK/img" "$MNT" # no compress= option: new data lands plain

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The data the file system uses, compressed extents at their size on disk.
dataUsed() { sync; btrfs filesystem usage -b "$MNT" | awk -F'Used:' '/^Data,/ { split($2, a, " "); print a[1] }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }

# fresh SRC: an uncompressed copy of SRC as $MNT/t, written out.
fresh() {
    rm -rf "$MNT/t" "$MNT/t.plain"
    sync
    cp -a --reflink=never "$1" "$MNT/t"
    sync
}

# timed CMD...: seconds of CMD and the sync after it.
timed() {
    local a b
    a=$(now)
    "$@"
    sync
    b=$(now)
    elapsed "$a" "$b"
}

peerCompress() { btrfs filesystem defragment -r -czstd "$1"; }
plainRewrite() { cp -a --reflink=never "$1" "$1.plain"; }

printf '%-8s %-10s %10s %10s %7s %16s %16s\n' tree phase densora_s peer_s ratio densora_disk peer_disk
for tree in lib mix; do
    src=$LIB
    [ "$tree" = mix ] && src=$MIX
    : >"$WORK/c" ; : >"$WORK/d"
    for ((r = 0; r < ROUNDS; r++)); do
        # Compress, peer and Densora in turn on fresh copies; who goes first alternates.
        for who in densora peer; do
            [ $((r % 2)) -eq 1 ] && who=$([ "$who" = densora ] && echo peer || echo densora)
            fresh "$src"
            if [ "$who" = densora ]; then
                t=$(timed densora compress "$MNT/t")
            else
                t=$(timed peerCompress "$MNT/t")
            fi
            echo "$who $t $(dataUsed)" >>"$WORK/c"
            echo "# $tree round $((r + 1)) compress $who ${t}s" >&2
        done
        # Decompress: the tree compressed first (not timed), then rewritten
        # plain by each.
        for who in densora peer; do
            fresh "$src"
            peerCompress "$MNT/t"
            sync
            if [ "$who" = densora ]; then
                t=$(timed densora decompress "$MNT/t")
                echo "$who $t $(dataUsed)" >>"$WORK/d"
            else
                t=$(timed plainRewrite "$MNT/t")
                rm -rf "$MNT/t"
                echo "$who $t $(dataUsed)" >>"$WORK/d"
            fi
            echo "# $tree round $((r + 1)) decompress $who ${t}s" >&2
        done
    done
    for phase in compress decompress; do
        f=$WORK/c
        [ "$phase" = decompress ] && f=$WORK/d
        dt=$(awk '$1 == "densora" { print $2 }' "$f" | median)
        pt=$(awk '$1 == "peer" { print $2 }' "$f" | median)
        # Ratio round by round (the n-th run of each), then the median.
        ratio=$(paste <(awk '$1 == "densora" { print $2 }' "$f") <(awk '$1 == "peer" { print $2 }' "$f") |
            awk '{ printf "%.3f\n", ($2 > 0 ? $1 / $2 : 0) }' | median)
        dd=$(awk '$1 == "densora" { print $3 }' "$f" | median)
        pd=$(awk '$1 == "peer" { print $3 }' "$f" | median)
        printf '%-8s %-10s %10s %10s %7s %16s %16s\n' "$tree" "$phase" "$dt" "$pt" "$ratio" "$(mib "$dd")" "$(mib "$pd")"
    done
done
echo "($(find "$LIB" -type f | wc -l) files in $LIB, $(find "$MIX" -type f | wc -l) in $MIX; $ROUNDS rounds; $TOOL)"
