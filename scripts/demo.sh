#!/usr/bin/env bash
# Sets up the machine, builds qel, writes a small demo model with the test fixture builder
# (seeded random weights: its text is not meaningful) and runs one generation on it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build
mkdir -p build/demo
[ -f build/demo/tiny.qel ] || build/tests/qel_fixture tiny-llama build/demo/tiny.qel --seed 7
build/bin/qel run build/demo/tiny.qel -p "${1:-Hello, world}" -n 32
