#!/usr/bin/env bash
# Builds the device-scale benchmarks (release preset), runs every family over
# the whole device at 12, 24, 48 and 96 layers, and prints each family's ratio
# to the deep copy of the same layer count with its spread over repetitions,
# and its growth from 12 to 96 layers.
#
# Each family runs in a process of its own, beside a deep copy measured in
# that same process: a process's heap keeps the shape earlier benchmarks left
# it in, and on a heap other families have fragmented the same call can take
# half as long again. Every process generates the workloads anew.
#
# Usage: scripts/bench_device.sh [repetitions (default 3)] [families (regex, default all)] [benchmark flags...]
#        scripts/bench_device.sh --cold [repetitions] [layers...]   (one call per fresh process)
#   scripts/bench_device.sh 5
#   scripts/bench_device.sh 3 'Decode|AllocatorMemoryProfile'
# The raw results stay in build/release/bench_device/ (or $BENCH_DEVICE_DIR: a
# new or empty directory, or one an earlier run wrote), one JSON file per
# family; scripts/bench_device_table.py prints the table again from such files.
set -euo pipefail
cd "$(dirname "$0")/.."

# Cold figures: one call per fresh process (scripts/bench_device_cold.sh).
if [[ ${1:-} == --cold ]]; then
  shift
  exec scripts/bench_device_cold.sh "$@"
fi

repetitions=${1:-3}
(($# > 0)) && shift
families_regex=${1:-.}
(($# > 0)) && shift

build=build/release
if [[ ! -f $build/CMakeCache.txt ]]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake --preset release "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target kelm_device_bench -j"${JOBS:-2}"
bench="$build/bench/kelm_device_bench"

out=${BENCH_DEVICE_DIR:-$build/bench_device}
# Only a directory this script made (it holds the marker) has its earlier
# results removed; another directory that is not empty is refused, never
# emptied, whatever the environment names.
marker="$out/.bench_device_results"
if [[ -e $out && ! -f $marker && -n $(ls -A "$out" 2>/dev/null || echo x) ]]; then
  echo "$out exists and holds files this script did not write; name an empty or new" \
    "directory in BENCH_DEVICE_DIR" >&2
  exit 1
fi
mkdir -p "$out"
touch "$marker"
rm -f "$out"/*.json
mapfile -t families < <("$bench" --benchmark_list_tests | sed 's|/.*||; s|^BM_Device||' |
  awk '!seen[$0]++' | grep -v '^DeepCopy$' | grep -E -- "$families_regex")
((${#families[@]} > 0)) || { echo "no family matches '$families_regex'" >&2; exit 1; }

for family in "${families[@]}"; do
  echo "== $family"
  "$bench" --benchmark_filter="^BM_Device(DeepCopy|$family)/" \
    --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
    --benchmark_out="$out/$family.json" --benchmark_out_format=json "$@" |
    grep -E '_median' || true
done
echo
python3 scripts/bench_device_table.py "$out"/*.json
