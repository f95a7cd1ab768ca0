// Decoding the cycle counters of a profiled run against a compact
// `DeviceProfile`, without copying a single step.
//
// A `DeviceProfileLayout` says where each profiled tile's samples lie in the
// host result, by the same rules as `ProfileLayout` (profile_layout.h): the
// profile region starts at `output_offset`; a tile's block starts at its
// `file_offset` within the region and holds start/end pairs (8 bytes a step)
// or shared boundary timestamps (4 bytes a step, plus 4). Each layout tile
// names the tile of the profile whose steps it timed.
//
//   kelm_runtime::DeviceProfileLayout layout{.tiles = {{.tile = 0, .file_offset = 0,
//                                                      .physical_tile = 7}}};
//   kelm_runtime::Result<kelm_runtime::DeviceProfileReport> report =
//       layout.decode(profile, host_result, 1'500'000'000);
//   report->start_cycles(0)[i];   // the counters of report->steps(0)[i]
//
// The report holds per tile the start and end counters, aligned with the
// tile's steps, and reads the steps from the profile it was decoded against:
// that profile must outlive the report and stay where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelm/export.h"
#include "kelm/package/profile.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/device_profile.h"

namespace kelm_runtime {

// One profiled tile of a DeviceProfileLayout.
struct DeviceProfileTileLayout {
  size_t tile = 0;           // the tile of the profile (its program's position)
  uint64_t file_offset = 0;  // from the start of the profile region
  uint32_t physical_tile = 0;
  bool boundary_samples = false;  // selects the sample form

  bool operator==(const DeviceProfileTileLayout&) const = default;
};

class DeviceProfileReport;

// Where the profiled tiles' samples lie in the host result.
struct DeviceProfileLayout {
  std::vector<DeviceProfileTileLayout> tiles;  // in report order
  uint64_t output_offset = 0;

  bool operator==(const DeviceProfileLayout&) const = default;

  // The report of `profile`'s steps with the counters exactly as stored.
  // Fails as ProfileLayout::decode does, in the same order:
  //   "profile output offset exceeds host result",
  // then tile by tile
  //   "profile layout names tile {tile} of a profile of {count} tiles",
  //   "profile sample size overflow",
  //   "profile tile range exceeds host result".
  // Nothing is decoded before every check has passed.
  [[nodiscard]] KELM_EXPORT Result<DeviceProfileReport> decode(const DeviceProfile& profile,
                                                               std::span<const uint8_t> output,
                                                               uint64_t clock_hz) const;
};

// The decoded counters of a run, beside the profile's steps.
class KELM_EXPORT DeviceProfileReport {
 public:
  // One tile of a report made from its counters: the tile of the profile
  // whose steps it timed, and where it ran.
  struct TileCounters {
    size_t profile_tile = 0;
    uint32_t physical_tile = 0;
  };
  // The report of `tiles` (in report order) whose counters `starts` and
  // `ends` hold one after another: tile by tile, one pair per step of its
  // profile tile. Takes the counters over without copying. Fails with
  // "profile report names tile {tile} of a profile of {count} tiles" or
  // "profile report holds {counters} counters for {steps} steps".
  [[nodiscard]] static Result<DeviceProfileReport> from_counters(
      const DeviceProfile& profile, uint64_t clock_hz, std::span<const TileCounters> tiles,
      std::vector<uint32_t> starts, std::vector<uint32_t> ends);

  uint64_t clock_hz() const { return clock_hz_; }
  // Tiles in layout order.
  size_t tile_count() const { return tiles_.size(); }
  uint32_t physical_tile(size_t tile) const { return tiles_[tile].physical_tile; }
  // The tile of the profile whose steps tile `tile` timed.
  size_t profile_tile(size_t tile) const { return tiles_[tile].profile_tile; }
  // The tile's steps, one sample each.
  ProfileTileSteps steps(size_t tile) const { return profile_->steps(tiles_[tile].profile_tile); }
  std::span<const uint32_t> start_cycles(size_t tile) const {
    return std::span<const uint32_t>(starts_).subspan(tiles_[tile].first_sample,
                                                      steps(tile).size());
  }
  std::span<const uint32_t> end_cycles(size_t tile) const {
    return std::span<const uint32_t>(ends_).subspan(tiles_[tile].first_sample, steps(tile).size());
  }
  const DeviceProfile& profile() const { return *profile_; }

  // The report as records: what ProfileLayout::decode gives for the same
  // layout with the profile's steps materialised.
  kelm_package::ProfileReport to_profile_report() const;

 private:
  friend struct DeviceProfileLayout;
  struct Tile {
    size_t profile_tile;
    uint64_t first_sample;  // into starts_ and ends_
    uint32_t physical_tile;
  };

  const DeviceProfile* profile_ = nullptr;
  uint64_t clock_hz_ = 0;
  std::vector<Tile> tiles_;
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> ends_;
};

}  // namespace kelm_runtime
