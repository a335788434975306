#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for SECONDS (default 30).
# The targets are those declared in tests/fuzz/CMakeLists.txt (listed by the build in
# build-fuzz/tests/fuzz/fuzzers.txt); up to QEL_FUZZ_JOBS of them (default: the number of
# processors) run at the same time, each under AddressSanitizer and UndefinedBehaviorSanitizer
# with a memory bound of QEL_FUZZ_RSS_MB (default 2048) MB. Seeds come from the shell functions
# seed_<target> below or from the seed writer built with the targets (qel_fuzz_seeds). Corpora
# grow in build-fuzz/fuzz-corpus/<target>/, logs go to build-fuzz/fuzz-logs/<target>.log and
# crash inputs to build-fuzz/fuzz-artifacts/.
# Exits non-zero when the build fails or any target finds a crash or a sanitizer report.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (targets: all of them when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."

secs="${1:-30}"
[ $# -gt 0 ] && shift
jobs="${QEL_FUZZ_JOBS:-$(nproc)}"
rss="${QEL_FUZZ_RSS_MB:-2048}"
if ! [[ "$secs" =~ ^[1-9][0-9]*$ && "$jobs" =~ ^[1-9][0-9]*$ && "$rss" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]  (QEL_FUZZ_JOBS, QEL_FUZZ_RSS_MB: numbers)" >&2
  exit 2
fi

bash scripts/setup.sh
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (Debian packages clang and libclang-rt-14-dev)" >&2
  exit 1
fi

dir=build-fuzz
logs="$dir/fuzz-logs"
mkdir -p "$logs" "$dir/fuzz-artifacts"

if ! CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQEL_BUILD_FUZZERS=ON -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >"$logs/build.log" 2>&1 ||
  ! cmake --build "$dir" --target qel_fuzzers >>"$logs/build.log" 2>&1; then
  tail -n 30 "$logs/build.log" >&2
  echo "fuzz: build failed (full log: $logs/build.log)" >&2
  exit 1
fi

# Seed inputs and dictionaries, written here rather than kept as files in the tree.
seed_json_fuzz() {
  local c="$1" i=0 s
  for s in '{}' '[]' 'null' 'true' 'false' '-0.5e+3' '"a\"\\\/\b\f\n\r\t"' \
    '"\u00e9\ud83d\ude00\u0000"' '{"a":[1,2,{"b":null}],"a":"x","c":{"d":[[]]}}' \
    ' [ -1 , 2.5E-3 , "s" , { } ] ' '[[[[[[[[[[[[[[[[0]]]]]]]]]]]]]]]]'; do
    printf '%s' "$s" >"$c/seed-$i"
    i=$((i + 1))
  done
  printf '"\xc3\xa9\xff"' >"$c/seed-$i"
}
dict_json_fuzz() {
  cat <<'EOF'
"true"
"false"
"null"
"{"
"}"
"["
"]"
","
":"
"\""
"\\u"
"\\ud83d"
"\\ude00"
"e+"
"E-"
"-0."
EOF
}

# An empty state dict and one tensor as torch.save pickles them (the target's even form).
seed_pytorch_fuzz() {
  local c="$1"
  printf '\x00\x80\x02}.' >"$c/seed-0"
  printf '\x00\x80\x02}X\x01\x00\x00\x00wctorch._utils\n_rebuild_tensor_v2\n((X\x07\x00\x00\x00storagectorch\nFloatStorage\nX\x01\x00\x00\x000X\x03\x00\x00\x00cpuK\x06tQK\x00K\x02K\x03\x86K\x03K\x01\x86\x89ccollections\nOrderedDict\n)RtRs.' >"$c/seed-1"
}

# An app container of two files (and one unsafe line): header, table, manifest, payload, index.
le_bytes() {
  local v=$1 w=$2 i
  for ((i = 0; i < w; i++)); do printf "\\x$(printf %02x $(((v >> (8 * i)) & 255)))"; done
}
seed_qelapp_read_fuzz() {
  local m='{"kind":"qelb-app","entry":"a"}' p='helloworld' x=$'644 0 5 a\n755 5 5 d/b c\n644 0 1 ../x\n'
  local mp=$(((192 + ${#m} + 63) / 64 * 64))
  local ip=$(((mp + ${#p} + 63) / 64 * 64))
  {
    printf 'QEL2'
    le_bytes 2 4
    le_bytes $((0x01020304)) 4
    le_bytes 3 4
    head -c 28 /dev/zero
    le_bytes 6 4
    head -c 16 /dev/zero
    le_bytes 13 8; le_bytes 192 8; le_bytes ${#m} 8
    le_bytes 14 8; le_bytes $mp 8; le_bytes ${#p} 8
    le_bytes 15 8; le_bytes $ip 8; le_bytes ${#x} 8
    head -c 56 /dev/zero
    printf '%s' "$m"
    head -c $((mp - 192 - ${#m})) /dev/zero
    printf '%s' "$p"
    head -c $((ip - mp - ${#p})) /dev/zero
    printf '%s' "$x"
  } >"$1/seed-0"
}

# A PSF2 font of two 8 x 8 glyphs and a PSF1 font of 256 4-row glyphs (font mode, odd first
# byte), and a rectangle, a line and a disc (drawing mode, even first byte).
seed_ui_draw_fuzz() {
  {
    printf '\x01\x72\xb5\x4a\x86'
    le_bytes 0 4; le_bytes 32 4; le_bytes 0 4; le_bytes 2 4; le_bytes 8 4; le_bytes 8 4
    le_bytes 8 4
    printf '\xff\x81\x81\x81\x81\x81\x81\xff\x18\x3c\x7e\xff\xff\x7e\x3c\x18'
    le_bytes 3 4; le_bytes 4 4; le_bytes 2 4
  } >"$1/seed-0"
  { printf '\x03\x36\x04\x00\x04'; head -c 1024 /dev/zero | tr '\0' '\125'; } >"$1/seed-1"
  {
    printf '\x00'
    printf '\x00'; le_bytes 2 4; le_bytes 3 4; le_bytes 10 4; le_bytes 5 4; le_bytes 0 4
    le_bytes 4294967295 4
    printf '\x02'; le_bytes 0 4; le_bytes 0 4; le_bytes 36 4; le_bytes 22 4; le_bytes 0 4
    le_bytes 255 4
    printf '\x03'; le_bytes 18 4; le_bytes 11 4; le_bytes 2147483647 4; le_bytes 0 4
    le_bytes 0 4; le_bytes 65280 4
  } >"$1/seed-2"
}


# App language sources: a program of every statement kind, a UI screen, a drawing loop.
seed_qels_compile_fuzz() {
  local c="$1"
  cat >"$c/seed-0" <<'EOF'
let xs = [1, 2.5, -3]
let names = ["a", "b"]
buf shared 32
func fib(n)
    if n < 2
        return n
    return fib(n - 1) + fib(n - 2)
func main
    let s = 0
    loop i from 0 to count(xs)
        s = s + xs[i] % 2
    while s < 10 and not (s == 3)
        s = s + 1
    xs[0] = trunc(s) + floor(-1.5) + abs(-2)
    strcopy shared names[1]
    fmt shared fib(7) 1 " items"
    print shared
    if strfind("Hello", "LL") >= 0
        print "found"
    else
        exit 2
    exit s > 5
EOF
  cat >"$c/seed-1" <<'EOF'
func main
    ui "Screen" 640 480
    uitheme 1
    col 8
        appbar "Title" back 2 search 3
        row
            text "Hello" title
            button 1 "OK" tonal
        listtile 2 "Item" "detail" star
        field 3 query 32 "Search" multiline
        switch 4 on "Wifi"
        animated 300 easeout
            card 1
                progress 250
        fab 5 add large tonal
        iconbutton 6 close filled 48
    let r = show
    if fieldlen(3) > 0
        print query
    let w = uiw + uih + uiscale + caret + submitted
EOF
  cat >"$c/seed-2" <<'EOF'
func main
    win "Canvas" 320 240
    let x = 0
    while pump
        clear 0xFF000000
        rect x 10 50 50 0xFFFF0000
        line 0 0 x 100 0xFFFFFFFF 2
        circle 100 100 20 0xFF00FF00
        text 5 5 "hi" 0xFFFFFFFF 1
        present
        let e = poll
        x = x + mousex
        sleep 16
EOF
}
dict_qels_compile_fuzz() {
  local w
  for w in func let buf if else while loop from to return exit print and or not true false \
    trunc floor abs count ui uitheme show col row stack pad center sized expand scroll card \
    animated route navrail navbar tap text button listtile switch divider icon spacer appbar \
    image progress field fab iconbutton win clear rect line circle present sleep strcopy \
    storetext fmt poll pump mousex fieldlen caret uiw uiscale tcol textw strfind fetchstart \
    fetchfile storeload dataread datawrite back multiline password extended tonal large; do
    printf '"%s"\n' "$w"
  done
  printf '"%s"\n' '\x0a    ' '\x0a        ' '(' ')' '[' ']' '==' '<=' '\x22' '0x' '#'
}


# Targets whose libraries print a line for every bad input: their own output is discarded, the
# fuzzer's reports and the targets' invariant reports still reach the log.
quiet_targets=" pkg_manifest_fuzz pkg_container_fuzz "

# Runs one target; its summary line goes to $logs/<target>.result, its verdict to <target>.rc.
run_target() {
  local t="$1"
  local exe="$dir/tests/fuzz/$t" corpus="$dir/fuzz-corpus/$t" log="$logs/$t.log"
  local out="$logs/$t.result" opts=() rc=0
  mkdir -p "$corpus"
  if declare -F "seed_$t" >/dev/null; then
    "seed_$t" "$corpus"
  else
    "$dir/tests/fuzz/qel_fuzz_seeds" "$t" "$corpus" || rc=$?
    if [ $rc -ne 0 ] && [ $rc -ne 3 ]; then
      echo "$t: FAILED (its seeds could not be written)" >"$out"
      echo 1 >"$logs/$t.rc"
      return
    fi
    rc=0
  fi
  if declare -F "dict_$t" >/dev/null; then
    "dict_$t" >"$dir/fuzz-corpus/$t.dict"
    opts+=("-dict=$dir/fuzz-corpus/$t.dict")
  elif "$dir/tests/fuzz/qel_fuzz_seeds" --dict "$t" >"$dir/fuzz-corpus/$t.dict"; then
    opts+=("-dict=$dir/fuzz-corpus/$t.dict")
  fi
  [[ "$quiet_targets" == *" $t "* ]] && opts+=("-close_fd_mask=3")
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$exe" "${opts[@]}" -max_total_time="$secs" -timeout=10 -rss_limit_mb="$rss" \
    -malloc_limit_mb="$rss" -print_final_stats=1 -artifact_prefix="$dir/fuzz-artifacts/$t-" \
    "$corpus" </dev/null >"$log" 2>&1 || rc=$?
  if [ $rc -ne 0 ] || grep -qE '^==[0-9]+==ERROR|runtime error:|^SUMMARY: |invariant broken' "$log"; then
    {
      # The head of the first report and where libFuzzer saved the input.
      first="$(grep -n -m 1 -E '==ERROR|runtime error:|invariant broken|deadly signal' "$log" |
        cut -d: -f1 || true)"
      if [ -n "$first" ]; then
        sed -n "${first},$((first + 16))p" "$log"
        grep -E 'Test unit written to' "$log" || true
      else
        tail -n 30 "$log"
      fi
      echo "$t: FAILED (exit $rc; log: $log; inputs: $dir/fuzz-artifacts/$t-*)"
    } >"$out"
    echo 1 >"$logs/$t.rc"
    return
  fi
  local done_line runs speed cov
  done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
  runs="$(sed -nE 's/^stat::number_of_executed_units:[[:space:]]*([0-9]+).*/\1/p' "$log")"
  speed="$(sed -nE 's/^stat::average_exec_per_sec:[[:space:]]*([0-9]+).*/\1/p' "$log")"
  cov="$(sed -nE 's/.* cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+)\/.*/cov \1, ft \2, corpus \3/p' \
    <<<"$done_line")"
  echo "$t: ok, ${secs}s, ${runs:-?} runs, ${speed:-?} exec/s, ${cov:-no stats}" >"$out"
  echo 0 >"$logs/$t.rc"
}

mapfile -t all <"$dir/tests/fuzz/fuzzers.txt"
targets=()
if [ $# -gt 0 ]; then
  for t in "$@"; do
    if [[ " ${all[*]} " != *" $t "* ]]; then
      echo "fuzz: no target $t (targets: ${all[*]})" >&2
      exit 2
    fi
    targets+=("$t")
  done
else
  for t in "${all[@]}"; do [ -n "$t" ] && targets+=("$t"); done
fi

for t in "${targets[@]}"; do
  rm -f "$logs/$t.result" "$logs/$t.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  if [ "$(cat "$logs/$t.rc" 2>/dev/null)" = 0 ]; then
    cat "$logs/$t.result"
  else
    cat "$logs/$t.result" >&2 2>/dev/null || echo "$t: FAILED (no result)" >&2
    failed=1
  fi
done
exit $failed
