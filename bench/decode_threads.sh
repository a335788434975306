#!/bin/sh
# Decode speed of a container at several thread counts next to the machine's memory-read rate
# on 8 threads, measured in the same run: `rounds` times the memory read, then `qel bench` at
# each thread count. Prints per thread count the median and the best over the rounds of the
# mean milliseconds per token, the weight bytes streamed per second and their share of the
# memory-read rate (median with median, best with best: on a shared machine the best figures
# are those of the undisturbed minutes).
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

# Median GB/s (10^9 bytes) of the 8-thread memory-read loop.
memread() {
    "$build/bin/kernels_bench" --paired_rounds=0 --benchmark_filter="^MemoryRead/threads:8/" 2>/dev/null |
        awk '/_median/ { for (i = 1; i <= NF; ++i) if ($i ~ /[0-9]\/s$/ && $i !~ /G\/s$/) { sub(/\/s$/, "", $i); print $i } }'
}

samples=$(mktemp)
trap 'rm -f "$samples"' EXIT
r=0
while [ $r -lt "$rounds" ]; do
    echo "mem $(memread)" >>"$samples"
    for n in $counts; do
        ms=$(OMP_NUM_THREADS=$n "$build/bin/qel" bench "$model" --runs 3 --tokens 32 --warmup 4 2>/dev/null |
            awk '/^mean/ { print $2 }')
        echo "$n $ms" >>"$samples"
    done
    r=$((r + 1))
done

echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; $rounds rounds"
sort -k1,1n -k2,2g "$samples" | awk -v b="$bytes" '
    { v[$1, ++c[$1]] = $2; if (!($1 in seen)) { seen[$1] = 1; keys[++k] = $1 } }
    function med(key) { return v[key, int((c[key] + 1) / 2)] }
    END {
        memMed = med("mem"); memBest = v["mem", c["mem"]]
        printf "memory read, 8 threads: median %.1f GB/s, best %.1f GB/s\n", memMed, memBest
        printf "%8s %12s %10s %14s %12s %10s %14s\n", "threads", "median ms", "GB/s", "% of mem read",
               "best ms", "GB/s", "% of mem read"
        for (i = 1; i <= k; ++i) {
            key = keys[i]; if (key == "mem") continue
            m = med(key); best = v[key, 1]
            printf "%8d %12.2f %10.1f %13.0f%% %12.2f %10.1f %13.0f%%\n", key, m, b / (m * 1e6),
                   100 * b / (m * 1e6) / memMed, best, b / (best * 1e6), 100 * b / (best * 1e6) / memBest
        }
    }'
