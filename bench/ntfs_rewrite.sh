#!/usr/bin/env bash
# What the ntfs-3g rewrite's safety costs: `densora-cli decompress` then
# `compress` of one tree on a loop-mounted ntfs-3g image (every file written
# anew twice, with its checks), against `cp -a` of the same tree into a
# compressed and into a plain folder of the same volume and `rm -rf` of both
# copies (the same data written twice, without any check), median of several
# rounds. Twice: as root, who holds a write lease on each file while it is
# rewritten, and as the user nobody, who owns no file and so looks through
# /proc (every process' descriptors and mappings) before and after the copy.
# With DENSORA_BENCH_OLD_CLI=<path of an older densora-cli>, that one too.
#
#   sudo bench/ntfs_rewrite.sh
# Settings (environment): DENSORA_BENCH_BUILD (build-bench),
# DENSORA_BENCH_REPEAT (5), DENSORA_BENCH_SMALL (400 files of 64 KiB),
# DENSORA_BENCH_LARGE (2 files of 16 MiB).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${DENSORA_BENCH_BUILD:-build-bench}
REPEAT=${DENSORA_BENCH_REPEAT:-5}
SMALL=${DENSORA_BENCH_SMALL:-400}
LARGE=${DENSORA_BENCH_LARGE:-2}
[ "$(id -u)" = 0 ] || { echo "needs root (loop mount)" >&2; exit 1; }

echo "Building (Release) in $BUILD ..."
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDENSORA_GUI=OFF -DDENSORA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j8 --target densora-cli densora-benchrun >/dev/null 2>"$BUILD/bench-build.log" ||
    { cat "$BUILD/bench-build.log" >&2; exit 1; }
CLI=$(realpath "$BUILD/cli/densora-cli")
RUN=$BUILD/bench/densora-benchrun

WORK=$(mktemp -d /tmp/densora-ntfs-bench-XXXXXX)
chmod 755 "$WORK"
cleanup() { umount "$WORK/mnt" 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
truncate -s 512M "$WORK/image"
mkntfs -q -F -f "$WORK/image" >/dev/null 2>&1
mkdir "$WORK/mnt"
ntfs-3g "$WORK/image" "$WORK/mnt"
M=$WORK/mnt
mkdir "$M/tree" "$M/packed" "$M/plain"
# The copies' folders: one compressed, one not, as the rewrite's staging folders are.
python3 -c "import os, sys
a = int.from_bytes(os.getxattr(sys.argv[1], 'system.ntfs_attrib'), 'little') | 0x800
os.setxattr(sys.argv[1], 'system.ntfs_attrib', a.to_bytes(4, 'little'))" "$M/packed"
for i in $(seq 1 400000); do echo "line $i of a file that compresses well enough"; done >"$WORK/text"
for i in $(seq 1 "$SMALL"); do head -c 65536 "$WORK/text" >"$M/tree/small$i"; done
for i in $(seq 1 "$LARGE"); do head -c $((16 << 20)) "$WORK/text" >"$M/tree/large$i"; done
sync

ROUND="\"$CLI\" decompress \"$M/tree\" >/dev/null && \"$CLI\" compress \"$M/tree\" >/dev/null"
PEER="cp -a \"$M/tree\" \"$M/packed/c\" && cp -a \"$M/tree\" \"$M/plain/c\" && rm -rf \"$M/packed/c\" \"$M/plain/c\""
AS_NOBODY="setpriv --reuid=65534 --regid=65534 --clear-groups"
args=(sh -c "$ROUND" -- sh -c "$PEER" -- $AS_NOBODY sh -c "$ROUND")
labels=("densora-cli decompress + compress (root, lease)" "cp -a twice + rm -rf (peer)"
        "densora-cli decompress + compress (nobody, /proc)")
if [ -n "${DENSORA_BENCH_OLD_CLI:-}" ]; then
    OLD=$(realpath "$DENSORA_BENCH_OLD_CLI")
    args+=(-- sh -c "\"$OLD\" decompress \"$M/tree\" >/dev/null && \"$OLD\" compress \"$M/tree\" >/dev/null")
    labels+=("older densora-cli decompress + compress (root)")
fi
echo "Tree: $SMALL files of 64 KiB, $LARGE of 16 MiB; $(ls /proc | grep -c '^[0-9]') processes on the machine"
mapfile -t rows < <("$RUN" "$REPEAT" "${args[@]}")
peer=$(echo "${rows[1]}" | cut -d' ' -f1)
for i in "${!rows[@]}"; do
    seconds=$(echo "${rows[$i]}" | cut -d' ' -f1)
    printf '  %-50s %8.3f s  %5.2f x peer\n' "${labels[$i]}" "$seconds" \
        "$(awk -v a="$seconds" -v b="$peer" 'BEGIN { print (b > 0 ? a / b : 0) }')"
done
