#!/usr/bin/env bash
# The window against the command-line report on one folder of 100,000 direct
# files: median seconds of each from start to the last row sorted, and their
# ratio (target: at most 1.5).
#
#   bench/gui/compare.sh [FOLDER]
# Settings (environment): DENSORA_GUI_BENCH_BUILD (build-guibench),
# DENSORA_GUI_BENCH_FILES (100000), DENSORA_GUI_BENCH_REPEAT (5).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${DENSORA_GUI_BENCH_BUILD:-build-guibench}
FILES=${DENSORA_GUI_BENCH_FILES:-100000}
REPEAT=${DENSORA_GUI_BENCH_REPEAT:-5}
FOLDER=${1:-/tmp/densora-guibench-$FILES}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDENSORA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target densora-cli densora-guibench >/dev/null 2>&1

if [ $# -eq 0 ] && [ "$(cat "$FOLDER.complete" 2>/dev/null)" != "$FILES" ]; then
    echo "Making $FILES files in $FOLDER ..."
    rm -rf "$FOLDER"
    mkdir -p "$FOLDER"
    "$BUILD/bench/gui/densora-guibench" --make "$FILES" "$FOLDER"
    echo "$FILES" > "$FOLDER.complete"
fi

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

cli_times=()
"$BUILD/cli/densora-cli" report "$FOLDER" >/dev/null # warm the cache
for _ in $(seq "$REPEAT"); do
    s=$(date +%s.%N)
    "$BUILD/cli/densora-cli" report "$FOLDER" >/dev/null
    e=$(date +%s.%N)
    cli_times+=("$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }')")
done
cli=$(printf '%s\n' "${cli_times[@]}" | median)

read -r gui rows stall < <("$BUILD/bench/gui/densora-guibench" --repeat "$REPEAT" "$FOLDER" 2>/dev/null)

echo "folder:  $FOLDER ($rows rows)"
echo "cli:     ${cli}s (median of $REPEAT)"
echo "window:  ${gui}s (median of $REPEAT, longest event-loop gap ${stall}s)"
echo "ratio:   $(awk -v g="$gui" -v c="$cli" 'BEGIN { printf "%.2f", g / c }')"
