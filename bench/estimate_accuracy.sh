#!/usr/bin/env bash
# Accuracy and speed of `densora-cli estimate` against real compression, on a
# loop-mounted btrfs image and an ntfs-3g image filled with real data: copies of
# /usr/share/doc and /usr/lib/x86_64-linux-gnu, incompressible files, sparse
# files and thousands of small files. For each child: the real size on disk
# after compressing it, the full estimate (--full) and the sampled one with its
# bound, the share of the data the sample read; then the times of estimating
# against compressing. Needs root, mkfs.btrfs, mkntfs and ntfs-3g.
#
#   bench/estimate_accuracy.sh
# Settings (environment): DENSORA_BENCH_BUILD (build-bench), DENSORA_BENCH_LIB
# (/usr/lib/x86_64-linux-gnu; a smaller folder makes a quicker run),
# DENSORA_BENCH_NTFS (1; 0 skips ntfs-3g), DENSORA_BENCH_DOC (/usr/share/doc),
# DENSORA_BENCH_CLI (a densora-cli already built: no Release build).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${DENSORA_BENCH_BUILD:-build-bench}
LIB=${DENSORA_BENCH_LIB:-/usr/lib/x86_64-linux-gnu}
DOC=${DENSORA_BENCH_DOC:-/usr/share/doc}
NTFS=${DENSORA_BENCH_NTFS:-1}
[ "$(id -u)" -eq 0 ] || { echo "needs root (loop mounts)" >&2; exit 1; }

CLI=${DENSORA_BENCH_CLI:-}
if [ -z "$CLI" ]; then
    echo "Building (Release) in $BUILD ..."
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDENSORA_GUI=OFF -DDENSORA_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j"$(nproc)" --target densora-cli >/dev/null
    CLI=$(pwd)/$BUILD/cli/densora-cli
fi

