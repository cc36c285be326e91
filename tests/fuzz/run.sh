#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer, -O1) in
# build/fuzz and runs each one on its seed corpus. A crash, a leak, a timeout or running out of
# memory fails the run; what was found is kept in build/fuzz/artifacts.
#
#   tests/fuzz/run.sh                          # 30 s per target, 2 targets at a time
#   FUZZ_SECONDS=600 tests/fuzz/run.sh         # a long run
#   FUZZ_TARGETS="fuzz_json fuzz_packet" tests/fuzz/run.sh
#
# New inputs go to build/fuzz/corpus/<target>, never into the committed seeds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-30}"
parallel="${FUZZ_PARALLEL:-2}"
jobs="${FUZZ_BUILD_JOBS:-$(nproc)}"
cc="${FUZZ_CC:-clang-16}"
cxx="${FUZZ_CXX:-clang++-16}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  "-DCMAKE_C_FLAGS=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only" \
  -DVM_SANITIZE=ON -DVM_FUZZ=ON -DVM_TESTS=OFF -DVM_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

targets="${FUZZ_TARGETS:-$(cat "$build/fuzz_targets.txt")}"
mkdir -p "$build/logs" "$build/artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local t="$1"
  mkdir -p "$build/corpus/$t"
  # -timeout: one input taking longer counts as a hang; -rss_limit_mb: runaway memory is a fault.
  if "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "$root/tests/fuzz/corpus/$t" \
      >"$build/logs/$t.log" 2>&1; then
    echo "fuzz: $t passed, $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$build/logs/$t.log" | awk '{print $2}') executions"
  else
    echo "fuzz: $t FAILED (log: $build/logs/$t.log)"
    tail -n 40 "$build/logs/$t.log"
    return 1
  fi
}
export -f run_one
export build root seconds

# xargs answers non-zero when any target failed; every target still runs.
printf '%s\n' $targets | xargs -P "$parallel" -I{} bash -c 'run_one "$1"' _ {}
