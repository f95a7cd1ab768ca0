/*
 * Tests the two memory-picture writers by parsing their SVG with an XPath test parser and checking
 * tooltips, geometry, legend and ranking texts rather than raw bytes. Every profile uses the
 * package's own memory base and size, so tick labels and percentages follow from that window. The
 * tile tests cover a small map, escaping of odd names and thousands of tiny regions. A shared test
 * checks that both writers refuse bad input before writing. The device test covers grid placement,
 * peak colouring and the ranked list.
 */
#include "kelm/report/memory_svg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelm/package/memory_window.h"
#include "kelm/report/testing/test_xml.h"

namespace kelm_report {
namespace {

using kelm_package::memory_profile::MemoryProfile;
using kelm_package::memory_profile::MemoryRegion;
using kelm_package::memory_profile::TileMemory;
using test_xml::ParsedXml;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint64_t OPEN = std::numeric_limits<uint64_t>::max();

// Unless given, the name is "r", the category "home" and the tensor 1; passing std::nullopt as the
// tensor gives the "no tensor" tooltip text.
MemoryRegion region(uint32_t address, uint32_t size, uint64_t live_from, uint64_t live_until,
                    std::string name = "r", std::string category = "home",
                    std::optional<uint64_t> tensor = 1) {
  return MemoryRegion{.address = address,
                      .size = size,
                      .category = std::move(category),
                      .name = std::move(name),
                      .tensor = tensor,
                      .live_from = live_from,
                      .live_until = live_until};
}

MemoryProfile profile(std::vector<TileMemory> tiles) {
  return MemoryProfile{.memory_base = kelm_package::TILE_MEMORY_BASE,
                       .memory_size = kelm_package::TILE_MEMORY_SIZE,
                       .tiles = std::move(tiles)};
}

// EXPECT rather than ASSERT lets the helper return whatever was written even on failure; gtest
// streams the message only when the check fails, so result.error() is read only then.
std::string tile_svg(const MemoryProfile& p, uint16_t logical) {
  std::ostringstream out;
  const kelm_runtime::Result<void> result = write_tile_memory_svg(p, logical, out);
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return out.str();
}

std::string device_svg(const MemoryProfile& p) {
  std::ostringstream out;
  const kelm_runtime::Result<void> result = write_device_memory_svg(p, out);
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return out.str();
}

TEST(TileMemorySvgTest, DrawsOneRectangleWithATooltipPerRegion) {
  // Tile 0 comes first and is empty, so tile 3 must be found by its logical number, not by its
  // position. Its regions have a closed, an open and an empty lifetime.
  const MemoryProfile p = profile({
      {.logical_tile = 0, .physical_tile = 0, .regions = {}},
      {.logical_tile = 3,
       .physical_tile = 66,
       .regions = {region(0x60000, 0x4000, 0, 7, "left", "home", 3),
                   region(0x64000, 0x800, 2, OPEN, "tensor 9 staging for phase 1",
                          "exchange_staging", 9),
                   region(0xA0000, 0x40, 5, 5, "scratch", "spill", std::nullopt)}},
  });
  const std::string text = tile_svg(p, 3);
  const ParsedXml svg(text);
  ASSERT_TRUE(svg.ok()) << svg.error();
  EXPECT_EQ(svg.values("/svg:svg/@version"), std::vector<std::string>{"1.1"});

  // Tooltips come in region order. The end address is address plus size, 0x60000 + 0x4000 =
  // 0x64000, in lowercase hexadecimal, and the size is in decimal, 16384.
  EXPECT_THAT(svg.values("//svg:g[svg:rect[contains(@class, 'region')]]/svg:title"),
              ElementsAre("left\nhome, tensor 3\n[0x60000, 0x64000), 16384 bytes\n"
                          "live in phases [0, 7)",
                          "tensor 9 staging for phase 1\nexchange_staging, tensor 9\n"
                          "[0x64000, 0x64800), 2048 bytes\nlive from phase 2, open (to the end)",
                          "scratch\nspill, no tensor\n[0xa0000, 0xa0040), 64 bytes\n"
                          "live in phases [5, 5), drawn at phase 5"));

  // Phases 0..7 span the plot; the open lifetime runs to its right edge,
  // through the open strip.
  const std::vector<std::string> right_edges = svg.values(
      "//svg:g/svg:rect[contains(@class, 'region')]/@x | "
      "//svg:g/svg:rect[contains(@class, 'region')]/@width");
  // The union yields x and width of the three region rectangles in document order, so entries 2
  // and 3 belong to the open region and 0 and 1 to the region live until phase 7.
  ASSERT_EQ(right_edges.size(), 6u);
  // The open region's x plus width lands exactly on the right edge, 1026; the one ending at phase
  // 7 stops short of it.
  EXPECT_DOUBLE_EQ(std::stod(right_edges[2]) + std::stod(right_edges[3]), 1026.0);
  EXPECT_LT(std::stod(right_edges[0]) + std::stod(right_edges[1]), 1026.0);
  EXPECT_THAT(svg.values("//svg:text"), Contains("open"));

  // The fixed ranges of the tile map are named, and the legend lists the
  // categories that occur, with their counts.
  const std::vector<std::string> texts = svg.values("//svg:text");
  // Tick labels are uppercase hexadecimal, unlike the tooltips, and each legend entry carries its
  // category's region count.
  for (const char* name : {"header", "static data only", "reserved window", "data, never code",
                           "0x4C000", "0xE8000", "home (1)", "exchange_staging (1)", "spill (1)"}) {
    EXPECT_THAT(texts, Contains(name));
  }
}

TEST(TileMemorySvgTest, EscapesNamesAndCategories) {
  // The control byte 0x01 and the byte 0xFF each come back as one U+FFFD, written here in UTF-8.
  // The XML specials and "]]>" come back unchanged once parsed.
  const std::string fffd = "\xEF\xBF\xBD";
  const MemoryProfile p = profile(
      {{.logical_tile = 0,
        .physical_tile = 0,
        .regions = {region(0x60000, 0x40000, 0, 9, "<w> & \"b\" 'c' \x01\xFF]]>", "odd<&>")}}});
  const ParsedXml svg(tile_svg(p, 0));
  ASSERT_TRUE(svg.ok()) << svg.error();
  EXPECT_THAT(svg.values("//svg:g[svg:rect[contains(@class, 'region')]]/svg:title"),
              ElementsAre("<w> & \"b\" 'c' " + fffd + fffd +
                          "]]>\nodd<&>, tensor 1\n"
                          "[0x60000, 0xa0000), 262144 bytes\nlive in phases [0, 9)"));
  // The region is large enough to carry its name inside.
  EXPECT_THAT(svg.values("//svg:g/svg:text"),
              ElementsAre("<w> & \"b\" 'c' " + fffd + fffd + "]]>"));
  EXPECT_THAT(svg.values("//svg:text"), Contains("odd<&> (1)"));
}

TEST(TileMemorySvgTest, ThousandsOfRegionsStayVisible) {
  TileMemory tile{.logical_tile = 0, .physical_tile = 0, .regions = {}};
  for (uint32_t i = 0; i < 5000; ++i) {
    // Regions lie 120 bytes apart, 8 to 71 bytes long, starting at phase i % 400. Every third one
    // (i % 3 == 0) has an empty lifetime and is drawn at its single phase. Without the one-pixel
    // minimum, most of these rectangles would be thinner than a pixel.
    tile.regions.push_back(region(0x4C018 + 120 * i, 8 + i % 64, i % 400, i % 400 + i % 3));
  }
  const ParsedXml svg(tile_svg(profile({tile}), 0));
  ASSERT_TRUE(svg.ok()) << svg.error();
  const std::vector<std::string> widths =
      svg.values("//svg:g/svg:rect[contains(@class, 'region')]/@width");
  const std::vector<std::string> heights =
      svg.values("//svg:g/svg:rect[contains(@class, 'region')]/@height");
  ASSERT_EQ(widths.size(), 5000u);
  ASSERT_EQ(heights.size(), 5000u);
  for (size_t i = 0; i < widths.size(); ++i) {
    ASSERT_GE(std::stod(widths[i]), 1.0) << i;
    ASSERT_GE(std::stod(heights[i]), 1.0) << i;
  }
  // Far too small for a name inside.
  EXPECT_EQ(svg.count("//svg:g/svg:text"), 0u);
}

TEST(MemorySvgTest, RejectsAMissingTileAndAnEmptyWindowWithoutWriting) {
  // Logical tiles 0 and 2 exist but 1 does not, so the lookup cannot fall back on a neighbouring
  // entry.
  const MemoryProfile p = profile({{.logical_tile = 0, .physical_tile = 0, .regions = {}},
                                   {.logical_tile = 2, .physical_tile = 64, .regions = {}}});
  std::ostringstream out;
  kelm_runtime::Result<void> result = write_tile_memory_svg(p, 1, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "logical tile 1 is not in the memory profile");
  result = write_tile_memory_svg(profile({}), 0, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "logical tile 0 is not in the memory profile");

  // Tile 0 is present in this copy, so only the zero-sized window can make the calls fail.
  MemoryProfile empty_window = p;
  empty_window.memory_size = 0;
  result = write_tile_memory_svg(empty_window, 0, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "memory profile window is empty");
  result = write_device_memory_svg(empty_window, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "memory profile window is empty");
  // One stream serves all four failed calls, so its staying empty shows that none of them wrote a
  // byte.
  EXPECT_EQ(out.str(), "");
}

TEST(DeviceMemorySvgTest, OneCellPerTileColouredByPeakWithTheFullestNamed) {
  std::vector<TileMemory> tiles;
  // Physical numbers are twice the logical ones, so tooltips and ranking show them apart: logical
  // 47 is physical 94.
  for (uint16_t logical = 0; logical < 100; ++logical) {
    tiles.push_back({.logical_tile = logical,
                     .physical_tile = static_cast<uint16_t>(logical * 2),
                     .regions = {}});
  }
  // Tile 47 holds a quarter of the window at its peak (its two regions never
  // live together), tile 5 one region of 0x1000 bytes.
  tiles[47].regions = {region(0x60000, 0x27000, 0, 3), region(0x60000, 0x1000, 3, OPEN)};
  tiles[5].regions = {region(0x60000, 0x1000, 0, OPEN)};
  // Tile 47's peak is the larger region alone, 0x27000 = 159744 bytes, because its lifetimes [0,
  // 3) and [3, open) meet without overlapping. Tile 5's 4096 bytes show as 0.6%.
  const std::string text = device_svg(profile(tiles));
  const ParsedXml svg(text);
  ASSERT_TRUE(svg.ok()) << svg.error();

  const std::vector<std::string> tooltips =
      svg.values("//svg:g[svg:rect[@class='cell']]/svg:title");
  // There is one tooltip per tile, empty tiles included, in logical order, so entry 47 is tile 47.
  ASSERT_EQ(tooltips.size(), 100u);
  EXPECT_EQ(tooltips[47],
            "logical tile 47, physical tile 94\npeak 159744 bytes in use (25.0% of the window)\n"
            "2 regions");
  EXPECT_EQ(tooltips[0],
            "logical tile 0, physical tile 0\npeak 0 bytes in use (0.0% of the window)\n0 regions");

  // Tile 47 sits in row 1, column 1 of the 46-column grid.
  const std::vector<std::string> xs = svg.values("//svg:g/svg:rect[@class='cell']/@x");
  const std::vector<std::string> ys = svg.values("//svg:g/svg:rect[@class='cell']/@y");
  // 47 / 46 gives row 1 and 47 % 46 gives column 1, so tile 47 sits one cell right of and one
  // below tile 0; 20 is the cell pitch both ways.
  EXPECT_EQ(std::stod(xs[47]) - std::stod(xs[0]), 20.0);
  EXPECT_EQ(std::stod(ys[47]) - std::stod(ys[0]), 20.0);

  const std::vector<std::string> texts = svg.values("//svg:text");
  // Only two tiles hold bytes, so the ranking lists two, not ten.
  EXPECT_THAT(texts, Contains("the 2 fullest tiles"));
  EXPECT_THAT(texts, Contains("1. tile 47 (physical 94): 159744 bytes, 25.0%"));
  EXPECT_THAT(texts, Contains("2. tile 5 (physical 10): 4096 bytes, 0.6%"));
  EXPECT_EQ(svg.count("//svg:rect[@class='ranked']"), 2u);
  EXPECT_THAT(text, HasSubstr("fill=\"url(#scale)\""));

  const ParsedXml empty(device_svg(profile({})));
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_THAT(empty.values("//svg:text"), Contains("no tile holds any bytes"));
}

}  // namespace
}  // namespace kelm_report
