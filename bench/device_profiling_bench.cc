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

#include <utility>
#include <vector>

#include "bench/device_bench_common.h"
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
