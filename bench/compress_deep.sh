#!/usr/bin/env bash
# A tree thousands of levels deep with long names on a btrfs image: the peak
# memory and wall time of `densora-cli compress` and `decompress` beside
# `report` on the same tree (the walk keeps one name per level, so the three
# should stay close), each run on the tree as the one before left it.
#
#   sudo bench/compress_deep.sh
# Settings (environment): DENSORA_DEEP_LEVELS (5000), DENSORA_DEEP_NAME (250,
# bytes per name), DENSORA_BENCH_BUILD (build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${DENSORA_BENCH_BUILD:-build-bench}
LEVELS=${DENSORA_DEEP_LEVELS:-5000}
NAME=${DENSORA_DEEP_NAME:-250}
[ "$(id -u)" -eq 0 ] || { echo "needs root (loop mount)" >&2; exit 1; }

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDENSORA_GUI=OFF -DDENSORA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target densora-cli >/dev/null
CLI=$BUILD/cli/densora-cli

WORK=$(mktemp -d /tmp/densora-deep-XXXXXX)
cleanup() {
    umount "$WORK/mnt" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir "$WORK/mnt"
truncate -s 2G "$WORK/img"
mkfs.btrfs -q "$WORK/img" >/dev/null
mount -o loop "$WORK/img" "$WORK/mnt"

# Made relative to each folder's descriptor: the tree is far past PATH_MAX.
python3 - "$WORK/mnt/t" "$LEVELS" "$NAME" <<'PY'
import os, sys
root, depth, length = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(root)
fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
for i in range(depth):
    name = ("%06d" % i) + "x" * (length - 6)
    os.mkdir(name, dir_fd=fd)
    f = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(f, b"hello world " * 400)
    os.close(f)
    sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = sub
PY
sync

echo "$LEVELS levels of $NAME-byte names, a file at each"
printf '%-12s %12s %10s %s\n' command peak_kib wall_s status
for command in report compress decompress report; do
    status=0
    /usr/bin/time -o "$WORK/time" -f '%M %e' "$CLI" "$command" "$WORK/mnt/t" >/dev/null 2>&1 || status=$?
    read -r peak wall <"$WORK/time"
    printf '%-12s %12s %10s %s\n' "$command" "$peak" "$wall" "$status"
done
