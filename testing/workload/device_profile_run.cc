#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "testing/workload/device_workload.h"
#include "testing/workload/mixing.h"
#include "kelm/exchange/topology.h"
#include "kelm/runtime/profiling/profile_layout.h"

namespace kelm_workload {

DeviceProfileRun make_profile_run(const DeviceWorkload& workload,
                                  std::span<const kelm_runtime::ProfileSteps> steps) {
  if (steps.size() != workload.programs.size()) {
    std::fputs("internal error: profile steps must have one entry per program\n", stderr);
    std::abort();
  }
  const kelm_exchange::Topology topology = kelm_exchange::Topology::w240();
  DeviceProfileRun run;
  run.clock_hz = 1'330'000'000;
  // The host result holds other outputs before the profile region.
  run.layout.output_offset = 4096;
  uint64_t offset = 0;
  run.layout.tiles.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const uint16_t tile = workload.programs[i].tile;
    kelm_runtime::ProfileTileLayout& layout = run.layout.tiles.emplace_back();
    layout.steps = steps[i].steps;
    layout.file_offset = offset;
    layout.physical_tile = topology.logical_to_physical[tile];
    layout.boundary_samples = tile % 5 == 4;
    offset += kelm_runtime::profile_sample_block_size(layout.steps.size(), layout.boundary_samples)
                  .value();
    offset = (offset + 63) & ~uint64_t{63};
  }
  run.host_result.assign(run.layout.output_offset + offset, 0);

  const auto put = [&](uint64_t at, uint32_t value) {
    uint8_t* out = run.host_result.data() + run.layout.output_offset + at;
    for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(value >> (8 * b));
  };
  for (const kelm_runtime::ProfileTileLayout& layout : run.layout.tiles) {
    // The counter is the low 32 bits of the cycle clock; it starts close to
    // 2^32 so that long runs wrap.
    uint32_t clock = 0xFFFF8000u - 256 * (layout.physical_tile % 64);
    const uint64_t count = layout.steps.size();
    for (uint64_t k = 0; k < count; ++k) {
      const kelm_package::ProfileStep& step = layout.steps[k];
      const uint32_t jitter = pick(layout.physical_tile, k, 11, 1024);
      uint32_t cycles = 0;
      switch (step.kind) {
        case kelm_package::ProfileStepKind::Exchange: cycles = 300 + jitter; break;
        case kelm_package::ProfileStepKind::Synchronization: cycles = 40 + jitter / 4; break;
        case kelm_package::ProfileStepKind::Compute: cycles = 900 + 6 * jitter; break;
        case kelm_package::ProfileStepKind::Idle: cycles = 120 + jitter / 2; break;
      }
      if (layout.boundary_samples) {
        put(layout.file_offset + 4 * k, clock);
        clock += cycles;
        if (k + 1 == count) put(layout.file_offset + 4 * count, clock);
      } else {
        put(layout.file_offset + 8 * k, clock);
        clock += cycles;
        put(layout.file_offset + 8 * k + 4, clock);
        clock += 4 + jitter % 16;  // the gap to the next step's start
      }
    }
    if (layout.boundary_samples && count == 0) put(layout.file_offset, clock);
  }
  return run;
}

}  // namespace kelm_workload