WORK=$(mktemp -d /tmp/densora-estimate-bench-XXXXXX)
MOUNTS=()
cleanup() {
    for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# fill DIR: the children every run estimates.
fill() {
    local d=$1
    # head closes its pipe early on purpose: not a failure here, and the
    # writer's "terminated by signal 13" is not news either.
    set +o pipefail
    mkdir -p "$d"
    cp -r --no-preserve=all "$DOC" "$d/doc" 2>/dev/null || true
    cp -r --no-preserve=all "$LIB" "$d/lib" 2>/dev/null || true
    mkdir -p "$d/random"
    for i in 1 2 3; do head -c $((16 << 20)) /dev/urandom >"$d/random/r$i"; done
    mkdir -p "$d/sparse"
    for i in 1 2 3 4; do
        truncate -s 64M "$d/sparse/s$i"
        find "$DOC" -name 'copyright' -type f | head -200 | xargs cat 2>/dev/null |
            dd of="$d/sparse/s$i" bs=64k seek=$((i * 100)) conv=notrunc status=none
    done
    mkdir -p "$d/small"
    find "$DOC" -name 'changelog*.gz' -prune -o -type f -print | head -3000 | xargs cat 2>/dev/null | head -c 4M >"$WORK/small.txt"
    (cd "$d/small" && split -a 4 -b 900 "$WORK/small.txt" f && split -a 4 -b 3000 "$WORK/small.txt" g)
    set -o pipefail
}

# json_rows FILE: "name size on_disk estimated error_bound bytes_read data_bytes" per row.
json_rows() {
    grep '^    {"name"' "$1" | sed -E 's/.*"name": "([^"]*)".*"size": ([0-9]+), "on_disk": ([0-9]+)(, "estimated": ([0-9]+), "error_bound": ([0-9]+).*"data_bytes": ([0-9]+), "bytes_read": ([0-9]+))?.*/\1 \2 \3 \5 \6 \8 \7/'
}

# compress_all DIR TAG: the reference, Densora's compress command on each
# child. An entry it refuses stays as it was and would count against the
# estimate, so every refusal is shown and the children's exit codes summed.
compress_all() {
    local c n=0 rc
    for c in "$1"/*; do
        n=$((n + 1))
        rc=0
        "$CLI" compress -q --format json "$c" >"$WORK/$2-compress-$n.json" 2>>"$WORK/$2-compress.err" || rc=$?
        [ "$rc" -eq 0 ] || echo "compress $(basename "$c"): exit $rc" >>"$WORK/$2-compress.err"
    done
}

# compress_report TAG: what compress_all passed over or refused, if anything.
compress_report() {
    local refused
    refused=$(cat "$WORK/$1"-compress-*.json | sed -n -E 's/^  "refused": ([0-9]+),/\1/p' | awk '{ s += $1 } END { print s + 0 }')
    if [ "$refused" -gt 0 ] || [ -s "$WORK/$1-compress.err" ]; then
        echo "compress refused $refused entries (they stay as they were; the real column is off by them):"
        head -20 "$WORK/$1-compress.err"
    fi
}

# table ESTIMATE_FULL.json ESTIMATE_SAMPLED.json REAL.json
table() {
    join <(json_rows "$1" | sort) <(json_rows "$2" | sort) | join - <(json_rows "$3" | sort) | awk '
    function mb(x) { return x / 1048576 }
    BEGIN { printf "%-8s %9s %9s %9s %7s %15s %6s %7s\n", "child", "size MB", "real MB", "full MB", "err %", "sampled MB", "pts", "read %" }
    {
        # name size ondisk est bound read data | size ondisk est bound read data | size real
        size = $2; full = $4; sampled = $10; bound = $11; read = $12; data = $13; real = $15
        err = real > 0 ? (full - real) * 100 / real : 0
        pts = size > 0 ? (real - sampled) * 100 / size : 0
        # The bounds: a child of 1 MB or more within 1 % full, within 5 points sampled.
        flag = ""
        if (size >= 1048576 && (err > 1 || err < -1)) flag = flag " FULL>1%"
        if (pts > 5 || pts < -5) flag = flag " SAMPLED>5pts"
        if (flag != "") outside = outside " " $1 flag
        printf "%-8s %9.1f %9.1f %9.1f %+7.2f %8.1f ±%5.1f %+6.2f %7.2f%s\n", $1, mb(size), mb(real), mb(full), err, mb(sampled), mb(bound), pts, (data > 0 ? read * 100 / data : 0), flag
        S += size; R += real; F += full; P += sampled; RD += read; D += data
    }
    END {
        printf "%-8s %9.1f %9.1f %9.1f %+7.2f %8.1f %6s %+6.2f %7.2f\n", "total", mb(S), mb(R), mb(F), (F - R) * 100 / R, mb(P), "", (R - P) * 100 / S, RD * 100 / D
        printf "saving: real %.2f %%, full estimate %.2f %% (%+.2f pts), sampled %.2f %% (%+.2f pts)\n", (S - R) * 100 / S, (S - F) * 100 / S, (R - F) * 100 / S, (S - P) * 100 / S, (R - P) * 100 / S
        bad = ""
        if ((R - F) * 100 / S > 2 || (R - F) * 100 / S < -2) bad = bad " total-full>2pts"
        if ((R - P) * 100 / S > 5 || (R - P) * 100 / S < -5) bad = bad " total-sampled>5pts"
        if (RD * 10 > D) bad = bad " sample-read>10%"
        if (outside != "") bad = bad " children:" outside
        print "bounds:" (bad == "" ? " all met" : bad)
    }'
}

# explain DIR FULL.json REAL.json: for each child of 1 MB or more whose full
# estimate is more than 1 % off, the files that differ most. The estimate is
# made again from the files as they are now (the same data: compressing
# changes where it lies, not what it holds) and set against each file's
# real size on disk, with its extents: a plain extent after encoded ones is
# a file the compress run left half done, all encoded extents point at the
# model.
explain() {
    local dir=$1 child d
    for child in $(join <(json_rows "$2" | sort) <(json_rows "$3" | sort) |
        awk '$2 >= 1048576 && $9 > 0 { e = ($4 - $9) * 100 / $9; if (e > 1 || e < -1) print $1 }'); do
        [ -d "$dir/$child" ] || continue
        (cd "$dir/$child" && find . -type d) | while read -r d; do
            "$CLI" estimate --full --format json "$dir/$child/$d" 2>/dev/null | grep '"is_folder": false' |
                sed -E 's/.*"name": "([^"]*)".*"size": ([0-9]+), "on_disk": [0-9]+, "estimated": ([0-9]+).*/\1\t\3/' |
                awk -v d="${d#./}" -F'\t' '{ print (d == "." ? "" : d "/") $1 "\t" $2 }' || true
        done | sort >"$WORK/explain-est.tsv"
        (cd "$dir/$child" && find . -type d) | while read -r d; do
            "$CLI" report --format tsv "$dir/$child/$d" 2>/dev/null |
                awk -v d="${d#./}" -F'\t' '$1 == "file" { print (d == "." ? "" : d "/") $2 "\t" $3 "\t" $4 }' || true
        done | sort >"$WORK/explain-real.tsv"
        echo "$child: the files that differ most, estimate now against real (bytes), of $(wc -l <"$WORK/explain-real.tsv") files:"
        join -t "$(printf '\t')" "$WORK/explain-est.tsv" "$WORK/explain-real.tsv" |
            awk -F'\t' '{ d = $2 - $4; a = d < 0 ? -d : d; if (a > 0) print a "\t" d "\t" $1 "\t" $3 "\t" $2 "\t" $4 }' |
            sort -rn | head -10 | while IFS="$(printf '\t')" read -r _ diff name size est real; do
                extents=$(filefrag -v "$dir/$child/$name" 2>/dev/null |
                    awk '/^ *[0-9]+:/ { n++; if ($0 ~ /encoded/) { e++; seen = 1 } else if (seen) late++ }
                         END { if (n) printf "%d extents, %d encoded%s", n, e, late ? ", plain after encoded" : "" }')
                printf "  %+9d  size %10d  estimate %10d  real %10d  %s  (%s)\n" "$diff" "$size" "$est" "$real" "$name" "${extents:-no extent map}"
            done
    done
}

echo "== btrfs (zstd level 3, Densora's compress command) =="
truncate -s 4G "$WORK/btrfs.img"
mkfs.btrfs -q -f "$WORK/btrfs.img" >/dev/null 2>&1
mkdir -p "$WORK/b"
mount -o loop "$WORK/btrfs.img" "$WORK/b"
MOUNTS+=("$WORK/b")
fill "$WORK/b/data"
sync
echo 3 >/proc/sys/vm/drop_caches
t0=$(now); "$CLI" estimate --full --format json "$WORK/b/data" >"$WORK/full.json" || true; t1=$(now)
echo 3 >/proc/sys/vm/drop_caches
t2=$(now); "$CLI" estimate --format json "$WORK/b/data" >"$WORK/sampled.json" || true; t3=$(now)
echo 3 >/proc/sys/vm/drop_caches
t4=$(now)
compress_all "$WORK/b/data" btrfs
sync; t5=$(now)
compress_report btrfs
"$CLI" report --format json "$WORK/b/data" >"$WORK/real.json"
table "$WORK/full.json" "$WORK/sampled.json" "$WORK/real.json"
explain "$WORK/b/data" "$WORK/full.json" "$WORK/real.json"
echo "time (cold cache): estimate --full $(elapsed "$t0" "$t1") s, sampled estimate $(elapsed "$t2" "$t3") s, compress + sync $(elapsed "$t4" "$t5") s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
# The real column is what one run of the compress command stored. A file
# whose data the defragment passed over would keep its old extent, allocated
# whole beside the new compressed ones, and count against the estimate; the
# compress command checks that every extent moved, asks again for what did
# not and names what still stays ("part of the file could not be rewritten"),
# which compress_report shows above the table, and explain lists the files.

if [ "$NTFS" = 1 ]; then
    echo
    echo "== ntfs-3g (LZNT1, Densora's compress command) =="
    truncate -s 4G "$WORK/ntfs.img"
    mkntfs -q -F -f "$WORK/ntfs.img" >/dev/null 2>&1
    mkdir -p "$WORK/n"
    ntfs-3g "$WORK/ntfs.img" "$WORK/n"
    MOUNTS+=("$WORK/n")
    fill "$WORK/n/data"
    sync
    echo 3 >/proc/sys/vm/drop_caches
    t0=$(now); "$CLI" estimate --full --format json "$WORK/n/data" >"$WORK/nfull.json" || true; t1=$(now)
    echo 3 >/proc/sys/vm/drop_caches
    t2=$(now); "$CLI" estimate --format json "$WORK/n/data" >"$WORK/nsampled.json" || true; t3=$(now)
    # The reference is the compress command, not files written into a
    # compressed folder: ntfs-3g keeps a unit uncompressed in full when a
    # program writes into a hole without reaching the unit's end (dd into a
    # sparse file does), which is how a file was written, not what compressing
    # it stores.
    echo 3 >/proc/sys/vm/drop_caches
    t4=$(now)
    compress_all "$WORK/n/data" ntfs
    sync; t5=$(now)
    compress_report ntfs
    "$CLI" report --format json "$WORK/n/data" >"$WORK/nreal.json"
    table "$WORK/nfull.json" "$WORK/nsampled.json" "$WORK/nreal.json"
    explain "$WORK/n/data" "$WORK/nfull.json" "$WORK/nreal.json"
    echo "time (cold cache): estimate --full $(elapsed "$t0" "$t1") s, sampled estimate $(elapsed "$t2" "$t3") s, compress + sync $(elapsed "$t4" "$t5") s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
fi
