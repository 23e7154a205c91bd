#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) in build-fuzz/ and runs every one of them for the given number
# of seconds (default 60) on a copy of its seed corpus, so that the corpus in
# the repository does not grow, as many at a time as there are cores. Fails
# when any target finds a crash, a leak, undefined behaviour or a broken
# check; the input that did it is kept and its path printed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
dir=${VELMORA_FUZZ_BUILD:-$top/build-fuzz}
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON \
  -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target velmora_fuzzers

work=$(mktemp -d /tmp/velmora-fuzz-run.XXXXXX)
targets=()
for src in "$top"/tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done

run_one() {
  local name=$1
  mkdir -p "$work/$name/corpus"
  cp -r "$top/tests/fuzz/corpus/$name/." "$work/$name/corpus/" 2>/dev/null || true
  local status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/tests/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$work/$name/" "$work/$name/corpus" >"$work/$name/log" 2>&1 || status=$?
  echo "$status" >"$work/$name/status"
}

# As many targets at a time as there are cores.
running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for name in "${targets[@]}"; do
  status=$(cat "$work/$name/status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name/log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/$name/log" | tail -1)
  if [ "$status" = 0 ]; then
    echo "fuzz ok   $name: ${runs:-?} runs in ${took:-$seconds} s"
  else
    failed=$((failed + 1))
    echo "fuzz FAIL $name: exit status $status after ${runs:-?} runs"
    grep -E "ERROR|SUMMARY|runtime error|Test unit written" "$work/$name/log" | head -20 || true
    ls "$work/$name" | grep -E '^(crash|leak|timeout|oom)-' | sed "s|^|  input kept: $work/$name/|" || true
  fi
done
echo "$((${#targets[@]} - failed)) passed, $failed failed"
if [ "$failed" -ne 0 ]; then
  echo "logs and inputs kept in $work"
  exit 1
fi
rm -rf "$work"
