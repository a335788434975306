#!/usr/bin/env bash
# Installs the interface headers, compiles a C plug-in against them alone with the system
# compiler, and runs its command through qel.
# usage: external_plugin_test.sh BUILD_DIR SOURCE_DIR QEL
set -u
build=$1 src=$2 qel=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" --component qel_headers >/dev/null ||
  fail "header install"
mkdir -p "$tmp/plugins"
${CC:-cc} -std=c11 -Wall -Wextra -Werror -pedantic -shared -fPIC -I "$tmp/prefix/include" \
  "$src/tests/host/external_plugin.c" -o "$tmp/plugins/libqel_external.so" || fail "compile"

out=$(QEL_PLUGIN_PATH="$tmp/plugins" HOME="$tmp" "$qel" ext-greet world 2>"$tmp/err")
rc=$?
[ $rc -eq 0 ] || fail "exit code $rc"
[ "$out" = "external: hello world" ] || fail "output '$out'"
grep -qx '\[qel plugin\] external plug-in says hi' "$tmp/err" || fail "log line: $(cat "$tmp/err")"

QEL_PLUGIN_PATH="$tmp/plugins" HOME="$tmp" "$qel" ext-greet fail 2>"$tmp/err"
rc=$?
[ $rc -eq 1 ] || fail "failing command exit code $rc"
grep -qx "qel: plugin command 'ext-greet' failed" "$tmp/err" || fail "message: $(cat "$tmp/err")"
echo "external plug-in: ok"
