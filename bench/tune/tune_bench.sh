#!/usr/bin/env bash
# Times the tune_vulkan trainer's epochs on the CPU and on the Vulkan device for the same
# fixture model and data: QEL_TUNE_TIME makes qel tune print one line per epoch.
# Usage: bench/tune/tune_bench.sh [BUILD_DIR] [fixture options...]
#   default fixture: hidden 256, 4 layers, 8 heads, 4 key/value heads, feed-forward 704
set -euo pipefail
build="${1:-build}"
shift || true
opts=("$@")
[ ${#opts[@]} -eq 0 ] && opts=(--hidden 256 --layers 4 --heads 8 --kv-heads 4 --ffn 704)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/tests/qel_fixture" tiny-llama "$work/m.qel" --seed 7 "${opts[@]}"
# 16 samples of 48 tokens and more (the trainer keeps the first 48 of each).
for i in $(seq 1 16); do
  echo "sample $i: the quick brown fox jumps over the lazy dog while the cat sleeps on the mat"
done >"$work/d.txt"
for path in cpu vulkan; do
  echo "== $path"
  flag=()
  [ "$path" = cpu ] && flag=(-cpu)
  QEL_TUNE_TIME=1 "$build/bin/qel" tune --trainer tune_vulkan "${flag[@]}" "$work/m.qel" \
    "$work/d.txt" "$work/o.qel" 2>&1 | grep -E "tune (epoch|backend)"
done
