#!/usr/bin/env bash
# Runs five programs compiled by qel_qelc and the same programs in Lua 5.4, side by side: a
# recursive Fibonacci, a counted loop's sum (Lua's numeric for), the same sum with while, a sieve
# over an array and string building. Rounds alternate between the two, and the median wall time
# of each (process start included) is printed with their ratio. Both must print the same line.
# Usage: bench/qels/compare_lua.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 7)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build}"
rounds="${2:-7}"
qelc="$build/bin/qel_qelc"
lua="$(command -v lua5.4 || true)"
if [ -z "$lua" ]; then
  echo "compare_lua: lua5.4 not found (Debian package lua5.4)" >&2
  exit 1
fi
[ -x "$qelc" ] || { echo "compare_lua: $qelc not built" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

ms() {  # runs "$@" with its output into $tmp/out, prints the wall time in ms
  local t0 t1
  t0=$(date +%s%N)
  "$@" >"$tmp/out" 2>/dev/null
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-8s %10s %10s %9s\n' program "qel ms" "lua ms" "qel/lua"
for p in fib sum while sieve str; do
  "$qelc" "$here/programs/$p.qels" -o "$tmp/$p.qelb" 2>/dev/null
  "$qelc" "$tmp/$p.qelb" >"$tmp/q.txt" 2>/dev/null || true
  "$lua" "$here/programs/$p.lua" >"$tmp/l.txt"
  if ! cmp -s "$tmp/q.txt" "$tmp/l.txt"; then
    echo "compare_lua: $p prints different results" >&2
    exit 1
  fi
  : >"$tmp/tq"
  : >"$tmp/tl"
  for ((r = 0; r < rounds; r++)); do
    ms "$qelc" "$tmp/$p.qelb" >>"$tmp/tq"
    ms "$lua" "$here/programs/$p.lua" >>"$tmp/tl"
  done
  q="$(median <"$tmp/tq")"
  l="$(median <"$tmp/tl")"
  printf '%-8s %10s %10s %9s\n' "$p" "$q" "$l" "$(awk -v q="$q" -v l="$l" 'BEGIN { printf "%.2f", q / l }')"
done
