#!/usr/bin/env bash
# Installs what qel's build and tests need from Debian packages. Idempotent: when everything
# is present it only checks and returns.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # HTTPS downloads of the package manager
  curl
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # importer tests: real PyTorch checkpoints written with torch by Debian's /usr/bin/python3
  python3-torch python3-numpy
  # fuzz targets (libFuzzer)
  clang libclang-rt-14-dev
  # cross-check of the Windows portability layer
  g++-mingw-w64-x86-64-posix wine wine64
)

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
