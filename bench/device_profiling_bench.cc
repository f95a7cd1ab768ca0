// The device-wide profiling entry points on the device-scale workload, beside
// the per-tile families of device_bench.cc and read, like them, as ratios to
// BM_DeviceDeepCopy of the same run:
//
//   build/release/bench/kelm_device_bench --benchmark_filter='ProfileSteps|Decode|DeepCopy'
//
// BM_DeviceDecodeConsuming times only `std::move(layout).decode(...)`: the
// copy of the layout it consumes is made, and the report it returns dropped,
// with the timer paused. One iteration decodes the whole device (tens of
// milliseconds and more), so the pauses cost nothing that shows.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "bench/device_bench_common.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "kelm/runtime/profiling/profile_steps.h"

namespace {

using kelm_bench::device_workload;
using kelm_bench::layers_of;

void profile_device(benchmark::State& state, kelm_runtime::ProfileGranularity granularity) {
  const kelm_workload::DeviceWorkload& workload = device_workload(layers_of(state));
  std::vector<kelm_runtime::ProfileSteps> steps;
  for (auto _ : state) {
    steps =
        kelm_runtime::device_profile_steps(workload.graph.schedule, workload.programs, granularity);
    benchmark::DoNotOptimize(steps.data());
    kelm_bench::drop_untimed(state, steps);
  }
}

void BM_DeviceProfileStepsPhaseDevice(benchmark::State& state) {
  profile_device(state, kelm_runtime::ProfileGranularity::Phase);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileStepsPhaseDevice);

void BM_DeviceProfileStepsStepDevice(benchmark::State& state) {
  profile_device(state, kelm_runtime::ProfileGranularity::Step);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileStepsStepDevice);

// The bytes the allocator has handed out and not taken back, mapped blocks
// included.
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// device_profile, with the heap it keeps per step as the counter
// "heap_bytes_per_step" (measured by the allocator, so the interning table
// it frees before returning does not count).
void compact_profile(benchmark::State& state, kelm_runtime::ProfileGranularity granularity) {
  const kelm_workload::DeviceWorkload& workload = device_workload(layers_of(state));
  kelm_runtime::DeviceProfile profile;
  double bytes_per_step = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    profile = kelm_runtime::device_profile(workload.graph.schedule, workload.programs, granularity);
    benchmark::DoNotOptimize(profile);
    state.PauseTiming();
    bytes_per_step = static_cast<double>(heap_in_use() - before) /
                     static_cast<double>(std::max<uint64_t>(1, profile.step_count()));
    state.ResumeTiming();
    kelm_bench::drop_untimed(state, profile);
  }
  state.counters["heap_bytes_per_step"] = bytes_per_step;
}

void BM_DeviceProfileCompactPhase(benchmark::State& state) {
  compact_profile(state, kelm_runtime::ProfileGranularity::Phase);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileCompactPhase);

void BM_DeviceProfileCompactStep(benchmark::State& state) {
  compact_profile(state, kelm_runtime::ProfileGranularity::Step);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileCompactStep);

// Not a family: copies the steps device_profile_steps returns, to show the
// least any builder of this output pays for allocating and writing it (its
// strings and metadata lists are the output types' own).
void copy_device_steps(benchmark::State& state, kelm_runtime::ProfileGranularity granularity) {
  const kelm_workload::DeviceWorkload& workload = device_workload(layers_of(state));
  const std::vector<kelm_runtime::ProfileSteps> built =
      kelm_runtime::device_profile_steps(workload.graph.schedule, workload.programs, granularity);
  std::vector<kelm_runtime::ProfileSteps> steps;
  for (auto _ : state) {
    steps = built;
    benchmark::DoNotOptimize(steps.data());
    kelm_bench::drop_untimed(state, steps);
  }
}

void BM_DeviceProfileStepsPhaseOutputCopy(benchmark::State& state) {
  copy_device_steps(state, kelm_runtime::ProfileGranularity::Phase);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileStepsPhaseOutputCopy);

void BM_DeviceProfileStepsStepOutputCopy(benchmark::State& state) {
  copy_device_steps(state, kelm_runtime::ProfileGranularity::Step);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileStepsStepOutputCopy);

void BM_DeviceDecodeConsuming(benchmark::State& state) {
  const kelm_workload::DeviceProfileRun& run = kelm_bench::device_profile_run(layers_of(state));
  for (auto _ : state) {
    state.PauseTiming();
    kelm_runtime::ProfileLayout layout = run.layout;
    state.ResumeTiming();
    auto report = std::move(layout).decode(run.host_result, run.clock_hz);
    state.PauseTiming();
    if (!report) return state.SkipWithError(report.error().message.c_str());
    benchmark::DoNotOptimize(report);
    report = {};
    layout = {};
    state.ResumeTiming();
  }
}
KELM_DEVICE_BENCHMARK(BM_DeviceDecodeConsuming);

}  // namespace
