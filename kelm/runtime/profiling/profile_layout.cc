#include "kelm/runtime/profiling/profile_layout.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "kelm/runtime/profiling/device_profile_report.h"

namespace kelm_runtime {
namespace {

constexpr std::string_view SIZE_OVERFLOW_MESSAGE = "profile sample size overflow";

// The counter at `offset`, least significant byte first whatever the host's
// own byte order. The caller has checked that four bytes are there.
uint32_t read_u32_le(std::span<const uint8_t> bytes, uint64_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
         uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

}  // namespace

Result<uint64_t> profile_sample_block_size(uint64_t step_count, bool boundary_samples) {
  if (boundary_samples) {
    const Result<uint64_t> timestamps = checked_add(step_count, uint64_t{1}, SIZE_OVERFLOW_MESSAGE);
    if (!timestamps) return std::unexpected(timestamps.error());
    return checked_mul(*timestamps, uint64_t{4}, SIZE_OVERFLOW_MESSAGE);
  }
  return checked_mul(step_count, uint64_t{8}, SIZE_OVERFLOW_MESSAGE);
}

namespace {

// The sample block of every tile, in layout order, or the first failure in
// that order. `step_count(tile)` gives a layout tile's number of steps, or an
// error of its own.
template <typename Tile, typename StepCount>
Result<std::vector<std::span<const uint8_t>>> locate_blocks(std::span<const Tile> tiles,
                                                            uint64_t output_offset,
                                                            std::span<const uint8_t> output,
                                                            StepCount step_count) {
  if (output_offset > output.size()) {
    return fail("profile output offset exceeds host result");
  }
  const std::span<const uint8_t> profile = output.subspan(static_cast<size_t>(output_offset));
  std::vector<std::span<const uint8_t>> blocks;
  blocks.reserve(tiles.size());
  for (const Tile& tile : tiles) {
    const Result<uint64_t> steps = step_count(tile);
    if (!steps) return std::unexpected(steps.error());
    const Result<uint64_t> size = profile_sample_block_size(*steps, tile.boundary_samples);
    if (!size) return std::unexpected(size.error());
    // Compared without forming file_offset + size, which may not be representable.
    if (tile.file_offset > profile.size() || *size > profile.size() - tile.file_offset) {
      return fail("profile tile range exceeds host result");
    }
    blocks.push_back(
        profile.subspan(static_cast<size_t>(tile.file_offset), static_cast<size_t>(*size)));
  }
  return blocks;
}

Result<std::vector<std::span<const uint8_t>>> locate_blocks(const ProfileLayout& layout,
                                                            std::span<const uint8_t> output) {
  return locate_blocks(
      std::span<const ProfileTileLayout>(layout.tiles), layout.output_offset, output,
      [](const ProfileTileLayout& tile) -> Result<uint64_t> { return tile.steps.size(); });
}

// Builds the report from checked blocks. `Tile` is a const or mutable
// ProfileTileLayout: the steps of a mutable one are moved into the samples.
template <typename Tile>
kelm_package::ProfileReport assemble_report(std::span<Tile> tiles,
                                            std::span<const std::span<const uint8_t>> blocks,
                                            uint64_t clock_hz) {
  kelm_package::ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.reserve(tiles.size());
  for (size_t t = 0; t < tiles.size(); ++t) {
    Tile& tile = tiles[t];
    const std::span<const uint8_t> block = blocks[t];
    // Pairs give each step its own start and end; boundary timestamps are
    // shared, so step i ends where step i + 1 starts.
    const uint64_t stride = tile.boundary_samples ? 4 : 8;
    kelm_package::TileProfile profiled;
    profiled.physical_tile = tile.physical_tile;
    profiled.samples.reserve(tile.steps.size());
    for (uint64_t i = 0; i < tile.steps.size(); ++i) {
      const uint64_t start = stride * i;
      profiled.samples.push_back(kelm_package::CycleSample{
          .step = std::move(tile.steps[i]),  // a copy when Tile is const
          .start_cycle = read_u32_le(block, start),
          .end_cycle = read_u32_le(block, start + 4),
      });
    }
    report.tiles.push_back(std::move(profiled));
  }
  return report;
}

}  // namespace

Result<kelm_package::ProfileReport> ProfileLayout::decode(std::span<const uint8_t> output,
                                                          uint64_t clock_hz) const& {
  const Result<std::vector<std::span<const uint8_t>>> blocks = locate_blocks(*this, output);
  if (!blocks) return std::unexpected(blocks.error());
  return assemble_report(std::span<const ProfileTileLayout>(tiles), *blocks, clock_hz);
}

Result<kelm_package::ProfileReport> ProfileLayout::decode(std::span<const uint8_t> output,
                                                          uint64_t clock_hz) && {
  const Result<std::vector<std::span<const uint8_t>>> blocks = locate_blocks(*this, output);
  if (!blocks) return std::unexpected(blocks.error());
  return assemble_report(std::span<ProfileTileLayout>(tiles), *blocks, clock_hz);
}

Result<DeviceProfileReport> DeviceProfileLayout::decode(const DeviceProfile& profile,
                                                        std::span<const uint8_t> output,
                                                        uint64_t clock_hz) const {
  const Result<std::vector<std::span<const uint8_t>>> blocks = locate_blocks(
      std::span<const DeviceProfileTileLayout>(tiles), output_offset, output,
      [&](const DeviceProfileTileLayout& tile) -> Result<uint64_t> {
        if (tile.tile >= profile.tile_count()) {
          return fail(fmt::format("profile layout names tile {} of a profile of {} tiles",
                                  tile.tile, profile.tile_count()));
        }
        return profile.steps(tile.tile).size();
      });
  if (!blocks) return std::unexpected(blocks.error());

  DeviceProfileReport report;
  report.profile_ = &profile;
  report.clock_hz_ = clock_hz;
  report.tiles_.reserve(tiles.size());
  uint64_t samples = 0;
  for (const DeviceProfileTileLayout& tile : tiles) {
    report.tiles_.push_back({tile.tile, samples, tile.physical_tile});
    samples += profile.steps(tile.tile).size();
  }
  report.starts_.resize(samples);
  report.ends_.resize(samples);
  for (size_t t = 0; t < tiles.size(); ++t) {
    const std::span<const uint8_t> block = (*blocks)[t];
    // Pairs give each step its own start and end; boundary timestamps are
    // shared, so step i ends where step i + 1 starts.
    const uint64_t stride = tiles[t].boundary_samples ? 4 : 8;
    const uint64_t first = report.tiles_[t].first_sample;
    const uint64_t count = profile.steps(tiles[t].tile).size();
    for (uint64_t i = 0; i < count; ++i) {
      report.starts_[first + i] = read_u32_le(block, stride * i);
      report.ends_[first + i] = read_u32_le(block, stride * i + 4);
    }
  }
  return report;
}

kelm_package::ProfileReport DeviceProfileReport::to_profile_report() const {
  kelm_package::ProfileReport report;
  report.clock_hz = clock_hz_;
  report.tiles.reserve(tiles_.size());
  for (size_t t = 0; t < tiles_.size(); ++t) {
    kelm_package::TileProfile& tile = report.tiles.emplace_back();
    tile.physical_tile = tiles_[t].physical_tile;
    const ProfileTileSteps tile_steps = steps(t);
    tile.samples.reserve(tile_steps.size());
    for (size_t i = 0; i < tile_steps.size(); ++i) {
      tile.samples.push_back({.step = tile_steps[i].to_profile_step(),
                              .start_cycle = start_cycles(t)[i],
                              .end_cycle = end_cycles(t)[i]});
    }
  }
  return report;
}

}  // namespace kelm_runtime
