#!/bin/sh
# Prompt and decode speed at several context depths, for one or more qel binaries (before and
# after a change) taking turns. Every round runs, per thread count and binary, `qel bench` after
# "Hi" alone and after a prompt of each given length (`--prefill`): the prompt's tokens per
# second, fed as one prefill, and the decode steps' milliseconds per token at that depth.
# Prints per binary, thread count and depth the median and the best over the rounds, and each
# depth's decode time and prompt speed against those of the shortest one.
#
# usage: bench/long_context.sh <model.qel> <rounds> "<thread counts>" "<prompt lengths>"
#        <qel> [<qel>...]
set -e
model=$1
rounds=$2
counts=$3
lengths=$4
shift 4
if [ -z "$1" ]; then
    echo "usage: $0 <model.qel> <rounds> \"<thread counts>\" \"<prompt lengths>\" <qel> [<qel>...]" >&2
    exit 2
fi
samples=$(mktemp)
trap 'rm -f "$samples"' EXIT
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
r=0
while [ $r -lt "$rounds" ]; do
    for n in $counts; do
        b=0
        for qel in "$@"; do
            OMP_NUM_THREADS=$n "$qel" bench "$model" --runs 1 --tokens 16 --warmup 2 2>/dev/null |
                awk -v b="$b" -v n="$n" '/^mean/ { print b, n, 0, $2, 0 }' >>"$samples"
            for p in $lengths; do
                OMP_NUM_THREADS=$n "$qel" bench "$model" --runs 1 --tokens 16 --warmup 2 \
                    --prefill "$p" 2>/dev/null |
                    awk -v b="$b" -v n="$n" -v p="$p" '
                        /^prompt mean/ { tps = $(NF - 1) } /^mean/ { ms = $2 }
                        END { print b, n, p, ms, tps }' >>"$samples"
            done
            b=$((b + 1))
        done
    done
    r=$((r + 1))
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; $rounds rounds"
printf "%6s %8s %8s %14s %12s %16s %14s %14s\n" binary threads depth "decode ms/tok" "(best)" \
    "prompt tok/s" "(best)" "decode / Hi"
sort -k1,1n -k2,2n -k3,3n "$samples" | awk '
    { key = $1 " " $2 " " $3; ms[key, ++c[key]] = $4; tps[key, c[key]] = $5
      if (!(key in seen)) { seen[key] = 1; keys[++k] = key } }
    function sorted(arr, key, n, out,   i, j, t) {
        for (i = 1; i <= n; ++i) out[i] = arr[key, i]
        for (i = 2; i <= n; ++i) for (j = i; j > 1 && out[j - 1] > out[j]; --j) {
            t = out[j]; out[j] = out[j - 1]; out[j - 1] = t }
    }
    END {
        for (i = 1; i <= k; ++i) {
            key = keys[i]; n = c[key]; split(key, f, " ")
            sorted(ms, key, n, m); sorted(tps, key, n, p)
            med = m[int((n + 1) / 2)]
            if (f[3] == 0) base[f[1], f[2]] = med
            printf "%6d %8d %8d %14.2f %12.2f %16.1f %14.1f %13.2fx\n", f[1], f[2], f[3], med,
                   m[1], p[int((n + 1) / 2)], p[n], med / base[f[1], f[2]]
        }
    }'
