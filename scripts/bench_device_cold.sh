#!/usr/bin/env bash
# The cold figures of the device benchmarks: each call timed once in a fresh
# process (build the workload, time one call), as a runtime profiles a program
# once. A warm benchmark loop hides exactly this cost: the page faults of
# every byte the call writes for the first time. Run as
# `scripts/bench_device.sh --cold ...`.
#
# Prints, per family and layer count, the median over repetitions of the
# call's time divided by a deep copy of the input timed the same way in its
# own fresh process (repetition i paired with repetition i), with the
# smallest and largest of those ratios.
#
# Usage: scripts/bench_device.sh --cold [repetitions (default 3)] [layers... (default 12 48 96)]
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${1:-3}
(($# > 0)) && shift
layer_counts=("$@")
((${#layer_counts[@]} > 0)) || layer_counts=(12 48 96)

build=build/release
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake --preset release >/dev/null
fi
cmake --build "$build" --target kelm_device_cold -j"${JOBS:-2}" >/dev/null
cold="$build/bench/kelm_device_cold"

families=(device_profile_step device_profile_phase profile_steps_step profile_steps_phase)
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for layers in "${layer_counts[@]}"; do
  for ((r = 0; r < repetitions; ++r)); do
    for family in deep_copy "${families[@]}"; do
      echo "$family $layers $r $("$cold" "$family" "$layers")" >>"$results"
    done
  done
done

python3 - "$results" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    family, layers, rep, ms = line.split()
    times[(family, int(layers), int(rep))] = float(ms)
families = sorted({f for f, _, _ in times if f != "deep_copy"})
layer_counts = sorted({l for _, l, _ in times})
print(f"{'family (cold, one call per process)':40} " + " ".join(f"{l:>22}" for l in layer_counts))
for family in ["deep_copy"] + families:
    cells = []
    for layers in layer_counts:
        reps = sorted(r for f, l, r in times if f == family and l == layers)
        if family == "deep_copy":
            ms = statistics.median(times[(family, layers, r)] for r in reps)
            cells.append(f"{ms:>19.0f} ms")
            continue
        ratios = [times[(family, layers, r)] / times[("deep_copy", layers, r)] for r in reps]
        cells.append(f"{statistics.median(ratios):.2f}x [{min(ratios):.2f}-{max(ratios):.2f}]".rjust(22))
    print(f"{family:40} " + " ".join(cells))
PY
