#!/usr/bin/env bash
# One folder with a million direct files: `densora-cli report` against the
# reference walker and `du -s`, median of warm runs taken round by round, with
# each tool's peak memory; the user and system seconds of one run of each
# (on a busy machine the wall time waits for a core, the CPU time does not).
#
#   bench/flat.sh
# As root with mkfs.btrfs, also the same kind of folder on a compressed btrfs
# image (the compressed attribute is asked there), against the same peers.
# Settings (environment): DENSORA_FLAT_ROOT (/tmp/densora-flat; the folder is
# ROOT/top0, kept when complete), DENSORA_FLAT_FILES (1000000),
# DENSORA_FLAT_REPEAT (3), DENSORA_BENCH_BUILD (build-bench),
# DENSORA_FLAT_KEEP (0: the folder is deleted afterwards), DENSORA_FLAT_BTRFS
# (1; 0 skips the btrfs part), DENSORA_FLAT_BTRFS_FILES (FILES / 4).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${DENSORA_BENCH_BUILD:-build-bench}
ROOT=${DENSORA_FLAT_ROOT:-/tmp/densora-flat}
FILES=${DENSORA_FLAT_FILES:-1000000}
REPEAT=${DENSORA_FLAT_REPEAT:-3}
KEEP=${DENSORA_FLAT_KEEP:-0}
BTRFS=${DENSORA_FLAT_BTRFS:-1}
B_FILES=${DENSORA_FLAT_BTRFS_FILES:-$((FILES / 4))}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDENSORA_GUI=OFF -DDENSORA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target densora-cli densora-refwalk densora-maketree densora-benchrun >/dev/null
CLI=$BUILD/cli/densora-cli
REF=$BUILD/bench/densora-refwalk
RUN=$BUILD/bench/densora-benchrun

if [ "$(cat "$ROOT/.complete" 2>/dev/null)" != "1 $FILES 25" ]; then
    echo "Making $FILES files in $ROOT/top0 ..."
    rm -rf "$ROOT"
    "$BUILD/bench/densora-maketree" "$ROOT" 1 "$FILES" 25
fi
DIR=$ROOT/top0
IMG=$ROOT-btrfs.img
MNT=$ROOT-btrfs
LOOP=""
cleanup() {
    if mountpoint -q "$MNT" 2>/dev/null; then umount "$MNT" || umount -l "$MNT" || true; fi
    if [ -n "$LOOP" ]; then losetup -d "$LOOP" 2>/dev/null || true; fi
    rm -f "$IMG"
    rmdir "$MNT" 2>/dev/null || true
    [ "$KEEP" = 1 ] || rm -rf "$ROOT"
}
trap cleanup EXIT

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
check() { # label value op limit
    if awk -v v="$2" -v l="$4" "BEGIN { exit !(v $3 l) }"; then
        echo "  [met]    $1: $2 (target $3 $4)"
    else
        echo "  [missed] $1: $2 (target $3 $4)"
    fi
}
cpu() { /usr/bin/time -f "%U %S" "$@" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.2f", $1 + $2 }'; }

# Every tool on the same folder with a warm cache, its output to /dev/null;
# peak memory is the child's maximum resident set (as /usr/bin/time -v).
compare() { # folder files label
    local dir=$1 t_cli m_cli t_ref m_ref t_du m_du c_cli c_ref c_du
    {
        read -r t_cli m_cli
        read -r t_ref m_ref
        read -r t_du m_du
    } < <("$RUN" "$REPEAT" "$CLI" report "$dir" -- "$REF" "$dir" -- du -s "$dir")
    c_cli=$(cpu "$CLI" report "$dir")
    c_ref=$(cpu "$REF" "$dir")
    c_du=$(cpu du -s "$dir")

    echo "Folder: $dir ($2 files, $3), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg), median of $REPEAT warm runs"
    printf '%-28s %9s %11s %9s %11s %9s\n' "tool" "seconds" "report/tool" "CPU s" "report/tool" "peak MiB"
    printf '%-28s %9s %11s %9s %11s %9s\n' "densora-cli report" "$t_cli" "1.00" "$c_cli" "1.00" "$(mib "$m_cli")"
    printf '%-28s %9s %11s %9s %11s %9s\n' "reference walker" "$t_ref" "$(ratio "$t_cli" "$t_ref")" "$c_ref" "$(ratio "$c_cli" "$c_ref")" "$(mib "$m_ref")"
    printf '%-28s %9s %11s %9s %11s %9s\n' "du -s" "$t_du" "$(ratio "$t_cli" "$t_du")" "$c_du" "$(ratio "$c_cli" "$c_du")" "$(mib "$m_du")"
    echo
    check "report / reference walker" "$(ratio "$t_cli" "$t_ref")" "<=" 1.5
    check "report / du -s" "$(ratio "$t_cli" "$t_du")" "<=" 0.7
    check "report peak memory (MiB)" "$(mib "$m_cli")" "<" 150
}

compare "$DIR" "$FILES" "$(df -T "$DIR" | awk 'NR == 2 { print $2 }')"

if [ "$BTRFS" != 1 ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ] || ! command -v mkfs.btrfs >/dev/null 2>&1; then
    echo
    echo "btrfs part skipped: needs root and mkfs.btrfs"
    exit 0
fi
truncate -s 8G "$IMG"
mkfs.btrfs -q -f "$IMG"
mkdir -p "$MNT"
LOOP=$(losetup --find --show "$IMG")
if ! mount -o compress=zstd "$LOOP" "$MNT"; then
    echo "btrfs part skipped: cannot mount a btrfs image here"
    exit 0
fi
echo
echo "Making $B_FILES files on btrfs (compress=zstd) ..."
"$BUILD/bench/densora-maketree" "$MNT/tree" 1 "$B_FILES" 25
# A few files with the compression property, whose rows must say so.
for i in 1 2 3; do
    setfattr -n btrfs.compression -v zstd "$MNT/tree/top0/f$i" 2>/dev/null || true
done
sync
echo
compare "$MNT/tree/top0" "$B_FILES" "btrfs, compress=zstd"
echo "Rows marked compressed or sparse: $("$CLI" report --format tsv "$MNT/tree/top0" | awk -F'\t' '$1 == "file" && $7 == 1' | wc -l)"
