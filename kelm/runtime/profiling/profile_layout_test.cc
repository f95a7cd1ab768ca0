/*
 * Tests that profile counters are decoded from a host result the same way by the record road
 * (ProfileLayout::decode, both the copying and the consuming overload) and by the compact road
 * (DeviceProfileLayout::decode over a DeviceProfile, turned back into records). Helpers build
 * little-endian counter bytes, numbered steps and the expected TileProfiles. Table-driven cases
 * cover both sample forms, the two offsets, tile order, empty blocks, layouts that point outside
 * the host result, and block sizes that overflow 64 bits.
 */
#include "kelm/runtime/profiling/profile_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kelm/runtime/profiling/device_profile_report.h"

namespace kelm_runtime {
namespace {

using kelm_package::CycleSample;
using kelm_package::ProfileReport;
using kelm_package::ProfileStep;
using kelm_package::ProfileStepKind;
using kelm_package::TileProfile;

// Used for offsets near 2^64 and for the largest block sizes that still fit.
constexpr uint64_t MAX_INDEX = std::numeric_limits<uint64_t>::max();

// Counters as the device stores them: least significant byte first.
std::vector<uint8_t> little_endian(std::vector<uint32_t> words, size_t leading_bytes = 0) {
  // The leading bytes are filled with 0xEE so that a decode that ignored the offsets would read
  // filler instead of the counters. For example, little_endian({5, 9, 1}, 24) gives 24 filler
  // bytes followed by 12 counter bytes.
  std::vector<uint8_t> bytes(leading_bytes, 0xEE);
  for (uint32_t word : words) {
    // Shifts of 0, 8, 16 and 24 push the low byte first, so 0x04030201 becomes 01 02 03 04.
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  return bytes;
}

// The index, phase and operation text all come from `index`, so profiled() can rebuild the
// expected step from its position alone.
ProfileStep step(uint32_t index) {
  return ProfileStep{.local_index = index,
                     .phase = index,
                     .epoch = 0,
                     .operation = "step-" + std::to_string(index),
                     .kind = ProfileStepKind::Compute,
                     .kernel = "",
                     .metadata = {}};
}

std::vector<ProfileStep> steps(uint32_t count) {
  std::vector<ProfileStep> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(step(i));
  return out;
}

// The default physical tile of 7 is what the expected profiled(7, ...) values in the cases rely
// on.
ProfileTileLayout tile(uint32_t step_count, uint64_t file_offset, bool boundary_samples,
                       uint32_t physical_tile = 7) {
  return ProfileTileLayout{.steps = steps(step_count),
                           .file_offset = file_offset,
                           .physical_tile = physical_tile,
                           .boundary_samples = boundary_samples};
}

// Sample i carries step(i), which matches tile(n, ...) only because both build the steps the same
// way for i < n.
TileProfile profiled(uint32_t physical_tile, std::vector<std::pair<uint32_t, uint32_t>> cycles) {
  TileProfile out{.physical_tile = physical_tile, .samples = {}};
  for (uint32_t i = 0; i < cycles.size(); ++i) {
    out.samples.push_back(CycleSample{
        .step = step(i), .start_cycle = cycles[i].first, .end_cycle = cycles[i].second});
  }
  return out;
}

// Decodes the same layout through the compact road: the layout's steps go
// into a DeviceProfile, one profile tile per layout tile, and the report
// comes back as records.
Result<ProfileReport> decode_compact(const ProfileLayout& layout, std::span<const uint8_t> output,
                                     uint64_t clock_hz) {
  std::vector<std::vector<ProfileStep>> tiles;
  // Layout tile t names profile tile t, because each layout tile's steps become the next profile
  // tile.
  DeviceProfileLayout compact{.tiles = {}, .output_offset = layout.output_offset};
  for (const ProfileTileLayout& tile : layout.tiles) {
    compact.tiles.push_back({.tile = tiles.size(),
                             .file_offset = tile.file_offset,
                             .physical_tile = tile.physical_tile,
                             .boundary_samples = tile.boundary_samples});
    tiles.push_back(tile.steps);
  }
  const DeviceProfile profile = device_profile_of_steps(tiles);
  const Result<DeviceProfileReport> report = compact.decode(profile, output, clock_hz);
  if (!report) return std::unexpected(report.error());
  // The result goes back to records so that it can be compared with ProfileLayout::decode's report
  // or error.
  return report->to_profile_report();
}

TEST(ProfileLayoutDecodeTest, DecodesBothSampleForms) {
  struct Case {
    const char* name;
    ProfileLayout layout;
    std::vector<uint8_t> output;
    std::vector<TileProfile> expected;
  };
  // Traced for "output offset and file offset add up": the region starts at 16 and the block at 16
  // + 8 = 24, just past the filler, so 5 and 9 are read and 1 is left over. In "tiles keep layout
  // order", the first layout tile reads bytes 8 to 16, which hold {3, 4}. An empty pair block at a
  // file offset equal to the region size passes, because 4 > 4 is false.
  const Case cases[] = {
      {"boundary timestamps are shared",
       {{tile(2, 0, true)}, 0},
       little_endian({11, 23, 47}),
       {profiled(7, {{11, 23}, {23, 47}})}},
      {"pairs",
       {{tile(2, 0, false)}, 0},
       little_endian({11, 23, 30, 47}),
       {profiled(7, {{11, 23}, {30, 47}})}},
      {"counters are copied unchanged, end below start included",
       {{tile(1, 0, false)}, 0},
       little_endian({0xFFFFFFF0, 5}),
       {profiled(7, {{0xFFFFFFF0, 5}})}},
      {"bytes are read least significant first",
       {{tile(1, 0, true)}, 0},
       {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD},
       {profiled(7, {{0x04030201, 0xDDCCBBAA}})}},
      {"output offset and file offset add up",
       {{tile(1, 8, false)}, 16},
       little_endian({5, 9, 1}, 24),
       {profiled(7, {{5, 9}})}},
      {"tiles keep layout order wherever their blocks lie",
       {{tile(1, 8, false, 3), tile(1, 0, false, 4)}, 0},
       little_endian({1, 2, 3, 4}),
       {profiled(3, {{3, 4}}), profiled(4, {{1, 2}})}},
      {"boundary form without steps still needs its one timestamp",
       {{tile(0, 0, true)}, 0},
       little_endian({1}),
       {profiled(7, {})}},
      {"pairs without steps need no bytes, even at the end of the region",
       {{tile(0, 4, false)}, 0},
       little_endian({1}),
       {profiled(7, {})}},
      {"offset at the end of the host result gives an empty region",
       {{tile(0, 0, false)}, 8},
       little_endian({1, 2}),
       {profiled(7, {})}},
      {"no tiles", {{}, 0}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<ProfileReport> report = c.layout.decode(c.output, 1'500'000'000);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->clock_hz, 1'500'000'000u);
    EXPECT_EQ(report->tiles, c.expected);
    // The compact road must give an identical report for every case, not only a matching tile
    // count.
    EXPECT_EQ(decode_compact(c.layout, c.output, 1'500'000'000), report);
  }
}

TEST(ProfileLayoutDecodeTest, RejectsLayoutsThatPointOutsideTheHostResult) {
  const std::string offset = "profile output offset exceeds host result";
  const std::string range = "profile tile range exceeds host result";
  struct Case {
    const char* name;
    ProfileLayout layout;
    size_t output_size;
    std::string message;
  };
  // Traced: two pairs need 16 > 12 bytes; the offset 5 + 8 = 13 > 12; with an output offset of 8
  // the region is 4 bytes but the block needs 8; a file offset of MAX_INDEX - 3 is already beyond
  // the 12-byte region, so no sum that could wrap is ever formed.
  const Case cases[] = {
      {"pairs need 16 bytes", {{tile(2, 0, false)}, 0}, 12, range},
      {"boundary form needs its one timestamp", {{tile(0, 0, true)}, 0}, 3, range},
      {"output offset one past the end", {{}, 13}, 12, offset},
      {"output offset near 2^64", {{}, MAX_INDEX}, 12, offset},
      {"empty block beyond the region", {{tile(0, 13, false)}, 0}, 12, range},
      {"block end wraps past 2^64", {{tile(1, MAX_INDEX - 3, true)}, 0}, 12, range},
      {"file offset near 2^64", {{tile(0, MAX_INDEX, false)}, 0}, 12, range},
      {"region shortened by the output offset", {{tile(1, 0, false)}, 8}, 12, range},
      {"block runs one byte past the end", {{tile(1, 5, false)}, 0}, 12, range},
      {"a later tile fails after earlier ones decoded",
       {{tile(1, 0, false), tile(1, 8, false)}, 0},
       12,
       range},
      {"many steps, few bytes", {{tile(10000, 0, false)}, 0}, 12, range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> output(c.output_size, 0);
    const Result<ProfileReport> report = c.layout.decode(output, 1);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message, c.message);
    EXPECT_EQ(decode_compact(c.layout, output, 1), report);
  }
}

TEST(ProfileLayoutDecodeTest, ConsumingDecodeGivesTheSameReportOrError) {
  // Long texts and metadata, so that a step that was moved out and one that
  // was copied cannot look alike by accident.
  ProfileTileLayout rich = tile(3, 4, true, 9);
  for (ProfileStep& s : rich.steps) {
    s.operation += std::string(40, 'x');
    s.kernel = "kernel of " + s.operation;
    s.metadata = {{"role", std::string(30, 'r')}, {"shape", "64x64"}};
  }
  struct Case {
    const char* name;
    ProfileLayout layout;
    size_t output_size;
  };
  // In the first case, rich has 3 boundary steps, so 16 bytes at output bytes 8 to 24. The second
  // tile has 2 pairs, 16 bytes at output bytes 24 to 40, which fills the output exactly. With 39
  // bytes the second tile fails.
  const Case cases[] = {
      {"two tiles, both forms", {{rich, tile(2, 20, false, 3)}, 4}, 40},
      {"no tiles", {{}, 0}, 0},
      {"a later tile fails after an earlier one fits", {{rich, tile(2, 20, false, 3)}, 4}, 39},
      {"output offset beyond the host result", {{rich}, 41}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> output(c.output_size);
    // Each byte gets a different value, i * 7 + 1, so a read from the wrong place shows up as a
    // different counter.
    for (size_t i = 0; i < output.size(); ++i) output[i] = static_cast<uint8_t>(i * 7 + 1);
    const Result<ProfileReport> copied = c.layout.decode(output, 5);
    ProfileLayout consumed = c.layout;
    const Result<ProfileReport> moved = std::move(consumed).decode(output, 5);
    EXPECT_EQ(moved, copied);
    EXPECT_EQ(decode_compact(c.layout, output, 5), copied);
    // A failed call has not taken anything from the layout.
    if (!moved.has_value()) {
      // Only a failed call is compared here, since a successful one leaves the steps moved-from.
      EXPECT_EQ(consumed, c.layout);
    }
  }
}

TEST(DeviceProfileLayoutDecodeTest, ChecksTheNamedTileInLayoutOrder) {
  const std::vector<std::vector<ProfileStep>> steps_of_tiles = {steps(2), steps(1)};
  const DeviceProfile profile = device_profile_of_steps(steps_of_tiles);
  const std::vector<uint8_t> output = little_endian({1, 2, 3, 4, 5, 6});
  // (profile tile, file offset) per layout tile, pair form.
  using Tiles = std::vector<std::pair<size_t, uint64_t>>;
  struct Case {
    const char* name;
    Tiles tiles;
    uint64_t output_offset;
    std::string message;  // empty: decodes
  };
  // "a tile twice" uses profile tile 1, which has one step, at offsets 0 and 8, and profile tile 0
  // is never used. "the output offset is checked first": 25 > 24 bytes is reported before the bad
  // tile index. "an earlier tile's range fails first": tile 0 needs 16 bytes at offset 20, more
  // than 24 allows, so tile 9 is never reached.
  const Case cases[] = {
      {"a tile twice, and a tile left out", Tiles{{1, 0}, {1, 8}}, 0, ""},
      {"a tile beyond the profile", Tiles{{2, 0}}, 0,
       "profile layout names tile 2 of a profile of 2 tiles"},
      {"the output offset is checked first", Tiles{{2, 0}}, 25,
       "profile output offset exceeds host result"},
      {"an earlier tile's range fails first", Tiles{{0, 20}, {9, 0}}, 0,
       "profile tile range exceeds host result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceProfileLayout layout;
    layout.output_offset = c.output_offset;
    for (const auto& [profile_tile, file_offset] : c.tiles) {
      DeviceProfileTileLayout& entry = layout.tiles.emplace_back();
      entry.tile = profile_tile;
      entry.file_offset = file_offset;
    }
    const Result<DeviceProfileReport> report = layout.decode(profile, output, 10);
    if (c.message.empty()) {
      ASSERT_TRUE(report.has_value()) << report.error().message;
      // The report has as many tiles as the layout, two, not as many as the profile.
      ASSERT_EQ(report->tile_count(), 2u);
      // Profile tile 1 was built from steps(1), so its only step is step(0). Layout tile 1 reads
      // bytes 8 to 16, which hold the counters 3 and 4.
      EXPECT_EQ(report->steps(1)[0].operation(), "step-0");
      EXPECT_EQ(
          std::vector<uint32_t>(report->start_cycles(1).begin(), report->start_cycles(1).end()),
          std::vector<uint32_t>{3});
      EXPECT_EQ(std::vector<uint32_t>(report->end_cycles(1).begin(), report->end_cycles(1).end()),
                std::vector<uint32_t>{4});
    } else {
      ASSERT_FALSE(report.has_value());
      EXPECT_EQ(report.error().message, c.message);
    }
  }
}

TEST(ProfileSampleBlockSizeTest, SizesBothFormsAndReportsOverflow) {
  const std::string overflow = "profile sample size overflow";
  struct Case {
    uint64_t step_count;
    bool boundary_samples;
    Result<uint64_t> expected;
  };
  // Traced: (2^62 - 1) * 4 = 2^64 - 4 = MAX_INDEX - 3. One more step gives 2^62 * 4 = 2^64, which
  // overflows. MAX_INDEX + 1 overflows before the multiplication. (2^61 - 1) * 8 = MAX_INDEX - 7,
  // and 2^61 * 8 overflows.
  const Case cases[] = {
      {0, true, 4},
      {0, false, 0},
      {2, true, 12},
      {2, false, 16},
      {(uint64_t{1} << 62) - 2, true, MAX_INDEX - 3},
      {(uint64_t{1} << 62) - 1, true, fail(overflow)},
      {MAX_INDEX, true, fail(overflow)},
      {(uint64_t{1} << 61) - 1, false, MAX_INDEX - 7},
      {uint64_t{1} << 61, false, fail(overflow)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.step_count << (c.boundary_samples ? " boundary" : " pairs"));
    EXPECT_EQ(profile_sample_block_size(c.step_count, c.boundary_samples), c.expected);
  }
}

}  // namespace
}  // namespace kelm_runtime
