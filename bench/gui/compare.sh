#!/usr/bin/env bash
# The window against the command-line report on flat folders: seconds from
# the start to the last row sorted (median), the longest event-loop stall (and
# how much of it the window's thread spent working rather than waiting for a
# processor), how soon a File menu opened during the fill (a tenth of a second
# in, then each second) is painted, and peak memory, each
# offscreen and under a real X server (Xvfb, when xvfb-run is installed).
# The window's time is given twice: the fill, from the window's creation (the
# scan starts when it is shown) to the last row, and the whole process up to
# then, with the application's start-up, as the command line's time counts
# its whole process. Both sides' fixed cost, measured on an empty folder, is
# shown too, and the memory ratio of what the rows add above it.
# Then the restart: F5 a second into the scan of a 2,000,000-entry tree.
#
#   bench/gui/compare.sh [FOLDER...]
# Without folders: a folder of 100,000 files made here and the 1,000,000-file
# folder of bench/flat.sh (made when missing). Fixtures made here are deleted
# at the end unless DENSORA_GUI_BENCH_KEEP=1.
# Settings (environment): DENSORA_GUI_BENCH_BUILD (build-guibench),
# DENSORA_GUI_BENCH_REPEAT (3), DENSORA_GUI_BENCH_RESTART (1; 0 skips the restart),
# DENSORA_GUI_BENCH_TREE (/tmp/densora-restart-tree, the 2,000,000-entry tree).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${DENSORA_GUI_BENCH_BUILD:-build-guibench}
REPEAT=${DENSORA_GUI_BENCH_REPEAT:-3}
RESTART=${DENSORA_GUI_BENCH_RESTART:-1}
KEEP=${DENSORA_GUI_BENCH_KEEP:-0}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDENSORA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target densora-cli densora-guibench densora-maketree >/dev/null 2>&1
GUI=$BUILD/bench/gui/densora-guibench
CLI=$BUILD/cli/densora-cli

made=()
empty=
cleanup() {
    [ -z "$empty" ] || rmdir "$empty"
    [ "$KEEP" = 1 ] || for m in "${made[@]}"; do rm -rf "$m"; done
}
trap cleanup EXIT

