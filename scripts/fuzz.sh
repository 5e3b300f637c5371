#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for SECONDS (default
# 10), starting from the seed corpus in fuzz/corpus/<target>/. New inputs the fuzzer
# finds go to build-fuzz/corpus/<target>/; a crash leaves its input in build-fuzz/ and
# fails the run.
#   scripts/fuzz.sh            # a short run of each target (as CI does)
#   scripts/fuzz.sh 3600       # an hour each
#   scripts/fuzz.sh 600 fuzz-git-diff
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every target fuzz/CMakeLists.txt declares.
  mapfile -t targets < <(sed -n 's/^tovan_fuzz_target(\([A-Za-z0-9_-]*\) .*/\1/p' fuzz/CMakeLists.txt)
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A single input taking 30 s is a hang; 10 s was reached by a starved process alone on a
# busy machine (the same input took 0.4 s on its own).
for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s"
  log=build-fuzz/$target.log
  if ! build-fuzz/bin/"$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/"$target"- "$corpus" fuzz/corpus/"$target" >"$log" 2>&1; then
    cat "$log"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
done
