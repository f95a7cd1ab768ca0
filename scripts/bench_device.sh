#!/usr/bin/env bash
# Builds the device-scale benchmarks (release preset), runs every family over
# the whole device at 12, 24, 48 and 96 layers, and prints each family's ratio
# to the deep copy of the same layer count with its spread over repetitions,
# and its growth from 12 to 96 layers.
#
# Usage: scripts/bench_device.sh [repetitions (default 3)] [benchmark flags...]
#   scripts/bench_device.sh 5
#   scripts/bench_device.sh 3 --benchmark_filter='DeepCopy|Decode'
# The raw results stay in build/release/bench_device.json (or $BENCH_DEVICE_JSON);
# scripts/bench_device_table.py prints the table again from such a file.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${1:-3}
(($# > 0)) && shift

build=build/release
if [[ ! -f $build/CMakeCache.txt ]]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake --preset release "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target kelm_device_bench -j"${JOBS:-2}"

json=${BENCH_DEVICE_JSON:-$build/bench_device.json}
"$build/bench/kelm_device_bench" \
  --benchmark_repetitions="$repetitions" \
  --benchmark_out="$json" --benchmark_out_format=json "$@"
echo
python3 scripts/bench_device_table.py "$json"
