#!/bin/sh
# Prompt speed of `qel run` at several thread counts, for one or more qel binaries (before and
# after a change) taking turns. Every round runs, per thread count and binary, `qel run MODEL
# -p LONG -n 1` and `qel run MODEL -p Hi -n 1`; the difference of their wall times over the
# difference of their prompt lengths is the time per prompt token (loading, the short prompt
# and the one answer token cancel out). The lengths come from QOR_PROMPT_IDS (the Llama-family
# runtime). Prints per binary and thread count the median and the best over the rounds.
#
# usage: bench/prompt_threads.sh <model.qel> <words> <rounds> "<thread counts>" <qel> [<qel>...]
set -e
model=$1
words=$2
rounds=$3
counts=$4
shift 4
if [ -z "$1" ]; then
    echo "usage: $0 <model.qel> <words> <rounds> \"<thread counts>\" <qel> [<qel>...]" >&2
    exit 2
fi
long=$(awk -v n="$words" 'BEGIN { split("the cat sat on the mat and looked at a dog", w, " ");
    for (i = 0; i < n; ++i) printf "%s%s", (i ? " " : ""), w[i % 10 + 1] }')
ids() { QOR_PROMPT_IDS=1 "$1" run "$model" -p "$2" -n 1 2>&1 >/dev/null | awk '/\[prompt\] ids=/ { print NF - 1 }'; }
tokens=$(($(ids "$1" "$long") - $(ids "$1" Hi)))
now() { date +%s.%N; }
wall() {
    t0=$(now)
    OMP_NUM_THREADS=$1 "$2" run "$model" -p "$3" -n 1 >/dev/null 2>&1
    echo "$t0 $(now)" | awk '{ printf "%.4f", $2 - $1 }'
}
samples=$(mktemp)
trap 'rm -f "$samples"' EXIT
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the start; $tokens prompt tokens beyond the short prompt"
r=0
while [ $r -lt "$rounds" ]; do
    for n in $counts; do
        b=0
        for qel in "$@"; do
            short=$(wall "$n" "$qel" Hi)
            full=$(wall "$n" "$qel" "$long")
            echo "$b $n $full $short" | awk -v t="$tokens" '{ print $1, $2, t / ($3 - $4) }' >>"$samples"
            b=$((b + 1))
        done
    done
    r=$((r + 1))
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; $rounds rounds"
b=0
for qel in "$@"; do
    for n in $counts; do
        awk -v b="$b" -v n="$n" '$1 == b && $2 == n { print $3 }' "$samples" | sort -g |
            awk -v q="$qel" -v n="$n" '{ v[++c] = $1 } END {
                printf "%-40s %3d threads: median %7.1f tokens/s, best %7.1f\n", q, n, v[int((c + 1) / 2)], v[c] }'
    done
    b=$((b + 1))
done
