#!/usr/bin/env bash
# Sets up the machine (every package, tests included), then configures and builds qel (release)
# with its tests and benchmarks into build/.
# Usage: scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=ON -DQEL_BUILD_BENCH=ON \
  "$@" >/dev/null
cmake --build "$dir"
