// The simulated run of the device-scale workload (make_profile_run: every
// tile's lowered program on one clock, with a barrier at every exchange),
// read as a ratio to the profile steps it runs on, built in the same process:
//
//   BM_DeviceProfileRunCompactStep  make_profile_run of a compact profile at
//                                   Step granularity; against
//                                   BM_DeviceProfileCompactStep (device_profile)
//   BM_DeviceProfileRunStep         make_profile_run of the records; against
//                                   BM_DeviceProfileStepsStepDevice
//                                   (device_profile_steps)
//
//   build/release/bench/kelm_device_bench --benchmark_repetitions=5
//     --benchmark_filter='Profile(CompactStep|RunCompactStep|StepsStepDevice|RunStep)/48$'
//     --benchmark_enable_random_interleaving=true      (one command line)
//
// At 48 layers (1,071,616 profile steps), CPU time, three processes of five
// repetitions interleaved at random on the shared, loaded 2-core machine;
// per process the ratio of the medians (median of the three, min-max), and
// the ratio of the fastest repetitions over all processes:
//
//   BM_DeviceProfileRunCompactStep / BM_DeviceProfileCompactStep      0.206 (0.178-0.218), 0.211
//   BM_DeviceProfileRunCompactStep / BM_DeviceProfileStepsStepDevice  0.107 (0.094-0.166)
//   BM_DeviceProfileRunStep        / BM_DeviceProfileStepsStepDevice  0.97 (0.82-1.41), 0.87
//
// (medians 47-68 ms for the compact run, 228-311 ms for device_profile.) The
// run of the records costs about as much as building them: its layout holds a
// copy of every step (ProfileTileLayout owns its steps); the simulation itself
// is the compact run's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/device_bench_common.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "testing/workload/device_workload.h"

namespace {

using kelm_bench::device_workload;
using kelm_bench::layers_of;

// The profile the runs read, built once per layer count outside the timing.
template <typename Profile>
const Profile& cached(uint32_t layers, Profile (*build)(const kelm_workload::DeviceWorkload&)) {
  static std::unique_ptr<Profile> profile;
  static uint32_t built_for = 0;
  const kelm_workload::DeviceWorkload& workload = device_workload(layers);
  if (profile == nullptr || built_for != layers) {
    profile.reset();
    profile = std::make_unique<Profile>(build(workload));
    built_for = layers;
  }
  return *profile;
}

kelm_runtime::DeviceProfile compact_step_profile(const kelm_workload::DeviceWorkload& workload) {
  return kelm_runtime::device_profile(workload.graph.schedule, workload.programs,
                                      kelm_runtime::ProfileGranularity::Step);
}

std::vector<kelm_runtime::ProfileSteps> step_records(
    const kelm_workload::DeviceWorkload& workload) {
  return kelm_runtime::device_profile_steps(workload.graph.schedule, workload.programs,
                                            kelm_runtime::ProfileGranularity::Step);
}

void BM_DeviceProfileRunCompactStep(benchmark::State& state) {
  const uint32_t layers = layers_of(state);
  const kelm_runtime::DeviceProfile& profile = cached(layers, &compact_step_profile);
  const kelm_workload::DeviceWorkload& workload = device_workload(layers);
  kelm_workload::DeviceCompactProfileRun run;
  for (auto _ : state) {
    run = kelm_workload::make_profile_run(workload, profile);
    benchmark::DoNotOptimize(run.host_result.data());
    kelm_bench::drop_untimed(state, run);
  }
  state.counters["steps"] = static_cast<double>(profile.step_count());
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileRunCompactStep);

void BM_DeviceProfileRunStep(benchmark::State& state) {
  const uint32_t layers = layers_of(state);
  const std::vector<kelm_runtime::ProfileSteps>& steps = cached(layers, &step_records);
  const kelm_workload::DeviceWorkload& workload = device_workload(layers);
  kelm_workload::DeviceProfileRun run;
  for (auto _ : state) {
    run = kelm_workload::make_profile_run(workload, steps);
    benchmark::DoNotOptimize(run.host_result.data());
    kelm_bench::drop_untimed(state, run);
  }
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileRunStep);

}  // namespace
