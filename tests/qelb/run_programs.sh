#!/usr/bin/env bash
# Runs every program in a directory through the test runner and checks what its header
# comments expect: "# run:" runner options, "# args:" program arguments, "# exit:" the status,
# "# out:" and "# err:" standard output and error (with \n escapes; unchecked when absent).
# Each program must also assemble, disassemble and reassemble to identical bytes.
# Usage: run_programs.sh RUNNER DIR
set -u
runner="$1"
dir="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
pass=0
fail=0

field() { sed -n "s/^# $1: //p" "$2" | head -n 1; }
has() { grep -q "^# $1: " "$2"; }

for f in "$dir"/*.qela; do
  name="$(basename "$f")"
  ok=1
  # shellcheck disable=SC2046
  "$runner" run $(field run "$f") "$f" $(field args "$f") >"$tmp/out" 2>"$tmp/err"
  code=$?
  if has exit "$f" && [ "$code" != "$(field exit "$f")" ]; then
    echo "$name: exit status $code, expected $(field exit "$f")"
    ok=0
  fi
  for s in out err; do
    if has "$s" "$f"; then
      printf '%b' "$(field "$s" "$f")" >"$tmp/want"
      if ! cmp -s "$tmp/want" "$tmp/$s"; then
        echo "$name: std$s differs:"
        diff "$tmp/want" "$tmp/$s" | head -n 10
        ok=0
      fi
    fi
  done
  if ! "$runner" asm "$f" "$tmp/a.qelb" || ! "$runner" dis "$tmp/a.qelb" >"$tmp/d.qela" ||
     ! "$runner" asm "$tmp/d.qela" "$tmp/b.qelb" || ! cmp -s "$tmp/a.qelb" "$tmp/b.qelb"; then
    echo "$name: round trip through the disassembly changed the module"
    ok=0
  fi
  if [ $ok = 1 ]; then pass=$((pass + 1)); else fail=$((fail + 1)); fi
done
echo "$pass passed, $fail failed"
[ $fail = 0 ] && [ $pass -gt 0 ]
