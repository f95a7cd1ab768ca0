#!/usr/bin/env bash
# Builds the libFuzzer harnesses (the `fuzz` preset) and runs each for SECONDS
# (default 20) on a scratch copy of its seed corpus, so fuzz/corpus/ does not
# grow. Prints the executions of each harness and fails on any finding; the
# inputs that broke something are kept under build/fuzz/findings/.
# Usage: scripts/fuzz.sh [SECONDS] [harness...]   (harness: a name under fuzz/corpus/)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  for dir in fuzz/corpus/*/; do harnesses+=("$(basename "$dir")"); done
fi

scripts/deps.sh clang-19 libclang-rt-19-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS="detect_leaks=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="print_stacktrace=1${symbolizer:+:external_symbolizer_path=$symbolizer}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
findings="$PWD/build/fuzz/findings"
failed=()
for name in "${harnesses[@]}"; do
  binary="$PWD/build/fuzz/fuzz/fuzz_${name}"
  corpus="$scratch/${name}"
  mkdir -p "$corpus" "$findings"
  cp fuzz/corpus/"${name}"/* "$corpus"/
  log="$scratch/${name}.log"
  status=0
  "$binary" "$corpus" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/${name}-" >"$log" 2>&1 || status=$?
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  if ((status != 0)); then
    printf '%-22s FAILED (exit %d) after %s executions\n' "$name" "$status" "${runs:-?}"
    grep -v '^#[0-9]' "$log" | tail -40
    failed+=("$name")
  else
    printf '%-22s %12s executions in %ss\n' "$name" "$runs" "$seconds"
  fi
done

if ((${#failed[@]})); then
  echo "fuzz findings in: ${failed[*]} (inputs under $findings)"
  exit 1
fi
