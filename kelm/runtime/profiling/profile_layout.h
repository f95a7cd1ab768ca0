// Decoding the cycle counters of a profiled run.
//
// After the run the device's counters sit in the host result, one byte buffer.
// A `ProfileLayout` says where: the profile region starts at `output_offset`
// and runs to the end of the buffer; each tile's sample block starts at the
// tile's `file_offset` within that region. Every counter is an unsigned 32-bit
// little-endian value. A tile of n profile steps writes one of two forms:
//
//   start/end pairs (boundary_samples false), 8 * n bytes:
//     [8i, 8i + 4)      start of step i
//     [8i + 4, 8i + 8)  end of step i
//   shared boundaries (boundary_samples true), 4 * (n + 1) bytes:
//     [4k, 4k + 4)      timestamp k; step i runs from timestamp i to i + 1
//
//   kelm_runtime::ProfileLayout layout{.tiles = {tile}, .output_offset = 0};
//   kelm_runtime::Result<kelm_package::ProfileReport> report =
//       layout.decode(host_result, 1'500'000'000);
//
// Decoding reads only within the host result, whatever the layout claims;
// a layout that points outside it is an error, never a partial report.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kelm/export.h"
#include "kelm/package/profile.h"
#include "kelm/runtime/error.h"

namespace kelm_runtime {

// One profiled tile.
struct ProfileTileLayout {
  std::vector<kelm_package::ProfileStep> steps;  // in the order the device timed them
  uint64_t file_offset = 0;  // from the start of the profile region, not of the host result
  uint32_t physical_tile = 0;
  bool boundary_samples = false;  // selects the sample form

  bool operator==(const ProfileTileLayout&) const = default;
};

// Where the profiled tiles' samples lie in the host result.
struct ProfileLayout {
  std::vector<ProfileTileLayout> tiles;  // in report order
  uint64_t output_offset = 0;            // where the profile region begins in the host result

  bool operator==(const ProfileLayout&) const = default;

  // The report: one TileProfile per tile, in layout order, one CycleSample per
  // step with the counters exactly as stored. Fails with
  //   "profile output offset exceeds host result" (output_offset > output size),
  //   "profile sample size overflow" (a block size beyond 64 bits),
  //   "profile tile range exceeds host result" (a block not inside the region),
  // checked tile by tile; the first failure ends decoding. Every check runs
  // before any sample is built.
  [[nodiscard]] KELM_EXPORT Result<kelm_package::ProfileReport> decode(
      std::span<const uint8_t> output, uint64_t clock_hz) const&;

  // The same report and the same failures, but each step is moved into its
  // sample instead of copied, which saves copying every step's texts:
  //
  //   Result<ProfileReport> report = std::move(layout).decode(host_result, clock_hz);
  //
  // On success the layout's steps are left moved-from (the tiles keep their
  // number, offsets and forms). On failure nothing has been moved: all checks
  // run first, so the layout is unchanged and no partial report is returned.
  [[nodiscard]] KELM_EXPORT Result<kelm_package::ProfileReport> decode(
      std::span<const uint8_t> output, uint64_t clock_hz) &&;
};

// The byte size of a sample block of `step_count` steps: 4 * (step_count + 1)
// for boundary samples, 8 * step_count for pairs. Fails with
// "profile sample size overflow" when it does not fit in 64 bits.
[[nodiscard]] KELM_EXPORT Result<uint64_t> profile_sample_block_size(uint64_t step_count,
                                                                     bool boundary_samples);

}  // namespace kelm_runtime
