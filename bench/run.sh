#!/usr/bin/env bash
# Times `densora-cli report` against `du -s`, `ncdu` and the reference walker
# (bench/refwalk.cpp) on one reproducible tree, warm cache, median of several
# runs, with each tool's peak memory. As root with mkfs.btrfs, also the report
# on a compressed btrfs image with exact sizes on disk against st_blocks only,
# and the floor under that ratio (bench/searchfloor.cpp), and what the size
# helper's read check (exact figures only for files the user could read)
# costs: the helper against a copy built without it.
#
#   bench/run.sh
# Settings (environment): DENSORA_BENCH_TREE (default /tmp/densora-bench-tree,
# reused when it is complete), DENSORA_BENCH_FOLDERS (20000), DENSORA_BENCH_FILES
# (200000), DENSORA_BENCH_REPEAT (7), DENSORA_BENCH_BUILD (build-bench),
# DENSORA_BENCH_BTRFS (1; 0 skips the btrfs part), DENSORA_BENCH_BTRFS_FILES
# (FILES / 4, with FOLDERS / 4 folders), DENSORA_BENCH_MILLION (0; 1 adds a
# btrfs tree of 1,000,000 files).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${DENSORA_BENCH_BUILD:-build-bench}
TREE=${DENSORA_BENCH_TREE:-/tmp/densora-bench-tree}
FOLDERS=${DENSORA_BENCH_FOLDERS:-20000}
FILES=${DENSORA_BENCH_FILES:-200000}
REPEAT=${DENSORA_BENCH_REPEAT:-7}
BTRFS=${DENSORA_BENCH_BTRFS:-1}

echo "Building (Release) in $BUILD ..."
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDENSORA_GUI=OFF -DDENSORA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target densora-cli densora-btrfs-probe densora-btrfs-probe-unchecked densora-refwalk densora-maketree densora-benchrun densora-searchfloor >/dev/null 2>"$BUILD/bench-build.log" ||
    { cat "$BUILD/bench-build.log" >&2; exit 1; }
CLI=$BUILD/cli/densora-cli
REF=$BUILD/bench/densora-refwalk
MAKETREE=$BUILD/bench/densora-maketree
RUN=$BUILD/bench/densora-benchrun
FLOOR=$BUILD/bench/densora-searchfloor

make_tree() { # root folders files data-percent
    if [ "$(cat "$1/.complete" 2>/dev/null)" != "$2 $3 $4" ]; then
        echo "Building the tree $1 ($2 folders, $3 files) ..."
        rm -rf "$1"
        "$MAKETREE" "$1" "$2" "$3" "$4"
    else
        echo "Reusing the tree $1 ($2 folders, $3 files)"
    fi
}

