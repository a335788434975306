#!/usr/bin/env bash
# Cross-builds the Windows portability layer and its tests with mingw-w64 and runs them
# under Wine, headless, in a throw-away Wine prefix. Exits with the test's status.
#
#   scripts/test-win32-layer.sh [gtest arguments...]
#
# Needs: cmake, ninja, g++-mingw-w64-x86-64-posix, wine (wine64). Environment:
#   QEL_WIN32_BUILD_DIR  build directory (default: build-win32 at the repo root)
#   WINE                 Wine loader to use (default: found automatically)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QEL_WIN32_BUILD_DIR:-$root/build-win32}"

log() { printf '[test-win32-layer] %s\n' "$*" >&2; }

# --- find Wine -----------------------------------------------------------------------
# Debian 12 ships the 64-bit loader as /usr/lib/wine/wine64, with /usr/bin/wine a wrapper
# that prefers a 32-bit loader; other layouts put wine64 or wine on PATH.
wine="${WINE:-}"
if [[ -z "$wine" ]]; then
    for candidate in /usr/lib/wine/wine64 /usr/lib64/wine/wine64 "$(command -v wine64 || true)" \
        "$(command -v wine || true)"; do
        if [[ -n "$candidate" && -x "$candidate" ]]; then
            wine="$candidate"
            break
        fi
    done
fi
if [[ -z "$wine" ]]; then
    log "no Wine loader found (install wine and wine64)"
    exit 1
fi
wineserver=""
for candidate in "$(dirname "$wine")/wineserver64" "$(dirname "$wine")/wineserver" \
    "$(command -v wineserver || true)"; do
    if [[ -n "$candidate" && -x "$candidate" ]]; then
        wineserver="$candidate"
        break
    fi
done

# --- Wine prefix ---------------------------------------------------------------------
prefix="$(mktemp -d "${TMPDIR:-/tmp}/qel-wineprefix.XXXXXX")"
boot_pid=""
cleanup() {
    if [[ -n "$boot_pid" ]]; then kill "$boot_pid" 2>/dev/null || true; fi
    if [[ -n "$wineserver" ]]; then WINEPREFIX="$prefix" "$wineserver" -k >/dev/null 2>&1 || true; fi
    rm -rf "$prefix" "$prefix.boot.log"
}
trap cleanup EXIT

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEARCH=win64
export WINELOADER="$wine"
# No Mono or Gecko installers, no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export HOME="${HOME:-$prefix}"

# Initialising the prefix takes several seconds: do it while the build runs.
log "initialising Wine prefix with $wine"
boot_log="$prefix.boot.log"
"$wine" wineboot --init </dev/null >"$boot_log" 2>&1 &
boot_pid=$!

# --- build ---------------------------------------------------------------------------
mkdir -p "$build"
cmake -S "$root/tests/win32" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release >"$build/configure.log" 2>&1 || {
    cat "$build/configure.log" >&2
    exit 1
}
cmake --build "$build"

if ! wait "$boot_pid"; then
    cat "$boot_log" >&2
    log "wineboot failed"
    exit 1
fi
boot_pid=""

# --- run -----------------------------------------------------------------------------
cd "$build"
status=0
"$wine" ./compat_win32_test.exe "$@" </dev/null || status=$?
exit "$status"
