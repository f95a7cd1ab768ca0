/*
 * Checks tile-memory placement: allocation ranges at the top of the 32-bit space, the base of the
 * executable region common to the tiles, best-fit packing of objects into gaps, and where
 * pack_data_objects_for_tile puts a large object with and without interleaving.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "kelm/runtime/executable_graph.h"
#include "kelm/runtime/placement/address.h"
#include "kelm/runtime/placement/data_placement.h"
#include "kelm/runtime/placement/executable_placement.h"
#include "kelm/runtime/placement/gap_packer.h"
#include "selfcheck/scenario.h"

namespace kelm_selfcheck {
namespace {

using kelm_runtime::AddressRange;

void AllocationEndingAtTwoToTheThirtyTwoIsAnOverflow() {
  kelm_compiler::Allocation allocation;
  allocation.address = 0xFFFFFFF0;
  allocation.size = 15;
  // The range's end is exclusive: 0xFFFFFFF0 + 15 = 0xFFFFFFFF, whereas size 16 would end at 2^32,
  // which a 32-bit end cannot hold.
  EXPECT_EQ(kelm_runtime::allocation_range(allocation), (AddressRange{0xFFFFFFF0, 0xFFFFFFFF}));
  allocation.size = 16;
  EXPECT_EQ(kelm_runtime::allocation_range(allocation).error().message,
            "allocation address overflow");
}

// 0x58000 0x5A000 0x5C000     0x60000 0x64000                0x80000
// |runtime|  lost |   16384   |alloc..|         114688       |
void CommonCodeRegionSkipsTheElementOfASmallAllocation() {
  kelm_runtime::ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  kelm_compiler::Allocation allocation;
  allocation.tensor = {1};
  allocation.address = 0x60000;
  allocation.size = 4;
  allocation.live_until = 1;
  graph.schedule.allocations.push_back(allocation);

  // 16385 bytes are one more than the 16384-byte gap from 0x5C000 to 0x60000, so the region starts
  // past the allocation's element, at 0x64000.
  EXPECT_EQ(kelm_runtime::executable_region_base(graph, 0x5A000, 16385), 0x64000u);
  // 131072 bytes equal all free bytes, 16384 + 114688, but the largest single gap, 0x64000 to
  // 0x80000, holds only 114688, so no base exists.
  EXPECT_EQ(kelm_runtime::executable_region_base(graph, 0x5A000, 131072).error().message,
            "no common tile-memory interval can hold 131072 bytes of executable code: "
            "131072 executable bytes free, 114688-byte largest gap");
}

void GapPackerTakesTheTightestGapEvenWhenLater() {
  const std::vector<AddressRange> objects = {{0, 64}};
  // The 64-byte object fits both the 256-byte gap at 0x100 and the 64-byte gap at 0x300; the exact
  // fit wins although it comes later.
  const auto packed = kelm_runtime::pack_objects_in_gaps(
      0, objects, {{0x100, 0x200}, {0x300, 0x340}}, "static data");
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  EXPECT_EQ(packed->relocations, (std::map<uint32_t, uint32_t>{{0, 0x300}}));
  EXPECT_EQ(packed->placed, (std::vector<AddressRange>{{0x300, 0x340}}));
}

void PackedDataReachesTheUpperWindowOnlyWhenInterleaved() {
  const std::vector<AddressRange> objects = {{0, 196608}};
  const auto separate =
      kelm_runtime::pack_data_objects_for_tile({}, 0, 0x58000, objects, false, {});
  ASSERT_TRUE(separate.has_value()) << separate.error().message;
  // 0x88000 is 0x58000 + 196608, so without interleaving the object starts exactly where the
  // interleaved placement of the same object ends.
  EXPECT_EQ(separate->relocations.at(0), 0x88000u);
  const auto interleaved =
      kelm_runtime::pack_data_objects_for_tile({}, 0, 0x58000, objects, true, {});
  ASSERT_TRUE(interleaved.has_value()) << interleaved.error().message;
  EXPECT_EQ(interleaved->relocations.at(0), 0x58000u);
}

constexpr Scenario SCENARIOS[] = {
    {"AllocationEndingAtTwoToTheThirtyTwoIsAnOverflow",
     &AllocationEndingAtTwoToTheThirtyTwoIsAnOverflow},
    {"CommonCodeRegionSkipsTheElementOfASmallAllocation",
     &CommonCodeRegionSkipsTheElementOfASmallAllocation},
    {"GapPackerTakesTheTightestGapEvenWhenLater", &GapPackerTakesTheTightestGapEvenWhenLater},
    {"PackedDataReachesTheUpperWindowOnlyWhenInterleaved",
     &PackedDataReachesTheUpperWindowOnlyWhenInterleaved},
};

}  // namespace

std::span<const Scenario> placement_scenarios() { return SCENARIOS; }

}  // namespace kelm_selfcheck
