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
  # the tokenizer: split patterns with Unicode classes, Unicode normalization forms
  libpcre2-dev libutf8proc-dev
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
  # the tokenizer oracle of the Hugging Face importer's tests runs on Node.js, with the npm
  # packages below
  nodejs npm
)
# npm packages of the tests, installed into .deps/node of the repository (not tracked)
test_npm_packages=(tokenizers@0.23.2)

case "${1:-}" in
  --run) packages=("${run_packages[@]}") ;;
  "") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [--run]" >&2
    exit 2
    ;;
esac

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" && continue
  # A Node.js build that bundles npm provides (and conflicts with) Debian's npm package.
  [ "$p" = npm ] && installed nodejs &&
    dpkg-query -W -f='${Provides}' nodejs | grep -qw npm && continue
  missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "${1:-}" = "--run" ] && exit 0

deps="$(cd "$(dirname "$0")/.." && pwd)/.deps/node"
npm_missing=()
for p in "${test_npm_packages[@]}"; do
  manifest="$deps/node_modules/${p%@*}/package.json"
  grep -q "\"version\": *\"${p##*@}\"" "$manifest" 2>/dev/null || npm_missing+=("$p")
done
if [ ${#npm_missing[@]} -gt 0 ]; then
  echo "setup: installing ${npm_missing[*]} into $deps"
  npm install --prefix "$deps" --no-audit --no-fund --loglevel=error "${npm_missing[@]}" >/dev/null
fi
