#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kelm/exchange/topology.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "testing/workload/device_workload.h"
#include "testing/workload/mixing.h"

namespace kelm_workload {
namespace {

[[noreturn]] void stop(const char* text) {
  std::fprintf(stderr, "internal error: %s\n", text);
  std::abort();
}

// Where each tile's samples go and in which form: `add_tile(i, file_offset,
// physical, boundary_samples)` per program, then the counters themselves,
// written with `kind_of(i, k)`, the kind of program i's step k. Both runs
// below (records and compact profile) are this one.
template <typename StepCount, typename KindOf, typename AddTile>
void make_run(const DeviceWorkload& workload, StepCount step_count, KindOf kind_of,
              AddTile add_tile, std::vector<uint8_t>& host_result, uint64_t output_offset) {
  const kelm_exchange::Topology topology = kelm_exchange::Topology::w240();
  struct Placed {
    uint64_t file_offset;
    uint32_t physical;
    bool boundary_samples;
  };
  std::vector<Placed> placed;
  placed.reserve(workload.programs.size());
  uint64_t offset = 0;
  for (size_t i = 0; i < workload.programs.size(); ++i) {
    const uint16_t tile = workload.programs[i].tile;
    const Placed where{offset, topology.logical_to_physical[tile], tile % 5 == 4};
    placed.push_back(where);
    add_tile(i, where.file_offset, where.physical, where.boundary_samples);
    const kelm_runtime::Result<uint64_t> size =
        kelm_runtime::profile_sample_block_size(step_count(i), where.boundary_samples);
    if (!size) stop("the workload's sample blocks overflow");
    offset = (offset + *size + 63) & ~uint64_t{63};
  }
  host_result.assign(output_offset + offset, 0);

  const auto put = [&](uint64_t at, uint32_t value) {
    uint8_t* out = host_result.data() + output_offset + at;
    for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(value >> (8 * b));
  };
  for (size_t i = 0; i < placed.size(); ++i) {
    const Placed& where = placed[i];
    // The counter is the low 32 bits of the cycle clock; it starts close to
    // 2^32 so that long runs wrap.
    uint32_t clock = 0xFFFF8000u - 256 * (where.physical % 64);
    const uint64_t count = step_count(i);
    for (uint64_t k = 0; k < count; ++k) {
      const uint32_t jitter = pick(where.physical, k, 11, 1024);
      uint32_t cycles = 0;
      switch (kind_of(i, k)) {
        case kelm_package::ProfileStepKind::Exchange: cycles = 300 + jitter; break;
        case kelm_package::ProfileStepKind::Synchronization: cycles = 40 + jitter / 4; break;
        case kelm_package::ProfileStepKind::Compute: cycles = 900 + 6 * jitter; break;
        case kelm_package::ProfileStepKind::Idle: cycles = 120 + jitter / 2; break;
      }
      if (where.boundary_samples) {
        put(where.file_offset + 4 * k, clock);
        clock += cycles;
        if (k + 1 == count) put(where.file_offset + 4 * count, clock);
      } else {
        put(where.file_offset + 8 * k, clock);
        clock += cycles;
        put(where.file_offset + 8 * k + 4, clock);
        clock += 4 + jitter % 16;  // the gap to the next step's start
      }
    }
    if (where.boundary_samples && count == 0) put(where.file_offset, clock);
  }
}

// The host result holds other outputs before the profile region.
constexpr uint64_t OUTPUT_OFFSET = 4096;
constexpr uint64_t CLOCK_HZ = 1'330'000'000;

}  // namespace

DeviceProfileRun make_profile_run(const DeviceWorkload& workload,
                                  std::span<const kelm_runtime::ProfileSteps> steps) {
  if (steps.size() != workload.programs.size()) {
    stop("profile steps must have one entry per program");
  }
  DeviceProfileRun run;
  run.clock_hz = CLOCK_HZ;
  run.layout.output_offset = OUTPUT_OFFSET;
  run.layout.tiles.reserve(steps.size());
  make_run(
      workload, [&](size_t i) { return steps[i].steps.size(); },
      [&](size_t i, uint64_t k) { return steps[i].steps[k].kind; },
      [&](size_t i, uint64_t file_offset, uint32_t physical, bool boundary_samples) {
        run.layout.tiles.push_back({.steps = steps[i].steps,
                                    .file_offset = file_offset,
                                    .physical_tile = physical,
                                    .boundary_samples = boundary_samples});
      },
      run.host_result, OUTPUT_OFFSET);
  return run;
}

DeviceCompactProfileRun make_profile_run(const DeviceWorkload& workload,
                                         const kelm_runtime::DeviceProfile& profile) {
  if (profile.tile_count() != workload.programs.size()) {
    stop("the profile must have one tile per program");
  }
  DeviceCompactProfileRun run;
  run.clock_hz = CLOCK_HZ;
  run.layout.output_offset = OUTPUT_OFFSET;
  run.layout.tiles.reserve(profile.tile_count());
  make_run(
      workload, [&](size_t i) { return profile.steps(i).size(); },
      [&](size_t i, uint64_t k) { return profile.steps(i)[k].kind(); },
      [&](size_t i, uint64_t file_offset, uint32_t physical, bool boundary_samples) {
        run.layout.tiles.push_back({.tile = i,
                                    .file_offset = file_offset,
                                    .physical_tile = physical,
                                    .boundary_samples = boundary_samples});
      },
      run.host_result, OUTPUT_OFFSET);
  return run;
}

}  // namespace kelm_workload
