/*
 * Checks peak_bytes_in_use against a table of one-tile profiles. Each case builds a TileMemory
 * from its regions and compares the result with the expected peak. The case names state the
 * lifetime and address rules being pinned down.
 */
#include "kelm/report/memory_peak.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kelm_report {
namespace {

using kelm_package::memory_profile::MemoryRegion;
using kelm_package::memory_profile::TileMemory;

// The all-ones live_until marks a lifetime with no end, as in the open-lifetime and alias cases.
constexpr uint64_t OPEN = std::numeric_limits<uint64_t>::max();

// Builds a region with tensor 1 and, unless given, the name "r" and the "home" category, so each
// case only spells out address, size and phases.
MemoryRegion region(uint32_t address, uint32_t size, uint64_t live_from, uint64_t live_until,
                    std::string name = "r", std::string category = "home") {
  return MemoryRegion{.address = address,
                      .size = size,
                      .category = std::move(category),
                      .name = std::move(name),
                      .tensor = 1,
                      .live_from = live_from,
                      .live_until = live_until};
}

TEST(PeakBytesTest, CountsTheUnionOfLiveRangesAtTheFullestPhase) {
  struct Case {
    const char* name;
    std::vector<MemoryRegion> regions;
    uint64_t peak;
  };
  // Worked numbers: the alias case covers [0x60000, 0x61000) and [0x60800, 0x61800), whose union
  // is 0x1800 bytes. In the inverted case, three regions starting at 5 all count at phase 5,
  // giving 0x300, while phase 6 holds only one. The last case needs the region end to reach
  // 0x100000100 rather than wrap.
  const Case cases[] = {
      {"no regions", {}, 0},
      {"one region", {region(0x60000, 0x100, 0, 3)}, 0x100},
      {"disjoint lifetimes reuse the bytes",
       {region(0x60000, 0x100, 0, 3), region(0x60000, 0x300, 4, 9)},
       0x300},
      {"a lifetime ends before its until phase",
       {region(0x60000, 0x100, 0, 3), region(0x60000, 0x300, 3, 9)},
       0x300},
      {"lifetimes that share a phase add up",
       {region(0x60000, 0x100, 0, 4), region(0x70000, 0x300, 3, 9)},
       0x400},
      {"an alias shares its source's bytes",
       {region(0x60000, 0x1000, 0, OPEN), region(0x60800, 0x1000, 2, 5, "a", "home_alias")},
       0x1800},
      {"an open lifetime never ends",
       {region(0x60000, 0x100, 0, OPEN), region(0x70000, 0x100, 1000, 1000)},
       0x200},
      {"empty and inverted lifetimes are their first phase",
       {region(0x60000, 0x100, 5, 2), region(0x70000, 0x100, 5, 5), region(0x80000, 0x100, 5, 6),
        region(0x90000, 0x100, 6, 7)},
       0x300},
      {"empty regions hold nothing", {region(0x60000, 0, 0, OPEN)}, 0},
      {"a region reaching past 32 bits is counted whole", {region(0xFFFFFF00, 0x200, 0, 0)}, 0x200},
  };
  for (const Case& c : cases) {
    // Tags any failure with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    const TileMemory tile{.logical_tile = 0, .physical_tile = 0, .regions = c.regions};
    EXPECT_EQ(peak_bytes_in_use(tile), c.peak);
  }
}

}  // namespace
}  // namespace kelm_report
