#!/usr/bin/env bash
# Installs what qel needs from Debian packages. Idempotent: when everything is present it only
# checks and returns.
# Usage: scripts/setup.sh [--run]
#   --run  only what building and running qel need (the demo's first run stays short);
#          without it, also the test, benchmark and fuzzing tools and the Windows cross-check.
set -euo pipefail

run_packages=(
  # build
  cmake ninja-build g++ pkg-config
  # HTTPS downloads of the package manager
  curl
  # Vulkan loader and the shader compiler and checker of the Vulkan layer (always built)
  libvulkan-dev glslc spirv-tools
  # the window of bytecode apps (Xlib, shared-memory images) and gzip-compressed console fonts
  libx11-dev libxext-dev zlib1g-dev
)
test_packages=(
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # importer tests (real PyTorch checkpoints) and the external-script trainer, through
  # Debian's /usr/bin/python3
  python3-torch python3-numpy
  # fuzz targets (libFuzzer)
  clang libclang-rt-14-dev
  # cross-check of the Windows portability layer
  g++-mingw-w64-x86-64-posix wine wine64
  # the software Vulkan device and the validation layer the Vulkan tests run with
  mesa-vulkan-drivers vulkan-validationlayers
  # the window tests of the app host: a private X server, synthetic input, and the console
  # fonts the host looks for by default
  xvfb xdotool console-setup-linux
  # the scripting VM that the app-language benchmark compares with (bench/qels/compare_lua.sh)
  lua5.4
  # qel build of C/C++ sources for wasm32-wasi, tested with Debian's clang: the WebAssembly
  # linker, the C library, the compiler runtime, and the C++ library with its ABI library
  lld-14 wasi-libc libclang-rt-14-dev-wasm32 libc++-14-dev-wasm32 libc++abi-14-dev-wasm32
)

case "${1:-}" in
  --run) packages=("${run_packages[@]}") ;;
  "") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [--run]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
