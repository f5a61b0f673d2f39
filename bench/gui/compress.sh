#!/usr/bin/env bash
# The window compressing and then decompressing a folder of 1 GB on btrfs
# (a loop-mounted image made here): the longest stall of the window's event
# loop while its job runs (a 5 ms timer on the window's thread notes the
# longest gap between its turns; target under 50 ms), how much of that stall
# the window's thread spent on the processor, and the job's wall time;
# offscreen and under a real X server (Xvfb, when xvfb-run is installed).
# Each compress starts from uncompressed data (the decompress before it
# rewrote it plainly).
#
#   bench/gui/compress.sh            (as root: it mounts a loop image)
# Settings (environment): DENSORA_GUI_BENCH_BUILD (build-guibench),
# DENSORA_GUI_BENCH_MIB (1024, the data's size), DENSORA_GUI_BENCH_SHOT (a PNG
# file: the window a second into the compress under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${DENSORA_GUI_BENCH_BUILD:-build-guibench}
MIB=${DENSORA_GUI_BENCH_MIB:-1024}
SHOT=${DENSORA_GUI_BENCH_SHOT:-}
if [ "$(id -u)" != 0 ]; then
    echo "compress.sh: needs root to mount the btrfs image" >&2
    exit 2
fi

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDENSORA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j8 --target densora-guibench >/dev/null 2>&1
GUI=$BUILD/bench/gui/densora-guibench

work=$(mktemp -d /tmp/densora-guicompress.XXXXXX)
mnt=$work/mnt
cleanup() {
    mountpoint -q "$mnt" && umount "$mnt"
    rm -rf "$work"
}
trap cleanup EXIT
truncate -s $((MIB * 3))M "$work/btrfs.img"
mkfs.btrfs -q "$work/btrfs.img" >/dev/null
mkdir "$mnt"
mount -o loop "$work/btrfs.img" "$mnt"

# Eight folders of 2 MiB files: half text that compresses well, a quarter
# base64 of random bytes (compresses a little), a quarter random (not at all).
files=$((MIB / 2 / 8))
text=$work/text.2m
# (The writers of these pipes stop when head has enough: that is no failure.)
{ yes "Densora measures folders: a line of plain text, as logs and sources hold it." || true; } | head -c 2M >"$text"
for d in $(seq 0 7); do
    mkdir "$mnt/dir$d"
    for f in $(seq 1 "$files"); do
        case $((f % 4)) in
            0 | 1) cp "$text" "$mnt/dir$d/text$f.log" ;;
            2) { head -c 1600000 /dev/urandom | base64 -w 76 || true; } | head -c 2M >"$mnt/dir$d/b64-$f.txt" ;;
            3) head -c 2M /dev/urandom >"$mnt/dir$d/rand$f.bin" ;;
        esac
    done
done
sync
echo "data: $(du -sm --apparent-size "$mnt" | cut -f1) MiB in $((files * 8)) files, 8 folder rows; load $(cut -d' ' -f1 /proc/loadavg)"

check() { # label value op limit
    if awk -v v="$2" -v l="$4" "BEGIN { exit !(v $3 l) }"; then
        echo "  [met]    $1: $2 (target $3 $4)"
    else
        echo "  [missed] $1: $2 (target $3 $4)"
    fi
}

modes=(offscreen)
if command -v xvfb-run >/dev/null; then modes+=(xvfb); else echo "xvfb: xvfb-run not installed, skipped"; fi
for mode in "${modes[@]}"; do
    if [ "$mode" = xvfb ]; then
        runner=(env -u QT_QPA_PLATFORM QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24")
    else
        runner=(env QT_QPA_PLATFORM=offscreen)
    fi
    for what in compress decompress; do
        args=(--compress)
        [ "$what" = decompress ] && args=(--decompress)
        [ "$what" = compress ] && [ "$mode" = xvfb ] && [ -n "$SHOT" ] && args+=(--screenshot "$SHOT")
        sync
        read -r took rows stall busy < <("${runner[@]}" "$GUI" "${args[@]}" "$mnt" 2>/dev/null | tail -1)
        echo "  window ($mode) $what: ${took}s for $rows rows, longest stall ${stall}s (of it at most ${busy}s on the processor)"
        check "  longest stall ($mode, $what, s)" "$stall" "<=" 0.05
    done
done
