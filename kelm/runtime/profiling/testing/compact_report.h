// Test-only: a `ProfileReport` taken the compact road, so that a writer's
// output for both report types can be compared on any hand-made report.
//
//   const auto compact = profiling_test::compact_report_of(report);
//   write_trace_json(compact->report, out);  // the same bytes as for `report`
//
// The steps go into a DeviceProfile (one profile tile per report tile), the
// counters into a host result in start/end pairs, and decoding that gives the
// report. The holder keeps the profile at a fixed address for the report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kelm/package/profile.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/device_profile_report.h"

namespace kelm_runtime::profiling_test {

struct CompactReport {
  DeviceProfile profile;
  DeviceProfileReport report;
};

inline std::unique_ptr<CompactReport> compact_report_of(
    const kelm_package::ProfileReport& records) {
  std::vector<std::vector<kelm_package::ProfileStep>> steps;
  std::vector<uint8_t> host_result;
  DeviceProfileLayout layout;
  const auto put = [&](uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      host_result.push_back(static_cast<uint8_t>(value >> shift));
  };
  for (const kelm_package::TileProfile& tile : records.tiles) {
    layout.tiles.push_back({.tile = steps.size(),
                            .file_offset = host_result.size(),
                            .physical_tile = tile.physical_tile,
                            .boundary_samples = false});
    std::vector<kelm_package::ProfileStep>& tile_steps = steps.emplace_back();
    for (const kelm_package::CycleSample& sample : tile.samples) {
      tile_steps.push_back(sample.step);
      put(sample.start_cycle);
      put(sample.end_cycle);
    }
  }
  auto compact = std::make_unique<CompactReport>();
  compact->profile = device_profile_of_steps(steps);
  Result<DeviceProfileReport> decoded =
      layout.decode(compact->profile, host_result, records.clock_hz);
  if (!decoded) internal_error(decoded.error().message);
  compact->report = std::move(*decoded);
  return compact;
}

}  // namespace kelm_runtime::profiling_test
