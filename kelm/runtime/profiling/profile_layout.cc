#include "kelm/runtime/profiling/profile_layout.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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
// that order.
Result<std::vector<std::span<const uint8_t>>> locate_blocks(const ProfileLayout& layout,
                                                            std::span<const uint8_t> output) {
  if (layout.output_offset > output.size()) {
    return fail("profile output offset exceeds host result");
  }
  const std::span<const uint8_t> profile = output.subspan(static_cast<size_t>(layout.output_offset));
  std::vector<std::span<const uint8_t>> blocks;
  blocks.reserve(layout.tiles.size());
  for (const ProfileTileLayout& tile : layout.tiles) {
    const Result<uint64_t> size =
        profile_sample_block_size(tile.steps.size(), tile.boundary_samples);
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

}  // namespace kelm_runtime
