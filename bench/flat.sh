#!/usr/bin/env bash
# One folder with a million direct files: `densora-cli report` against the
# reference walker, `ncdu -0 -o /dev/null` (skipped with a word when it is not
# installed) and `du -s`, on one core and on two (taskset), median of warm
# runs taken round by round, with each tool's peak memory and its processor
# seconds (on a busy machine the wall time waits for a core, the CPU time
# does not).
#
#   bench/flat.sh
# As root with mkfs.ext4 the folder lives on an ext4 image of its own on a
# loop device (the file system's figures, not the build machine's); without,
# under DENSORA_FLAT_ROOT on whatever holds it. As root with mkfs.btrfs, also
# the same kind of folder on a compressed btrfs image (the compressed
# attribute is asked there), against the same peers.
# Settings (environment): DENSORA_FLAT_ROOT (/tmp/densora-flat; the folder is
# ROOT/top0, kept when complete), DENSORA_FLAT_FILES (1000000),
# DENSORA_FLAT_REPEAT (3), DENSORA_BENCH_BUILD (build-bench),
# DENSORA_FLAT_KEEP (0: the folder is deleted afterwards), DENSORA_FLAT_EXT4
# (1; 0 keeps the folder on ROOT's file system), DENSORA_FLAT_BTRFS (1; 0
# skips the btrfs part), DENSORA_FLAT_BTRFS_FILES (FILES / 4),
# DENSORA_FLAT_CLI (the report program measured; the one built by default:
# another build's, to set figures before and after a change side by side).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${DENSORA_BENCH_BUILD:-build-bench}
ROOT=${DENSORA_FLAT_ROOT:-/tmp/densora-flat}
FILES=${DENSORA_FLAT_FILES:-1000000}
REPEAT=${DENSORA_FLAT_REPEAT:-3}
KEEP=${DENSORA_FLAT_KEEP:-0}
BTRFS=${DENSORA_FLAT_BTRFS:-1}
EXT4=${DENSORA_FLAT_EXT4:-1}
B_FILES=${DENSORA_FLAT_BTRFS_FILES:-$((FILES / 4))}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDENSORA_GUI=OFF -DDENSORA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target densora-cli densora-refwalk densora-maketree densora-benchrun >/dev/null
CLI=${DENSORA_FLAT_CLI:-$BUILD/cli/densora-cli}
REF=$BUILD/bench/densora-refwalk
RUN=$BUILD/bench/densora-benchrun

IMG=$ROOT-btrfs.img
MNT=$ROOT-btrfs
EXT4_IMG=$ROOT-ext4.img
LOOP=""
cleanup() {
    if mountpoint -q "$MNT" 2>/dev/null; then umount "$MNT" || umount -l "$MNT" || true; fi
    if [ -n "$LOOP" ]; then losetup -d "$LOOP" 2>/dev/null || true; fi
    rm -f "$IMG"
    rmdir "$MNT" 2>/dev/null || true
    if mountpoint -q "$ROOT" 2>/dev/null; then umount "$ROOT" || umount -l "$ROOT" || true; fi
    if [ "$KEEP" != 1 ]; then
        rm -rf "$ROOT"
        rm -f "$EXT4_IMG"
    fi
}
trap cleanup EXIT

# The folder on an ext4 image of its own: enough inodes for every file, and
# the default features of mkfs.ext4 (no inline data).
if [ "$EXT4" = 1 ] && [ "$(id -u)" -eq 0 ] && command -v mkfs.ext4 >/dev/null 2>&1; then
    mkdir -p "$ROOT"
    if ! mountpoint -q "$ROOT"; then
        if [ ! -f "$EXT4_IMG" ]; then
            truncate -s $((FILES / 1000 * 4 + 512))M "$EXT4_IMG"
            mkfs.ext4 -q -F -N $((FILES + FILES / 10 + 1000)) "$EXT4_IMG"
        fi
        mount -o loop "$EXT4_IMG" "$ROOT" || echo "ext4 image not mounted: the folder stays on $(df -T "$ROOT" | awk 'NR == 2 { print $2 }')"
    fi