# "<median seconds> <peak KiB>" per command (commands separated by "--"),
# measured round by round after a warm-up run of each.
measure() {
    "$RUN" "$REPEAT" "$@"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
check() { # label value op limit
    if awk -v v="$2" -v l="$4" "BEGIN { exit !(v $3 l) }"; then
        echo "  [met]    $1: $2 (target $3 $4)"
    else
        echo "  [missed] $1: $2 (target $3 $4)"
    fi
}

make_tree "$TREE" "$FOLDERS" "$FILES" 25
sync

echo
echo "Tree: $TREE, $(nproc) cores, median of $REPEAT warm runs, taken round by round"
have_ncdu=0
ncdu_cmd=()
if command -v ncdu >/dev/null 2>&1; then
    have_ncdu=1
    ncdu_cmd=(-- ncdu -0 -o /dev/null "$TREE")
fi
{
    read -r t_cli m_cli
    read -r t_ref m_ref
    read -r t_du m_du
    if [ "$have_ncdu" = 1 ]; then read -r t_ncdu m_ncdu; fi
} < <(measure "$CLI" report "$TREE" -- "$REF" "$TREE" -- du -s "$TREE" "${ncdu_cmd[@]}")

printf '%-28s %10s %12s %12s\n' "tool" "seconds" "report/tool" "peak MiB"
printf '%-28s %10s %12s %12s\n' "densora-cli report" "$t_cli" "1.00" "$(mib "$m_cli")"
printf '%-28s %10s %12s %12s\n' "reference walker (2 thr.)" "$t_ref" "$(ratio "$t_cli" "$t_ref")" "$(mib "$m_ref")"
printf '%-28s %10s %12s %12s\n' "du -s" "$t_du" "$(ratio "$t_cli" "$t_du")" "$(mib "$m_du")"
if [ "$have_ncdu" = 1 ]; then
    printf '%-28s %10s %12s %12s\n' "ncdu -0 -o /dev/null" "$t_ncdu" "$(ratio "$t_cli" "$t_ncdu")" "$(mib "$m_ncdu")"
else
    echo "ncdu: not installed, skipped"
fi
echo
check "report / reference walker" "$(ratio "$t_cli" "$t_ref")" "<=" 1.2
check "du -s / report" "$(ratio "$t_du" "$t_cli")" ">=" 2
check "report peak memory (MiB)" "$(mib "$m_cli")" "<" 20

# The whole tree below one subfolder: only sharing work inside a tree keeps
# the second thread busy (the reference walker splits the top level only).
ONE=${TREE}-one
if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$ONE/all"
    if mountpoint -q "$ONE/all" || mount --bind "$TREE" "$ONE/all"; then
        { read -r t_one m_one; read -r t_oneref m_oneref; } < <(measure "$CLI" report "$ONE" -- "$REF" "$ONE")
        umount "$ONE/all" || umount -l "$ONE/all" || true
        echo
        echo "The same tree as the one subfolder of $ONE:"
        printf '%-28s %10s %12s %12s\n' "densora-cli report" "$t_one" "1.00" "$(mib "$m_one")"
        printf '%-28s %10s %12s %12s\n' "reference walker" "$t_oneref" "$(ratio "$t_one" "$t_oneref")" "$(mib "$m_oneref")"
    fi
fi

if [ "$BTRFS" != 1 ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ] || ! command -v mkfs.btrfs >/dev/null 2>&1; then
    echo
    echo "btrfs part skipped: needs root and mkfs.btrfs"
    exit 0
fi

IMG=${TREE}-btrfs.img
MNT=${TREE}-btrfs
LOOP=""
cleanup() {
    if mountpoint -q "$MNT" 2>/dev/null; then umount "$MNT" || umount -l "$MNT" || true; fi
    if [ -n "$LOOP" ]; then losetup -d "$LOOP" 2>/dev/null || true; fi
}
trap cleanup EXIT
B_FILES=${DENSORA_BENCH_BTRFS_FILES:-$((FILES / 4))}
B_FOLDERS=$((B_FILES / 10))
MILLION=${DENSORA_BENCH_MILLION:-0}
IMG_SIZE=$([ "$MILLION" = 1 ] && echo 12G || echo 3G)
if [ ! -f "$IMG" ]; then
    truncate -s "$IMG_SIZE" "$IMG"
    mkfs.btrfs -q -f "$IMG"
elif [ "$(stat -c %s "$IMG")" -lt "$(numfmt --from=iec "$IMG_SIZE")" ]; then
    # An image made for the small tree only: grown, its trees kept.
    truncate -s "$IMG_SIZE" "$IMG"
fi
mkdir -p "$MNT"
LOOP=$(losetup --find --show "$IMG")
if ! mount -o compress=zstd "$LOOP" "$MNT"; then
    echo "btrfs part skipped: cannot mount a btrfs image here"
    exit 0
fi
btrfs filesystem resize max "$MNT" >/dev/null
# The size helper as an installation has it: a copy with CAP_SYS_ADMIN, run
# by an ordinary user (nobody) who can reach the tree and the programs.
PROBE=$MNT/densora-btrfs-probe
cp "$BUILD/probe/densora-btrfs-probe" "$PROBE"
setcap cap_sys_admin+ep "$PROBE"
UNCHECKED=$MNT/densora-btrfs-probe-unchecked
cp "$BUILD/bench/densora-btrfs-probe-unchecked" "$UNCHECKED"
setcap cap_sys_admin+ep "$UNCHECKED"
CLI_COPY=$MNT/densora-cli
cp "$CLI" "$CLI_COPY"
chmod 755 "$MNT" "$PROBE" "$UNCHECKED" "$CLI_COPY"
AS_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all env DENSORA_BTRFS_PROBE="$PROBE")
AS_USER_UNCHECKED=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all env DENSORA_BTRFS_PROBE="$UNCHECKED")