folders=("$@")
if [ ${#folders[@]} -eq 0 ]; then
    small=/tmp/densora-guibench-100000
    if [ ! -d "$small" ]; then
        "$GUI" --make 100000 "$small"
        made+=("$small")
    fi
    if [ "$(cat /tmp/densora-flat/.complete 2>/dev/null)" != "1 1000000 25" ]; then
        rm -rf /tmp/densora-flat
        "$BUILD/bench/densora-maketree" /tmp/densora-flat 1 1000000 25
        made+=(/tmp/densora-flat)
    fi
    folders=("$small" /tmp/densora-flat/top0)
fi

empty=$(mktemp -d /tmp/densora-guibench-empty.XXXXXX)

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
check() { # label value op limit
    if awk -v v="$2" -v l="$4" "BEGIN { exit !(v $3 l) }"; then
        echo "  [met]    $1: $2 (target $3 $4)"
    else
        echo "  [missed] $1: $2 (target $3 $4)"
    fi
}

runner_of() { # mode
    if [ "$1" = xvfb ]; then
        runner=(env -u QT_QPA_PLATFORM QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24")
    else
        runner=(env QT_QPA_PLATFORM=offscreen)
    fi
}
modes=(offscreen)
if command -v xvfb-run >/dev/null; then modes+=(xvfb); else echo "xvfb: xvfb-run not installed, skipped"; fi

# The fixed cost: each program on an empty folder.
out=$(/usr/bin/time -f "%e %M" "$CLI" report "$empty" 2>&1 >/dev/null | tail -1)
cli_base_kib=${out#* }
echo "fixed cost (empty folder): cli ${out% *}s, peak $((cli_base_kib / 1024)) MiB"
declare -A gui_base_kib
for mode in "${modes[@]}"; do
    runner_of "$mode"
    read -r _t _rows _s _m k _cpu _b whole < <("${runner[@]}" "$GUI" "$empty" 2>/dev/null | tail -1)
    gui_base_kib[$mode]=$k
    echo "  window ($mode): whole process ${whole}s, peak $((k / 1024)) MiB"
done

for folder in "${folders[@]}"; do
    "$CLI" report "$folder" >/dev/null # warm the cache
    cli_times=()
    cli_kib=0
    for _ in $(seq "$REPEAT"); do
        out=$(/usr/bin/time -f "%e %M" "$CLI" report "$folder" 2>&1 >/dev/null | tail -1)
        cli_times+=("${out% *}")
        cli_kib=$(( ${out#* } > cli_kib ? ${out#* } : cli_kib ))
    done
    cli=$(printf '%s\n' "${cli_times[@]}" | median)
    echo "folder: $folder, load $(cut -d' ' -f1 /proc/loadavg)"
    echo "  cli:  ${cli}s, peak $((cli_kib / 1024)) MiB (median of $REPEAT)"
    for mode in "${modes[@]}"; do
        runner_of "$mode"
        times=(); wholes=(); stall=0; busy=0; menu=-1; kib=0; rows=0
        for _ in $(seq "$REPEAT"); do
            read -r t rows s m k _cpu b whole < <("${runner[@]}" "$GUI" "$folder" 2>/dev/null | tail -1)
            times+=("$t")
            wholes+=("$whole")
            stall=$(awk -v a="$stall" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
            busy=$(awk -v a="$busy" -v b="$b" 'BEGIN { print (b > a ? b : a) }')
            menu=$(awk -v a="$menu" -v b="$m" 'BEGIN { print (b > a ? b : a) }')
            kib=$(( k > kib ? k : kib ))
        done
        gui=$(printf '%s\n' "${times[@]}" | median)
        whole=$(printf '%s\n' "${wholes[@]}" | median)
        echo "  window ($mode): ${gui}s for $rows rows (whole process ${whole}s), longest stall ${stall}s (of it at most ${busy}s on the processor), menu painted after ${menu}s, peak $((kib / 1024)) MiB"
        check "  window / cli time ($mode)" "$(awk -v g="$gui" -v c="$cli" 'BEGIN { printf "%.2f", g / c }')" "<=" 2
        check "  window / cli time, whole processes ($mode)" "$(awk -v g="$whole" -v c="$cli" 'BEGIN { printf "%.2f", g / c }')" "<=" 2
        check "  window / cli memory ($mode)" "$(awk -v g="$kib" -v c="$cli_kib" 'BEGIN { printf "%.2f", g / c }')" "<=" 2.5
        # What the rows add, each side's empty-folder peak taken off: the
        # part the window's own code decides.
        echo "    (memory above the empty folder: window $(( (kib - ${gui_base_kib[$mode]}) / 1024 )) MiB, cli $(( (cli_kib - cli_base_kib) / 1024 )) MiB, ratio $(awk -v g="$((kib - ${gui_base_kib[$mode]}))" -v c="$((cli_kib - cli_base_kib))" 'BEGIN { printf "%.2f", (c > 0 ? g / c : 0) }'))"
        check "  longest stall ($mode, s)" "$stall" "<=" 0.05
        check "  menu painted ($mode, s)" "$menu" "<=" 0.1
    done
done

if [ "$RESTART" = 1 ]; then
    tree=${DENSORA_GUI_BENCH_TREE:-/tmp/densora-restart-tree}
    if [ "$(cat "$tree/.complete" 2>/dev/null)" != "100000 1900000 0" ]; then
        echo "Making a tree of 100,000 folders and 1,900,000 files in $tree ..."
        rm -rf "$tree"
        "$BUILD/bench/densora-maketree" "$tree" 100000 1900000 0
        made+=("$tree")
    fi
    "$CLI" report "$tree" >/dev/null # warm the cache
    read -r held ended first before < <(QT_QPA_PLATFORM=offscreen "$GUI" --restart "$tree" 2>/dev/null | tail -1)
    echo "restart on $tree (2,000,000 entries), F5 a second into the scan ($before rows shown by then):"
    echo "  window held by F5 ${held}s, old worker ended after ${ended}s, first new row after ${first}s"
    check "  window held (s)" "$held" "<=" 0.2
    check "  old worker ended (s)" "$ended" "<=" 0.2
fi