fi
if [ "$(cat "$ROOT/.complete" 2>/dev/null)" != "1 $FILES 25" ]; then
    echo "Making $FILES files in $ROOT/top0 ..."
    rm -rf "${ROOT:?}"/*
    "$BUILD/bench/densora-maketree" "$ROOT" 1 "$FILES" 25
fi
sync
DIR=$ROOT/top0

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

HAVE_NCDU=0
if command -v ncdu >/dev/null 2>&1; then HAVE_NCDU=1; fi

# Every tool on the same folder with a warm cache, its output to /dev/null,
# on the given processors; peak memory is the child's maximum resident set
# (as /usr/bin/time -v), CPU the median user and system seconds.
compare() { # folder files label cpus [targets: 1 checks the flat folder's targets]
    local dir=$1 cpus=$4 targets=${5:-1} peers=() rows=() line tool t m c t_cli m_cli c_cli t_ref t_ncdu=""
    peers=(-- "$REF" "$dir")
    if [ "$HAVE_NCDU" = 1 ]; then peers+=(-- ncdu -0 -o /dev/null "$dir"); fi
    peers+=(-- du -s "$dir")
    mapfile -t rows < <(DENSORA_BENCH_CPU=1 taskset -c "$cpus" "$RUN" "$REPEAT" "$CLI" report "$dir" "${peers[@]}")
    read -r t_cli m_cli c_cli <<<"${rows[0]}"
    echo "Folder: $dir ($2 files, $3), processors $cpus (taskset) of $(nproc), load $(cut -d' ' -f1 /proc/loadavg), median of $REPEAT warm runs"
    printf '%-28s %9s %11s %9s %11s %9s\n' "tool" "seconds" "report/tool" "CPU s" "report/tool" "peak MiB"
    local names=("densora-cli report" "reference walker")
    if [ "$HAVE_NCDU" = 1 ]; then names+=("ncdu -0 -o /dev/null"); fi
    names+=("du -s")
    for i in "${!names[@]}"; do
        read -r t m c <<<"${rows[$i]}"
        printf '%-28s %9s %11s %9s %11s %9s\n' "${names[$i]}" "$t" "$(ratio "$t_cli" "$t")" "$c" "$(ratio "$c_cli" "$c")" "$(mib "$m")"
        case "${names[$i]}" in
            "reference walker") t_ref=$t ;;
            ncdu*) t_ncdu=$t ;;
        esac
    done
    [ "$HAVE_NCDU" = 1 ] || echo "ncdu: not installed, skipped (apt-get install ncdu)"
    echo
    [ "$targets" = 1 ] || return 0
    check "report / reference walker" "$(ratio "$t_cli" "$t_ref")" "<=" 1.15
    if [ -n "$t_ncdu" ]; then check "report / ncdu -0 -o /dev/null" "$(ratio "$t_cli" "$t_ncdu")" "<=" 1.00; fi
    check "report peak memory (MiB)" "$(mib "$m_cli")" "<=" 40
    echo
}

CORES=(0)
if [ "$(nproc)" -ge 2 ]; then CORES+=(0,1); fi
for cpus in "${CORES[@]}"; do
    compare "$DIR" "$FILES" "$(df -T "$DIR" | awk 'NR == 2 { print $2 }')" "$cpus"
done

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
for cpus in "${CORES[@]}"; do
    # Exact sizes on disk take tree searches no peer makes: figures only.
    compare "$MNT/tree/top0" "$B_FILES" "btrfs, compress=zstd" "$cpus" 0
done
echo "Rows marked compressed or sparse: $("$CLI" report --format tsv "$MNT/tree/top0" | awk -F'\t' '$1 == "file" && $7 == 1' | wc -l)"