btrfs_round() { # tree folders files
    make_tree "$1" "$2" "$3" 100
    sync
    echo
    echo "btrfs (compress=zstd): $1, $2 folders, $3 files with data"
    # Processor time too (the size helper's included): on a machine shared
    # with other work it moves less than wall time.
    {
        read -r t_exact m_exact c_exact
        read -r t_probe m_probe c_probe
        read -r t_blocks m_blocks c_blocks
        read -r t_du m_du c_du
        read -r t_bref m_bref c_bref
        read -r t_all m_all c_all
        read -r t_unchecked m_unchecked c_unchecked
    } < <(DENSORA_BENCH_CPU=1 measure env DENSORA_BTRFS_EXACT=1 "$CLI_COPY" report "$1" -- "${AS_USER[@]}" "$CLI_COPY" report "$1" \
                  -- env DENSORA_BTRFS_EXACT=0 "$CLI_COPY" report "$1" -- du -s "$1" -- "$REF" "$1" \
                  -- env DENSORA_BTRFS_EXACT=1 DENSORA_BTRFS_FORGET_AFTER=0 "$CLI_COPY" report "$1" \
                  -- "${AS_USER_UNCHECKED[@]}" "$CLI_COPY" report "$1")
    printf '%-34s %10s %12s %12s %10s %12s\n' "mode" "seconds" "/st_blocks" "peak MiB" "cpu s" "cpu/st_bl."
    row() { printf '%-34s %10s %12s %12s %10s %12s\n' "$1" "$2" "$(ratio "$2" "$t_blocks")" "$(mib "$3")" "$4" "$(ratio "$4" "$c_blocks")"; }
    row "report, exact (root, tree search)" "$t_exact" "$m_exact" "$c_exact"
    row "report, exact (user, size helper)" "$t_probe" "$m_probe" "$c_probe"
    row "report, st_blocks only" "$t_blocks" "$m_blocks" "$c_blocks"
    row "du -s" "$t_du" "$m_du" "$c_du"
    row "reference walker" "$t_bref" "$m_bref" "$c_bref"
    # Every extent remembered, none let go: what forgetting the unshared saves and costs.
    row "exact (root), all extents kept" "$t_all" "$m_all" "$c_all"
    # The helper's read check (one O_PATH open, fstat, faccessat2 and close
    # a file, in the helper): the same run with a helper built without it.
    row "exact (user), helper w/o read check" "$t_unchecked" "$m_unchecked" "$c_unchecked"
    if command -v strace >/dev/null 2>&1; then
        # The size helper's own searches are not traced (a traced program
        # loses its file capability): it makes about as many as root does.
        strace -f -c -e trace=ioctl -o "$BUILD/bench-ioctl.txt" env DENSORA_BTRFS_EXACT=1 "$CLI_COPY" report "$1" >/dev/null
        echo "Search calls, root:     $(awk '$NF == "ioctl" { print $4 }' "$BUILD/bench-ioctl.txt") ioctl calls in one run (a few are not searches)"
    fi
    echo "Totals line, root:      $(DENSORA_BTRFS_EXACT=1 "$CLI_COPY" report "$1" | grep '^Size:')"
    echo "Totals line, user:      $("${AS_USER[@]}" "$CLI_COPY" report "$1" | grep '^Size:')"
    echo "Totals line, st_blocks: $(DENSORA_BTRFS_EXACT=0 "$CLI_COPY" report "$1" | grep '^Size:')"
    # What no exact scan can go below here: the searches alone cost this
    # much beside the plain walk (bench/searchfloor.cpp).
    echo "Floor, one thread:      $("$FLOOR" "$1" "$REPEAT" | tr '\n' ';' | sed 's/;$//; s/;/; /')"
    echo
    check "exact (root) / st_blocks only" "$(ratio "$t_exact" "$t_blocks")" "<=" 1.3
    check "exact (helper) / st_blocks only" "$(ratio "$t_probe" "$t_blocks")" "<=" 1.5
    echo "  (processor time: root $(ratio "$c_exact" "$c_blocks"), helper $(ratio "$c_probe" "$c_blocks") of st_blocks only)"
    echo "  read check: helper $(ratio "$t_probe" "$t_unchecked") of the helper without it (wall), $(ratio "$c_probe" "$c_unchecked") (processor)"
}

btrfs_round "$MNT/tree" "$B_FOLDERS" "$B_FILES"
if [ "$MILLION" = 1 ]; then
    btrfs_round "$MNT/million" 50000 1000000
fi
