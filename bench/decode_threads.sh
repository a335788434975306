#!/bin/sh
# Decode speed of a container at several thread counts next to the machine's memory-read rate on
# the same thread counts, measured in the same run: `rounds` times, per thread count, the memory
# read on that many threads and then `qel bench` on as many. Prints per thread count the median
# and the best over the rounds of the mean milliseconds per token, the weight bytes streamed per
# second and their share of the memory-read rate of as many threads (median with median, best
# with best: on a shared machine the best figures are those of the undisturbed minutes).
# QEL_CPU_LEVEL (scalar, avx2, avx512) caps the kernels' instruction-set level of both.
#
# usage: bench/decode_threads.sh <build dir> <model.qel> <weight bytes per token>
#        [rounds, default 3] [thread counts, default "1 4 8 15"]
set -e
build=$1
model=$2
bytes=$3
rounds=${4:-3}
counts=${5:-"1 4 8 15"}
if [ -z "$bytes" ]; then
    echo "usage: $0 <build dir> <model.qel> <weight bytes per token> [rounds] [thread counts]" >&2
    exit 2
fi

# Median GB/s (10^9 bytes) of the memory-read loop on $1 threads.
memread() {
    "$build/bin/kernels_bench" --paired_rounds=0 --benchmark_filter="^MemoryRead/threads:$1/" 2>/dev/null |
        awk '/_median/ { for (i = 1; i <= NF; ++i) if ($i ~ /[0-9]\/s$/ && $i !~ /G\/s$/) { sub(/\/s$/, "", $i); print $i } }'
}

samples=$(mktemp)
trap 'rm -f "$samples"' EXIT
r=0
while [ $r -lt "$rounds" ]; do
    for n in $counts; do
        echo "m$n $(memread "$n")" >>"$samples"
        ms=$(OMP_NUM_THREADS=$n "$build/bin/qel" bench "$model" --runs 3 --tokens 32 --warmup 4 2>/dev/null |
            awk '/^mean/ { print $2 }')
        echo "$n $ms" >>"$samples"
    done
    r=$((r + 1))
done

echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; $rounds rounds"
sort -k1,1 -k2,2g "$samples" | awk -v b="$bytes" -v counts="$counts" '
    BEGIN { k = split(counts, keys, " ") }
    { v[$1, ++c[$1]] = $2 }
    function med(key) { return v[key, int((c[key] + 1) / 2)] }
    END {
        printf "%8s %10s %8s %9s %7s %10s %8s %9s %7s\n", "threads", "median ms", "GB/s",
               "mem GB/s", "% mem", "best ms", "GB/s", "mem GB/s", "% mem"
        for (i = 1; i <= k; ++i) {
            key = keys[i]; m = med(key); best = v[key, 1]
            mm = med("m" key); mb = v["m" key, c["m" key]]
            printf "%8d %10.2f %8.1f %9.1f %6.0f%% %10.2f %8.1f %9.1f %6.0f%%\n", key, m,
                   b / (m * 1e6), mm, 100 * b / (m * 1e6) / mm, best, b / (best * 1e6), mb,
                   100 * b / (best * 1e6) / mb
        }
    }'
