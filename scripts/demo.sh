#!/usr/bin/env bash
# Installs only what building and running qel need, builds qel and its plug-ins, writes a small
# model with seeded random weights, tunes it with qel's LoRA trainer (on the processor) on the
# verse in scripts/demo-verse.txt, and lets the tuned model continue the verse's first words.
# The test tools are left to scripts/test.sh.
# Usage: scripts/demo.sh [PROMPT]
#   QEL_DEMO_BUILD=DIR  use the qel already built in DIR: no set-up, no build (the tests do this)
#   QEL_DEMO_DIR=DIR    where the demo's files go (default: the build tree's demo/)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QEL_DEMO_BUILD:-}"
if [ -z "$build" ]; then
  build=build
  bash scripts/setup.sh --run
  # A new build tree leaves out the tests and benchmarks, whose libraries the demo does not
  # install; an existing tree keeps its own choice.
  extra=()
  [ -f build/CMakeCache.txt ] || extra=(-DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF)
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${extra[@]}" >/dev/null
  cmake --build build
fi
demo="${QEL_DEMO_DIR:-$build/demo}"
mkdir -p "$demo"
verse=scripts/demo-verse.txt
tuned="$demo/verse.qel"
if [ ! -f "$tuned" ] || [ "$verse" -nt "$tuned" ]; then
  "$build/tests/qel_fixture" tiny-llama "$demo/random.qel" --preset demo
  # The verse 150 times, one sample each (samples are blocks between blank lines): enough steps
  # of the trainer for the greedy answer to follow it word for word.
  for _ in $(seq 150); do
    cat "$verse"
    echo
  done >"$demo/verse-data.txt"
  echo "== tuning the random model on $verse"
  "$build/bin/qel" tune "$demo/random.qel" "$demo/verse-data.txt" "$tuned" --trainer tune_vulkan -cpu
fi
prompt="${1:-$(head -n 1 "$verse" | cut -d' ' -f1-2)}"
echo "== qel run $tuned -p \"$prompt\" --temp 0 -n 33"
"$build/bin/qel" run "$tuned" -p "$prompt" --temp 0 -n 33
