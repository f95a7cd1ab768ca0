#include "kelm/runtime/placement/executable_placement.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "kelm/runtime/placement/address.h"

namespace kelm_runtime {
namespace {

using Ranges = std::vector<AddressRange>;

// A one-schedule graph holding only the given allocations (tile, address, size).
struct Alloc {
  uint16_t tile;
  uint32_t address;
  uint32_t size;
};
ExecutableGraph graph_with(std::initializer_list<Alloc> allocations) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  uint64_t tensor = 1;
  for (const Alloc& a : allocations) {
    graph.schedule.allocations.push_back(kelm_compiler::Allocation{
        .tensor = {tensor++},
        .tile = a.tile,
        .address = a.address,
        .size = a.size,
        .live_from = 0,
        .live_until = 1,
        .kind = {kelm_compiler::AllocationKind::Home{}},
    });
    if (a.tile >= graph.schedule.tile_count) graph.schedule.tile_count = a.tile + 1;
  }
  return graph;
}

TEST(ExecutableRegionsTest, FreeElementsAroundReservedRanges) {
  struct Case {
    const char* name;
    Ranges allocations;
    uint32_t runtime_end;
    Ranges additional_reserved;
    Ranges regions;
  };
  const Case cases[] = {
      // 0x58000                                               0x80000
      // |                     one free region                 |
      {"empty tile", {}, 0x58000, {}, {{0x58000, 0x80000}}},
      // 0x58000 0x5A000 0x5C000     0x60000 0x64000                0x80000
      // |runtime|  lost |   free    |alloc..|          free        |
      {"runtime end and a small allocation take whole elements",
       {{0x60000, 0x60004}},
       0x5A000,
       {},
       {{0x5C000, 0x60000}, {0x64000, 0x80000}}},
      {"an empty allocation still takes its element",
       {{0x60080, 0x60080}},
       0x58000,
       {},
       {{0x58000, 0x60000}, {0x64000, 0x80000}}},
      {"an allocation on element boundaries takes just its elements",
       {{0x60000, 0x64000}},
       0x58000,
       {},
       {{0x58000, 0x60000}, {0x64000, 0x80000}}},
      {"runtime image past the limit leaves nothing", {}, 0x90000, {}, {}},
      {"runtime end below the image start is an empty image", {}, 0, {}, {{0x58000, 0x80000}}},
      {"allocations below the search start change nothing",
       {{0x4C100, 0x4C200}, {0x52000, 0x52010}},
       0x58000,
       {},
       {{0x58000, 0x80000}}},
      {"an allocation across the limit cuts the last region",
       {{0x7E000, 0x82000}},
       0x58000,
       {},
       {{0x58000, 0x7C000}}},
      {"allocations beyond the limit change nothing",
       {{0x90000, 0x90010}, {0xE0000, 0xE8000}},
       0x58000,
       {},
       {{0x58000, 0x80000}}},
      // Unsorted and overlapping input; the reservations count like allocations.
      {"overlapping, unsorted and additional reservations",
       {{0x6C000, 0x70000}, {0x60000, 0x68000}},
       0x58000,
       {{0x64000, 0x66000}, {0x5C004, 0x5C008}},
       {{0x58000, 0x5C000}, {0x68000, 0x6C000}, {0x70000, 0x80000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Ranges> regions =
        executable_regions_for_tile(c.allocations, c.runtime_end, c.additional_reserved);
    ASSERT_TRUE(regions.has_value()) << regions.error().message;
    EXPECT_EQ(*regions, c.regions);
  }
}

TEST(ExecutableRegionsTest, RejectsRangesItCannotWiden) {
  struct Case {
    Ranges allocations;
    uint32_t runtime_end;
    Ranges additional_reserved;
    const char* message;
  };
  const Case cases[] = {
      {{{0x64000, 0x60000}},
       0x58000,
       {},
       "reserved range [0x64000, 0x60000) ends before it starts"},
      {{},
       0x58000,
       {{0x70000, 0x6FFFF}},
       "reserved range [0x70000, 0x6ffff) ends before it starts"},
      {{{0xFFFFF000, 0xFFFFF001}},
       0x58000,
       {},
       "reserved range [0xfffff000, 0xfffff001) cannot be widened to whole memory elements below "
       "2^32"},
      {{},
       0xFFFFFFFF,
       {},
       "reserved range [0x58000, 0xffffffff) cannot be widened to whole memory elements below "
       "2^32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Result<Ranges> regions =
        executable_regions_for_tile(c.allocations, c.runtime_end, c.additional_reserved);
    ASSERT_FALSE(regions.has_value());
    EXPECT_EQ(regions.error().message, c.message);
    EXPECT_EQ(
        executable_region_base_for_tile(c.allocations, 0, c.runtime_end, 0, c.additional_reserved)
            .error()
            .message,
        c.message);
  }
  // The highest end that still widens: it rounds to exactly 0xFFFFC000.
  EXPECT_TRUE(executable_regions_for_tile({{{0xFFFF0000, 0xFFFFC000}}}, 0x58000, {}).has_value());
}

// 0x58000 0x5A000 0x5C000     0x60000 0x64000                0x80000
// |runtime|  lost |   16384   |alloc..|         114688       |
TEST(ExecutableRegionBaseTest, FirstRegionThatHoldsTheRoundedRequest) {
  const ExecutableGraph graph = graph_with({{0, 0x60000, 4}});
  struct Case {
    uint32_t required_size;
    Result<uint32_t> base;
  };
  const Case cases[] = {
      {0, 0x5C000},
      {1, 0x5C000},
      {16384, 0x5C000},
      {16385, 0x64000},  // rounds to 32768: too long for the first region
      {114688, 0x64000},
      {131072, fail("no common tile-memory interval can hold 131072 bytes of executable code: "
                    "131072 executable bytes free, 114688-byte largest gap")},
      // Rounding must not wrap to 0 and take the first region.
      {0xFFFFFFFF, fail("no common tile-memory interval can hold 4294967296 bytes of executable "
                        "code: 131072 executable bytes free, 114688-byte largest gap")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.required_size);
    EXPECT_EQ(executable_region_base(graph, 0x5A000, c.required_size), c.base);
  }
}

TEST(ExecutableRegionBaseTest, CommonRegionAvoidsTheAllocationsOfEveryTile) {
  // Tile 0 holds [0x58000, 0x5C000) and tile 1 [0x5C000, 0x60000): no single
  // tile blocks 0x58000..0x60000, but together they do.
  const ExecutableGraph graph = graph_with({{0, 0x58000, 0x10}, {1, 0x5C000, 0x4000}});
  EXPECT_EQ(executable_region_base(graph, 0x58000, 0x4000), 0x60000u);
}

TEST(ExecutableRegionBaseTest, Failures) {
  EXPECT_EQ(executable_region_base(graph_with({}), 0x90000, 0),
            fail("no common tile-memory interval can hold 0 bytes of executable code: "
                 "0 executable bytes free, 0-byte largest gap"));
  EXPECT_EQ(executable_region_base(graph_with({{0, 0x60000, 4}, {3, 0xFFFFFFF0, 16}}), 0x58000, 0),
            fail("allocation address overflow"));
  EXPECT_EQ(executable_region_base_for_tile({}, 7, 0x7C000, 0x4001, {}),
            fail("no tile 7 tile-memory interval can hold 32768 bytes of executable code: "
                 "16384 executable bytes free, 16384-byte largest gap"));
}

TEST(PackExecutableObjectsTest, ObjectsGoToTheTightestRegion) {
  // 0x58000                 0x60000 0x64000                      0x80000
  // |  free (32768)         |alloc  |      free (114688)         |
  //  ^^ both 128-byte objects
  const Ranges objects = {{4096, 4224}, {8192, 8320}};
  const Result<PackedExecutableObjects> packed =
      pack_executable_objects_for_tile({{{0x60080, 0x60100}}}, 0, 0x58000, objects, {}, {});
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  EXPECT_EQ(packed->relocations, (std::map<uint32_t, uint32_t>{{4096, 0x58000}, {8192, 0x58080}}));
  EXPECT_EQ(packed->placed, (Ranges{{0x58000, 0x58100}}));
  EXPECT_EQ(packed->elements, (Ranges{{0x58000, 0x5C000}}));
}

TEST(PackExecutableObjectsTest, AdditionalAvailableIntervalsAreTakenAsGiven) {
  // No regions (the runtime image reaches the limit); three caller intervals
  // above it, used unwidened: 0x84004 rounds up to 0x84008.
  //   0x84008      0x84048   0x85000 0x85008   0x90010           0x90100
  //   [ 64 bytes   )         [ 8     )         [ 8   )...         )
  const Ranges available = {{0x90010, 0x90100}, {0x84004, 0x84048}, {0x85000, 0x85008}};
  const Ranges objects = {{0, 0x40}, {0x40, 0x48}, {0x80, 0x88}};
  const Result<PackedExecutableObjects> packed =
      pack_executable_objects_for_tile({}, 2, 0x80000, objects, {}, available);
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  EXPECT_EQ(packed->relocations,
            (std::map<uint32_t, uint32_t>{{0, 0x84008}, {0x40, 0x85000}, {0x80, 0x90010}}));
  EXPECT_EQ(packed->placed, (Ranges{{0x84008, 0x84048}, {0x85000, 0x85008}, {0x90010, 0x90018}}));
  // The first two share the element [0x84000, 0x88000).
  EXPECT_EQ(packed->elements, (Ranges{{0x84000, 0x88000}, {0x90000, 0x94000}}));
}

TEST(PackExecutableObjectsTest, OverlappingGapsNeverGiveOneByteToTwoObjects) {
  struct Case {
    const char* name;
    Ranges available;
    std::map<uint32_t, uint32_t> relocations;
    Ranges placed;
  };
  // No regions (the runtime image reaches the limit); two 4 KiB objects.
  const Case cases[] = {
      // 0x90000   0x90800   0x91000       0x92000
      // [ first interval    )
      //           [ second interval       )
      // The first object fills the first interval exactly. The second would
      // start at 0x90800, on the first one's bytes, so the second interval
      // gives way to [0x91000, 0x92000).
      {"intervals overlapping each other",
       {{0x90000, 0x91000}, {0x90800, 0x92000}},
       {{0, 0x90000}, {0x1000, 0x91000}},
       {{0x90000, 0x92000}}},
      {"an interval inside another",
       {{0x90000, 0x92000}, {0x90000, 0x91000}, {0x91000, 0x91800}},
       {{0, 0x90000}, {0x1000, 0x91000}},
       {{0x90000, 0x92000}}},
      // Touching intervals stay two gaps: each object fills one exactly.
      {"touching intervals",
       {{0x91000, 0x92000}, {0x90000, 0x91000}},
       {{0, 0x91000}, {0x1000, 0x90000}},
       {{0x90000, 0x92000}}},
  };
  const Ranges objects = {{0, 0x1000}, {0x1000, 0x2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<PackedExecutableObjects> packed =
        pack_executable_objects_for_tile({}, 0, 0x80000, objects, {}, c.available);
    ASSERT_TRUE(packed.has_value()) << packed.error().message;
    EXPECT_EQ(packed->relocations, c.relocations);
    EXPECT_EQ(packed->placed, c.placed);
  }
}

TEST(PackExecutableObjectsTest, OverlappingIntervalsArePackedAsListed) {
  // No regions. The caller's intervals overlap:
  //   0x90000       0x90800  0x90C00       0x91000
  //   [ interval 0                         )
  //                 [ interval 1 )
  // A 1 KiB object fits interval 1 exactly and goes there, as it would if
  // the intervals did not overlap; folding them into their union would have
  // moved it to 0x90000. A 512-byte object then takes the front of interval
  // 0, which still counts its whole length: cutting it around the first
  // object would have made [0x90C00, 0x91000) the tighter fit.
  const Result<PackedExecutableObjects> packed =
      pack_executable_objects_for_tile({}, 0, 0x80000, {{{0, 0x400}, {0x400, 0x600}}}, {},
                                       {{{0x90000, 0x91000}, {0x90800, 0x90C00}}});
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  EXPECT_EQ(packed->relocations, (std::map<uint32_t, uint32_t>{{0, 0x90800}, {0x400, 0x90000}}));
  EXPECT_EQ(packed->placed, (Ranges{{0x90000, 0x90200}, {0x90800, 0x90C00}}));
  EXPECT_EQ(packed->elements, (Ranges{{0x90000, 0x94000}}));

  // The figures of a failure count the intervals as listed (4 KiB each), not
  // their 6 KiB union.
  EXPECT_EQ(pack_executable_objects_for_tile({}, 4, 0x80000, {{{0, 0x2000}}}, {},
                                             {{{0x90000, 0x91000}, {0x90800, 0x91800}}})
                .error()
                .message,
            "no tile-memory gap can hold a 8192-byte static executable object on tile 4: "
            "8192 free bytes, 4096-byte largest gap");
}

TEST(PackExecutableObjectsTest, TouchingPlacedRangesMergeBeforeWidening) {
  const Ranges objects = {{0, 0x4000}, {0x4000, 0x4008}};
  const Result<PackedExecutableObjects> packed =
      pack_executable_objects_for_tile({}, 0, 0x58000, objects, {}, {});
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  EXPECT_EQ(packed->placed, (Ranges{{0x58000, 0x5C008}}));
  EXPECT_EQ(packed->elements, (Ranges{{0x58000, 0x60000}}));
}

TEST(PackExecutableObjectsTest, Failures) {
  struct Case {
    const char* name;
    Ranges allocations;
    Ranges objects;
    Ranges available;
    const char* message;
  };
  const Case cases[] = {
      {"object too large",
       {{0x60000, 0x60004}},
       {{0, 0x1C001}},
       {},
       "no tile-memory gap can hold a 114689-byte static executable object on tile 5: "
       "131072 free bytes, 114688-byte largest gap"},
      {"inverted available interval",
       {},
       {{0, 8}},
       {{0x90000, 0x8FFF0}},
       "additional available interval [0x90000, 0x8fff0) ends before it starts"},
      {"inverted allocation",
       {{0x60004, 0x60000}},
       {{0, 8}},
       {},
       "reserved range [0x60004, 0x60000) ends before it starts"},
      // The only region is [0x5C000, 0x60000); the caller's interval inside it
      // adds no bytes, so the 4 KiB object finds none left after the 16 KiB one.
      {"available interval inside a region",
       {{0x60000, 0x80000}},
       {{0, 0x4000}, {0x4000, 0x5000}},
       {{0x5D000, 0x5E000}},
       "no tile-memory gap can hold a 4096-byte static executable object on tile 5: "
       "0 free bytes, 0-byte largest gap"},
      // All regions taken; the object lands in the caller's interval at the top of
      // the address space, where its element cannot be rounded up.
      {"placed range cannot be widened",
       {{0x58000, 0x80000}},
       {{0, 8}},
       {{0xFFFFFFF0, 0xFFFFFFFF}},
       "executable object range [0xfffffff0, 0xfffffff8) cannot be widened to whole memory "
       "elements below 2^32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runtime end 0x5C000 leaves [0x5C000, 0x80000) less the allocations.
    const Result<PackedExecutableObjects> packed =
        pack_executable_objects_for_tile(c.allocations, 5, 0x5C000, c.objects, {}, c.available);
    ASSERT_FALSE(packed.has_value());
    EXPECT_EQ(packed.error().message, c.message);
  }
}

// Random tiles: whatever is placed lies in whole free elements below the limit,
// away from every allocation, and objects never share bytes.
TEST(PackExecutableObjectsTest, RandomTilesKeepObjectsApartAndAwayFromAllocations) {
#ifdef KELM_SANITIZED
  constexpr int ROUNDS = 100;
#else
  constexpr int ROUNDS = 1000;
#endif
  std::mt19937 random(20240611);
  auto below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
  };
  int placed_rounds = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    Ranges allocations;
    for (uint32_t i = below(6); i > 0; --i) {
      const uint32_t start = 0x4C000 + below(0x9C000);
      allocations.push_back({start, start + below(0x6000)});
    }
    const uint32_t runtime_end = 0x58000 + below(0x10000);
    Ranges objects;
    for (uint32_t i = below(8); i > 0; --i) {
      const uint32_t start = i * 0x10000;
      objects.push_back({start, start + below(0x3000)});
    }
    const Result<PackedExecutableObjects> packed =
        pack_executable_objects_for_tile(allocations, 0, runtime_end, objects, {}, {});
    if (!packed) {
      ASSERT_TRUE(packed.error().message.starts_with("no tile-memory gap can hold a "));
      continue;
    }
    ++placed_rounds;
    std::vector<AddressRange> spans;
    for (const AddressRange& object : objects) {
      const uint32_t address = packed->relocations.at(object.start);
      ASSERT_EQ(address % 8, 0u);
      spans.push_back({address, address + (object.end - object.start)});
    }
    for (size_t i = 0; i < spans.size(); ++i) {
      for (size_t j = i + 1; j < spans.size(); ++j) {
        EXPECT_FALSE(ranges_overlap(spans[i].start, spans[i].end, spans[j].start, spans[j].end));
      }
    }
    for (const AddressRange& element : packed->elements) {
      EXPECT_EQ(element.start % ELEMENT_SIZE, 0u);
      EXPECT_EQ(element.end % ELEMENT_SIZE, 0u);
      EXPECT_GE(element.start, align_up(std::max(runtime_end, 0x58000u), ELEMENT_SIZE));
      EXPECT_LE(element.end, EXECUTABLE_MEMORY_END);
      for (const AddressRange& a : allocations) {
        // Empty allocations still claim their element.
        const bool claims = ranges_overlap(element.start, element.end, a.start, a.end) ||
                            (a.start == a.end && element.start <= a.start &&
                             a.start < element.end && a.start % ELEMENT_SIZE != 0);
        EXPECT_FALSE(claims) << element << " vs " << a;
      }
    }
  }
  EXPECT_GT(placed_rounds, ROUNDS / 4);
}

}  // namespace
}  // namespace kelm_runtime
