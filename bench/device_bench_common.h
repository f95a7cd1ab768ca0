// Shared pieces of the device-scale benchmarks (kelm_device_bench).
//
// Every benchmark works on the whole device at 12, 24, 48 and 96 layers and
// is read as a ratio to BM_DeviceDeepCopy of the same layer count in the same
// run (scripts/bench_device.sh prints the table). A benchmark in any source
// file of the program registers itself with KELM_DEVICE_BENCHMARK and runs
// once per layer count:
//
//   void BM_DeviceSomething(benchmark::State& state) {
//     const auto& w = kelm_bench::device_workload(kelm_bench::layers_of(state));
//     std::vector<kelm_runtime::ProfileSteps> results;
//     for (auto _ : state) {
//       for (const auto& program : w.programs) results.push_back(...);
//       kelm_bench::drop_untimed(state, results);
//     }
//   }
//   KELM_DEVICE_BENCHMARK(BM_DeviceSomething);
//
// Results are kept to the end of the iteration and freed with the timer
// paused: freeing millions of small blocks takes the allocator a time that
// depends on the heap's history more than on the work measured. The program
// runs the benchmarks layer count by layer count (every family at 12 layers,
// then every family at 24, ...), so each workload is generated once per run;
// only one workload is kept at a time, since one of 96 layers takes most of a
// gigabyte.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/runtime/profiling/profile_steps.h"
#include "testing/workload/device_workload.h"

namespace kelm_bench {

inline constexpr uint32_t DEVICE_LAYER_COUNTS[] = {12, 24, 48, 96};

using DeviceBenchmarkFunction = void (*)(benchmark::State&);

// The device benchmarks in registration order.
inline std::vector<std::pair<std::string, DeviceBenchmarkFunction>>& device_benchmarks() {
  static std::vector<std::pair<std::string, DeviceBenchmarkFunction>> benchmarks;
  return benchmarks;
}

inline bool add_device_benchmark(std::string name, DeviceBenchmarkFunction function) {
  device_benchmarks().emplace_back(std::move(name), function);
  return true;
}

#define KELM_DEVICE_BENCHMARK(function)                                 \
  [[maybe_unused]] static const bool kelm_device_benchmark_##function = \
      ::kelm_bench::add_device_benchmark(#function, function)

inline uint32_t layers_of(const benchmark::State& state) {
  return static_cast<uint32_t>(state.range(0));
}

// Destroys what `value` holds with the timer paused; `value` is left empty.
template <typename T>
void drop_untimed(benchmark::State& state, T& value) {
  state.PauseTiming();
  {
    T discarded = std::move(value);
  }
  value = T{};
  state.ResumeTiming();
}

namespace detail {
struct DeviceCache {
  std::unique_ptr<kelm_workload::DeviceWorkload> workload;
  std::unique_ptr<kelm_workload::DeviceProfileRun> profile_run;
};
inline DeviceCache& device_cache() {
  static DeviceCache cache;
  return cache;
}
}  // namespace detail

// The workload of `layers` layers on all 1472 tiles. The reference stays
// valid until a workload of another layer count is asked for.
inline const kelm_workload::DeviceWorkload& device_workload(uint32_t layers) {
  detail::DeviceCache& cache = detail::device_cache();
  if (cache.workload == nullptr || cache.workload->layers != layers) {
    cache.profile_run.reset();
    cache.workload.reset();
    cache.workload = std::make_unique<kelm_workload::DeviceWorkload>(
        kelm_workload::make_device_workload(layers));
  }
  return *cache.workload;
}

// A profiled run of that workload at Step granularity, ready to decode; valid
// as long as the workload is.
inline const kelm_workload::DeviceProfileRun& device_profile_run(uint32_t layers) {
  const kelm_workload::DeviceWorkload& workload = device_workload(layers);
  detail::DeviceCache& cache = detail::device_cache();
  if (cache.profile_run == nullptr) {
    std::vector<kelm_runtime::ProfileSteps> steps;
    steps.reserve(workload.programs.size());
    for (const auto& program : workload.programs) {
      steps.push_back(kelm_runtime::profile_steps(workload.graph.schedule, program,
                                                  kelm_runtime::ProfileGranularity::Step));
    }
    cache.profile_run = std::make_unique<kelm_workload::DeviceProfileRun>(
        kelm_workload::make_profile_run(workload, steps));
  }
  return *cache.profile_run;
}

}  // namespace kelm_bench
