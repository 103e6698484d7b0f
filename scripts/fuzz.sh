#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UBSan
# (in build-fuzz/, or ORVANE_FUZZ_BUILD_DIR) and runs TARGET, or every
# target, for SECONDS each (default 20) from its seed corpus in
# fuzz/corpus/TARGET. A crash, leak or sanitizer report fails the run; its
# reproducer is kept in BUILD/crashes/TARGET/ and can be replayed with
# BUILD/fuzz/fuzz_TARGET FILE.
#
#   bash scripts/fuzz.sh [TARGET|all] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
seconds=${2:-20}
build=${ORVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}

bash "$root/scripts/setup.sh" clang libclang-rt-14-dev
targets=()
for source in "$root"/fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  name=${name#fuzz_}
  if [ "$which" = all ] || [ "$which" = "$name" ]; then targets+=("$name"); fi
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no target named $which; the targets are: $(cd "$root/fuzz" && ls fuzz_*.cpp | sed 's/fuzz_\(.*\)\.cpp/\1/' | tr '\n' ' ')" >&2
  exit 2
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_FUZZ=ON \
  -DORVANE_WERROR=ON -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}"

failed=()
for name in "${targets[@]}"; do
  work=$build/fuzz-runs/$name
  crashes=$build/crashes/$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$crashes"
  cp "$root/fuzz/corpus/$name"/* "$work/corpus/"
  if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/" \
      "$work/corpus" >"$work/log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$name")
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | tail -1 | grep -o '[0-9]*$' || echo 0)
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$work/log" | tail -1 | grep -o '[0-9]*$' || echo 0)
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/log" | tail -1 || true)
  corpus=$(ls "$work/corpus" | wc -l)
  echo "fuzz: $name: $status; $runs runs in ${seconds} s, $speed a second; $coverage; corpus of $corpus inputs"
  if [ "$status" = FAILED ]; then
    tail -40 "$work/log" >&2
    echo "fuzz: $name: reproducer(s) in $crashes: $(ls "$crashes" | tr '\n' ' ')" >&2
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
