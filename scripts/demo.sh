#!/usr/bin/env bash
# Installs only what building and running qel need, builds qel and its plug-ins, writes a small
# demo model with the fixture builder (seeded random weights: its text is not meaningful) and
# runs one generation on it. The test tools are left to scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --run
# A new build tree leaves out the tests and benchmarks, whose libraries the demo does not
# install; an existing tree keeps its own choice.
extra=()
[ -f build/CMakeCache.txt ] || extra=(-DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${extra[@]}" >/dev/null
cmake --build build
mkdir -p build/demo
[ -f build/demo/tiny.qel ] || build/tests/qel_fixture tiny-llama build/demo/tiny.qel --seed 7
build/bin/qel run build/demo/tiny.qel -p "${1:-Hello, world}" -n 32
