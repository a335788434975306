#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite:
#   1. the Windows portability layer, cross-built with mingw-w64 and run under Wine;
#   2. the fuzz targets, briefly (QEL_FUZZ_SECONDS each, default 20);
#   3. a release build and all its tests;
#   4. an AddressSanitizer + UndefinedBehaviorSanitizer build and the same tests.
# Usage: scripts/test.sh [--quick]   (--quick: the release build and its tests only)
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs="$(nproc)"

# The tests see what a fresh machine sees: no Vulkan driver or layer choice, sanitizer, thread,
# display or qel settings come from the calling environment (a leak check switched off there, or
# a driver list without the software device, would let a failure pass unseen).
while read -r v; do
  case "$v" in
    QEL_FUZZ_*) ;; # the fuzzing run's own settings
    VK_* | LSAN_* | ASAN_* | UBSAN_* | LD_PRELOAD | OMP_* | GOMP_* | QEL_* | QOR_* | \
      XDG_DATA_DIRS | XDG_CONFIG_DIRS | DISPLAY | WAYLAND_DISPLAY) unset "$v" ;;
  esac
done < <(compgen -e)

bash scripts/setup.sh

if [ $quick -eq 0 ]; then
  echo "== Windows portability layer (mingw-w64 + Wine)"
  bash scripts/test-win32-layer.sh
  echo "== fuzz targets"
  bash scripts/fuzz.sh "${QEL_FUZZ_SECONDS:-20}"
fi

echo "== release build"
bash scripts/build.sh build
ctest --test-dir build -j "$jobs" --output-on-failure

if [ $quick -eq 0 ]; then
  echo "== sanitizer build (ASan + UBSan)"
  bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE=ON -DQEL_BUILD_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure
fi
