// Every planning and profiling family over the whole device (1472 tiles) at
// 12, 24, 48 and 96 layers, with a deep copy of the whole input as the unit.
// From the repository root:
//
//   scripts/bench_device.sh 3          # builds, runs 3 repetitions, prints the table
//   build/release/bench/kelm_device_bench --benchmark_filter='Decode'
//
// Each benchmark walks all tiles (or the whole graph) once per iteration and
// keeps the results to its end (see device_bench_common.h); a family that
// fails on a tile stops with SkipWithError, since the workload is built to
// succeed everywhere.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <vector>

#include "bench/device_bench_common.h"
#include "kelm/runtime/placement/data_placement.h"
#include "kelm/runtime/placement/executable_placement.h"
#include "kelm/runtime/profiling/allocator_memory_profile.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "kelm/runtime/static_codegen/plan.h"
#include "kelm/runtime/static_codegen/run_tables.h"

namespace {

using kelm_bench::device_workload;
using kelm_bench::drop_untimed;
using kelm_bench::layers_of;
using kelm_workload::DeviceWorkload;

// The unit: the whole input copied, exchange rows and compute commands
// included (they are shared boxes; the copy makes new ones).
void BM_DeviceDeepCopy(benchmark::State& state) {
  const DeviceWorkload& workload = device_workload(layers_of(state));
  std::vector<DeviceWorkload> copies(1);
  for (auto _ : state) {
    copies[0] = kelm_workload::deep_copy(workload);
    benchmark::DoNotOptimize(copies);
    drop_untimed(state, copies);
    copies.resize(1);
  }
  const kelm_workload::WorkloadCounts counts = kelm_workload::count(workload);
  state.counters["phases"] = static_cast<double>(counts.phases);
  state.counters["allocations"] = static_cast<double>(counts.allocations);
  state.counters["lowered_steps"] = static_cast<double>(counts.lowered_steps);
  state.counters["transfers"] = static_cast<double>(counts.transfers);
}
KELM_DEVICE_BENCHMARK(BM_DeviceDeepCopy);

// Runs `call(t)` for every tile t and keeps the results to the end of the
// iteration; stops the benchmark with the first failure.
template <typename Call>
void every_tile(benchmark::State& state, size_t tiles, Call call) {
  std::vector<decltype(call(size_t{0}))> results;
  results.reserve(tiles);
  for (auto _ : state) {
    for (size_t t = 0; t < tiles; ++t) {
      results.push_back(call(t));
      if (!results.back()) return state.SkipWithError(results.back().error().message.c_str());
    }
    benchmark::DoNotOptimize(results.data());
    drop_untimed(state, results);
    results.reserve(tiles);
  }
}

void BM_DeviceExecutablePlacement(benchmark::State& state) {
  const DeviceWorkload& workload = device_workload(layers_of(state));
  every_tile(state, workload.placement.size(), [&](size_t t) {
    const kelm_workload::TilePlacementInput& tile = workload.placement[t];
    return kelm_runtime::pack_executable_objects_for_tile(
        tile.allocations, tile.tile, tile.runtime_end, tile.code_objects, tile.reserved, {});
  });
}
KELM_DEVICE_BENCHMARK(BM_DeviceExecutablePlacement);

void BM_DeviceDataPlacement(benchmark::State& state) {
  const DeviceWorkload& workload = device_workload(layers_of(state));
  every_tile(state, workload.placement.size(), [&](size_t t) {
    const kelm_workload::TilePlacementInput& tile = workload.placement[t];
    return kelm_runtime::pack_data_objects_for_tile(tile.allocations, tile.tile, tile.runtime_end,
                                                    tile.data_objects,
                                                    /*allow_interleaved=*/false, tile.reserved);
  });
}
KELM_DEVICE_BENCHMARK(BM_DeviceDataPlacement);

void BM_DevicePlanStaticTemplates(benchmark::State& state) {
  const DeviceWorkload& workload = device_workload(layers_of(state));
  every_tile(state, workload.programs.size(), [&](size_t t) {
    const kelm_workload::TileCodegenInput& codegen = workload.codegen[t];
    return kelm_runtime::static_codegen::plan_static_templates(
        workload.programs[t], codegen.plan_addresses, codegen.plan_rows, codegen.plan_patches,
        workload.template_regions, codegen.cursor);
  });
}
KELM_DEVICE_BENCHMARK(BM_DevicePlanStaticTemplates);

void BM_DevicePlanExchangeComputeRuns(benchmark::State& state) {
  const DeviceWorkload& workload = device_workload(layers_of(state));
  every_tile(state, workload.programs.size(), [&](size_t t) {
    const kelm_workload::TileCodegenInput& codegen = workload.codegen[t];
    return kelm_runtime::static_codegen::plan_exchange_compute_runs(
        workload.programs[t], codegen.plan_addresses, codegen.cursor, /*enabled=*/true);
  });
}
KELM_DEVICE_BENCHMARK(BM_DevicePlanExchangeComputeRuns);

// `profile_steps` called once per tile, as a caller without a device-wide
// entry point would.
void profile_every_tile(benchmark::State& state, kelm_runtime::ProfileGranularity granularity) {
  const DeviceWorkload& workload = device_workload(layers_of(state));
  std::vector<kelm_runtime::ProfileSteps> results;
  results.reserve(workload.programs.size());
  for (auto _ : state) {
    for (const kelm_compiler::LoweredTileProgram& program : workload.programs) {
      results.push_back(kelm_runtime::profile_steps(workload.graph.schedule, program, granularity));
    }
    benchmark::DoNotOptimize(results.data());
    drop_untimed(state, results);
    results.reserve(workload.programs.size());
  }
}

void BM_DeviceProfileStepsPhase(benchmark::State& state) {
  profile_every_tile(state, kelm_runtime::ProfileGranularity::Phase);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileStepsPhase);

void BM_DeviceProfileStepsStep(benchmark::State& state) {
  profile_every_tile(state, kelm_runtime::ProfileGranularity::Step);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileStepsStep);

void BM_DeviceDecode(benchmark::State& state) {
  const kelm_workload::DeviceProfileRun& run = kelm_bench::device_profile_run(layers_of(state));
  kelm_runtime::Result<kelm_package::ProfileReport> report;
  for (auto _ : state) {
    report = run.layout.decode(run.host_result, run.clock_hz);
    if (!report) return state.SkipWithError(report.error().message.c_str());
    benchmark::DoNotOptimize(report);
    drop_untimed(state, report);
  }
}
KELM_DEVICE_BENCHMARK(BM_DeviceDecode);

void BM_DeviceAllocatorMemoryProfile(benchmark::State& state) {
  const DeviceWorkload& workload = device_workload(layers_of(state));
  kelm_runtime::Result<kelm_package::memory_profile::MemoryProfile> profile;
  for (auto _ : state) {
    profile = kelm_runtime::allocator_memory_profile(workload.graph);
    if (!profile) return state.SkipWithError(profile.error().message.c_str());
    benchmark::DoNotOptimize(profile);
    drop_untimed(state, profile);
  }
}
KELM_DEVICE_BENCHMARK(BM_DeviceAllocatorMemoryProfile);

}  // namespace

// Registers every device benchmark of the program layer count by layer count,
// so that each workload is generated once per run.
int main(int argc, char** argv) {
  // Keep freed memory in the process: otherwise every iteration hands its
  // memory back to the kernel and faults it in again, and on a virtual
  // machine those faults can outweigh the work measured. (-1 turns trimming
  // off whatever the size freed: the outputs at 96 layers free more than any
  // positive threshold; 32 MiB is the largest mmap threshold the allocator
  // accepts.) One untimed warm-up iteration per benchmark then grows the heap
  // to what the benchmark needs.
  mallopt(M_TRIM_THRESHOLD, -1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // The warm-up goes in as a default flag (the command line may override it):
  // set per benchmark, it would become part of every benchmark's name.
  std::vector<char*> args(argv, argv + argc);
  char warm_up[] = "--benchmark_min_warmup_time=0.001";
  args.insert(args.begin() + (argc > 0 ? 1 : 0), warm_up);
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return 1;
  for (uint32_t layers : kelm_bench::DEVICE_LAYER_COUNTS) {
    for (const auto& [name, function] : kelm_bench::device_benchmarks()) {
      benchmark::RegisterBenchmark(name.c_str(), function)
          ->Arg(layers)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
