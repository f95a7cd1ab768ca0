// kelm_device_cold: one call in a fresh process, the way a runtime profiles a
// program once. A warm benchmark loop reuses the heap pages of its previous
// iterations; here every byte the call writes is a new page.
//
//   kelm_device_cold FAMILY LAYERS
//
// builds the workload of LAYERS layers on all 1472 tiles, then times one call
// of FAMILY and prints its milliseconds (wall clock) on one line:
//   deep_copy             a deep copy of the whole input (the unit)
//   device_profile_step   device_profile at Step granularity
//   device_profile_phase  device_profile at Phase granularity
//   profile_steps_step    device_profile_steps at Step granularity (records)
//   profile_steps_phase   device_profile_steps at Phase granularity (records)
//   tile_steps_step       profile_steps per tile at Step granularity
//   tile_steps_phase      profile_steps per tile at Phase granularity
//   allocator_memory_profile
// A call under callgrind with --toggle-collect on the function gives its
// instructions alone, without the workload's generation.
// scripts/bench_device.sh --cold runs it in a fresh process per call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kelm/runtime/profiling/allocator_memory_profile.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "testing/workload/device_workload.h"

namespace {

template <typename Call>
double milliseconds_of(Call call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  // The result stays alive until here, so freeing it is not timed.
  (void)result;
  return took.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kelm_device_cold FAMILY LAYERS\n", stderr);
    return 2;
  }
  const std::string_view family = argv[1];
  const int layers = std::atoi(argv[2]);
  if (layers < 1 || layers > 96) {
    std::fputs("LAYERS must be 1..96\n", stderr);
    return 2;
  }
  const kelm_workload::DeviceWorkload workload =
      kelm_workload::make_device_workload(static_cast<uint32_t>(layers));
  double ms = 0;
  if (family == "deep_copy") {
    ms = milliseconds_of([&] { return kelm_workload::deep_copy(workload); });
  } else if (family == "device_profile_step" || family == "device_profile_phase") {
    const auto granularity = family == "device_profile_step"
                                 ? kelm_runtime::ProfileGranularity::Step
                                 : kelm_runtime::ProfileGranularity::Phase;
    ms = milliseconds_of([&] {
      return kelm_runtime::device_profile(workload.graph.schedule, workload.programs, granularity);
    });
  } else if (family == "profile_steps_step" || family == "profile_steps_phase") {
    const auto granularity = family == "profile_steps_step"
                                 ? kelm_runtime::ProfileGranularity::Step
                                 : kelm_runtime::ProfileGranularity::Phase;
    ms = milliseconds_of([&] {
      return kelm_runtime::device_profile_steps(workload.graph.schedule, workload.programs,
                                                granularity);
    });
  } else if (family == "tile_steps_step" || family == "tile_steps_phase") {
    const auto granularity = family == "tile_steps_step" ? kelm_runtime::ProfileGranularity::Step
                                                         : kelm_runtime::ProfileGranularity::Phase;
    ms = milliseconds_of([&] {
      std::vector<kelm_runtime::ProfileSteps> results;
      results.reserve(workload.programs.size());
      for (const kelm_compiler::LoweredTileProgram& program : workload.programs) {
        results.push_back(
            kelm_runtime::profile_steps(workload.graph.schedule, program, granularity));
      }
      return results;
    });
  } else if (family == "allocator_memory_profile") {
    ms = milliseconds_of([&] { return kelm_runtime::allocator_memory_profile(workload.graph); });
  } else {
    std::fprintf(stderr, "unknown family %.*s\n", static_cast<int>(family.size()), family.data());
    return 2;
  }
  std::printf("%.1f\n", ms);
  return 0;
}
