#include "kelm/runtime/placement/data_placement.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "kelm/runtime/placement/address.h"

namespace kelm_runtime {
namespace {

using Ranges = std::vector<AddressRange>;
using Relocations = std::map<uint32_t, uint32_t>;

TEST(DataRegionBaseTest, FirstAlignedFit) {
  struct Case {
    const char* name;
    Ranges allocations;
    uint32_t runtime_end;
    uint32_t required_size;
    uint32_t alignment;
    Ranges additional_reserved;
    uint32_t base;
  };
  const Case cases[] = {
      // 0x4C000 0x4C018                    0x50000
      // |header |^ 16 bytes here           |reserved ...
      {"right after the header", {}, 0x58000, 16, 4, {}, 0x4C018},
      {"aligned past the header", {}, 0x58000, 16, 4096, {}, 0x4D000},
      {"whole first gap", {}, 0x58000, 0x4000 - 0x18, 8, {}, 0x4C018},
      {"one byte more skips to the runtime end", {}, 0x58000, 0x4000 - 0x17, 8, {}, 0x58000},
      // 0x59000   0x59014            0x5A014
      // |^ 20 free|allocation        |
      {"into a 20-byte hole",
       {{0x4C008, 0x50000}, {0x59014, 0x5A014}},
       0x59000,
       16,
       4,
       {},
       0x59000},
      {"hole too small once partly reserved",
       {{0x4C008, 0x50000}, {0x59014, 0x5A014}},
       0x59000,
       16,
       4,
       {{0x59000, 0x59010}},
       0x5A014},
      // Everything but [0x80000, 0x88000) is taken: single regions may use it.
      {"the window above the code limit",
       {{0x4C000, 0x50000}, {0x58000, 0x80000}, {0x88000, 0xE8000}},
       0x58000,
       64,
       8,
       {},
       0x80000},
      {"reservations beyond the window are ignored",
       {{0x4C000, 0xE7000}, {0xF0000, 0xF8000}},
       0x58000,
       0x1000,
       0x1000,
       {},
       0xE7000},
      {"right up to the window end", {{0x4C000, 0xE7FF0}}, 0x58000, 16, 16, {}, 0xE7FF0},
      {"runtime end below the image start is an empty image",
       {{0x4C000, 0x50000}},
       0,
       8,
       8,
       {},
       0x58000},
      {"a large alignment skips to its first multiple", {}, 0x58000, 1, 0x40000, {}, 0x80000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<uint32_t> base = data_region_base_for_tile(
        c.allocations, 0, c.runtime_end, c.required_size, c.alignment, c.additional_reserved);
    ASSERT_TRUE(base.has_value()) << base.error().message;
    EXPECT_EQ(*base, c.base);
  }
}

TEST(DataRegionBaseTest, Failures) {
  struct Case {
    const char* name;
    Ranges allocations;
    uint32_t runtime_end;
    uint32_t required_size;
    uint32_t alignment;
    const char* message;
  };
  constexpr const char* BAD_REQUEST =
      "data region size must be nonzero and alignment must be a power of two";
  const Case cases[] = {
      {"size 0", {}, 0x58000, 0, 4, BAD_REQUEST},
      {"alignment 0", {}, 0x58000, 16, 0, BAD_REQUEST},
      {"alignment 12", {}, 0x58000, 16, 12, BAD_REQUEST},
      {"size 2^32 - 1", {}, 0x58000, 0xFFFFFFFF, 4, "data region address overflow"},
      // The sum is checked against each reserved range still ahead: past the
      // header the cursor is 0x4C018, and 0x4C018 + 0xFFFB3FE8 is 2^32.
      {"sum reaches 2^32 in front of the reserved window",
       {},
       0x58000,
       0xFFFB3FE8,
       4,
       "data region address overflow"},
      // One byte less fits 32 bits there; behind the last reserved range the
      // sum overflows again, and that only means the region does not fit.
      {"overflow behind the last reserved range is no fit",
       {},
       0x58000,
       0xFFFB3FE7,
       4,
       "no tile-memory interval can hold 4294655975 bytes of static data on tile 9: "
       "606184 free bytes, 589824-byte largest gap"},
      // 16360 bytes in [0x4C018, 0x50000) plus 589824 in [0x58000, 0xE8000).
      {"too large",
       {},
       0x58000,
       1048576,
       4,
       "no tile-memory interval can hold 1048576 bytes of static data on tile 9: "
       "606184 free bytes, 589824-byte largest gap"},
      // The runtime image leaves [0x4C018, 0x50000); a 4096-aligned 12288-byte
      // region needs [0x4D000, 0x50000), but the allocation takes a byte of it.
      {"bytes lost to alignment are not counted",
       {{0x4FFFF, 0x50000}},
       0xE8000,
       0x3000,
       0x1000,
       "no tile-memory interval can hold 12288 bytes of static data on tile 9: "
       "12287 free bytes, 12287-byte largest gap"},
      {"inverted allocation",
       {{0x60010, 0x60000}},
       0x58000,
       16,
       4,
       "reserved range [0x60010, 0x60000) ends before it starts"},
      // Past [0xE0000, 0xFFFFFFFF) the cursor would have to round past 2^32.
      {"cursor cannot be aligned",
       {{0xE0000, 0xFFFFFFFF}},
       0x58000,
       0x100000,
       4,
       "data placement cursor 0xffffffff cannot be aligned to 4 bytes below 2^32"},
      // With alignment 1 no rounding is needed, and nothing fits.
      {"same range without alignment",
       {{0xE0000, 0xFFFFFFFF}},
       0x58000,
       0x100000,
       1,
       "no tile-memory interval can hold 1048576 bytes of static data on tile 9: "
       "573416 free bytes, 557056-byte largest gap"},
      // No multiple of 2^31 lies inside the window.
      {"alignment beyond the window",
       {},
       0x58000,
       1,
       0x80000000,
       "no tile-memory interval can hold 1 bytes of static data on tile 9: "
       "0 free bytes, 0-byte largest gap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<uint32_t> base = data_region_base_for_tile(c.allocations, 9, c.runtime_end,
                                                            c.required_size, c.alignment, {});
    ASSERT_FALSE(base.has_value()) << *base;
    EXPECT_EQ(base.error().message, c.message);
  }
  EXPECT_EQ(
      data_region_base_for_tile({}, 0, 0x58000, 16, 4, {{{0x70000, 0x6FFFF}}}).error().message,
      "reserved range [0x70000, 0x6ffff) ends before it starts");
}

TEST(PackDataObjectsTest, InterleavingOpensTheWindowAboveTheCodeLimit) {
  // Gaps without interleaving:      [0x4C018, 0x50000) [0x58000, 0x80000) [0x88000, 0xE8000)
  // Gaps with interleaving allowed: [0x4C018, 0x50000) [0x58000,                  0xE8000)
  const Ranges objects = {{0, 196608}};
  const Result<PackedObjects> separate =
      pack_data_objects_for_tile({}, 0, 0x58000, objects, false, {});
  ASSERT_TRUE(separate.has_value()) << separate.error().message;
  EXPECT_EQ(separate->relocations, (Relocations{{0, 0x88000}}));

  const Result<PackedObjects> interleaved =
      pack_data_objects_for_tile({}, 0, 0x58000, objects, true, {});
  ASSERT_TRUE(interleaved.has_value()) << interleaved.error().message;
  EXPECT_EQ(interleaved->relocations, (Relocations{{0, 0x58000}}));
}

TEST(PackDataObjectsTest, ObjectsSplitOverTwoSmallGaps) {
  // 0x90000   0x900A0           0x90200   0x902A0
  // | 160 free |allocation      | 160 free |allocation ... 0xE8000
  const Ranges allocations = {{0x4C000, 0x90000}, {0x900A0, 0x90200}, {0x902A0, 0xE8000}};
  const Ranges objects = {{4096, 4224}, {8192, 8320}};
  const Result<PackedObjects> packed =
      pack_data_objects_for_tile(allocations, 0, 0x58000, objects, false, {});
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  EXPECT_EQ(packed->relocations, (Relocations{{4096, 0x90000}, {8192, 0x90200}}));
  EXPECT_EQ(packed->placed, (Ranges{{0x90000, 0x90080}, {0x90200, 0x90280}}));
}

TEST(PackDataObjectsTest, GapsAreByteExactWithEightByteStarts) {
  // Only [0x60003, 0x60020) and [0x60030, 0x60048) are free (nothing is
  // widened); the first gap starts at 0x60008 after rounding.
  //   0x60003 0x60008      0x60020   0x60030      0x60040  0x60048
  //   |lost   |24-byte obj |alloc    |16-byte obj |1 byte  |
  const Ranges allocations = {{0x4C000, 0x60003}, {0x60020, 0x60030}, {0x60048, 0xE8000}};
  const Ranges objects = {{0, 24}, {100, 116}, {200, 201}};
  const Result<PackedObjects> packed =
      pack_data_objects_for_tile(allocations, 0, 0x58000, objects, true, {});
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  EXPECT_EQ(packed->relocations, (Relocations{{0, 0x60008}, {100, 0x60030}, {200, 0x60040}}));

  // A second byte finds [0x60041, 0x60048): 7 bytes, none of them 8-aligned.
  const Ranges too_many = {{0, 24}, {100, 116}, {200, 201}, {300, 301}};
  EXPECT_EQ(pack_data_objects_for_tile(allocations, 4, 0x58000, too_many, true, {}).error().message,
            "no tile-memory gap can hold a 1-byte static data object on tile 4: "
            "7 free bytes, 7-byte largest gap");
}

TEST(PackDataObjectsTest, Failures) {
  struct Case {
    const char* name;
    Ranges allocations;
    Ranges additional_reserved;
    const char* message;
  };
  const Case cases[] = {
      {"inverted additional reservation",
       {},
       {{0x60000, 0x5FFFF}},
       "reserved range [0x60000, 0x5ffff) ends before it starts"},
      {"cursor cannot be aligned",
       {{0xE0000, 0xFFFFFFFD}},
       {},
       "data placement cursor 0xfffffffd cannot be aligned to 8 bytes below 2^32"},
      {"object larger than every gap",
       {{0x4C000, 0xE0000}},
       {},
       "no tile-memory gap can hold a 65536-byte static data object on tile 12: "
       "32768 free bytes, 32768-byte largest gap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<PackedObjects> packed = pack_data_objects_for_tile(
        c.allocations, 12, 0x58000, {{{0, 0x10000}}}, true, c.additional_reserved);
    ASSERT_FALSE(packed.has_value());
    EXPECT_EQ(packed.error().message, c.message);
  }
  // A reservation ending on the last 8-byte boundary still leaves a cursor
  // that rounds; nothing is free past it.
  EXPECT_EQ(
      pack_data_objects_for_tile({{{0xE0000, 0xFFFFFFF8}}}, 12, 0x58000, {{{0, 0x10000}}}, true, {})
          .value()
          .relocations,
      (Relocations{{0, 0x58000}}));
}

// Random tiles: packed data lies in the window, outside every reserved range,
// and objects never share bytes.
TEST(PackDataObjectsTest, RandomTilesKeepObjectsApartAndAwayFromReservations) {
#ifdef KELM_SANITIZED
  constexpr int ROUNDS = 100;
#else
  constexpr int ROUNDS = 1000;
#endif
  std::mt19937 random(7);
  auto below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
  };
  int placed_rounds = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const bool allow_interleaved = below(2) == 1;
    const uint32_t runtime_end = 0x58000 + below(0x30000);
    Ranges reserved = {{0x4C000, 0x4C018}, {0x50000, 0x58000}, {0x58000, runtime_end}};
    if (!allow_interleaved) reserved.push_back({0x80000, 0x88000});
    Ranges allocations;
    for (uint32_t i = below(40); i > 0; --i) {
      const uint32_t start = 0x4C000 + below(0x9C000);
      allocations.push_back({start, start + below(0x8000)});
      reserved.push_back(allocations.back());
    }
    Ranges objects;
    for (uint32_t i = below(12); i > 0; --i) {
      const uint32_t start = i * 0x100000;
      objects.push_back({start, start + below(0x4000)});
    }
    const Result<PackedObjects> packed =
        pack_data_objects_for_tile(allocations, 0, runtime_end, objects, allow_interleaved, {});
    if (!packed) {
      ASSERT_TRUE(packed.error().message.starts_with("no tile-memory gap can hold a "));
      continue;
    }
    ++placed_rounds;
    Ranges spans;
    for (const AddressRange& object : objects) {
      const uint32_t address = packed->relocations.at(object.start);
      const AddressRange span{address, address + (object.end - object.start)};
      ASSERT_EQ(address % 8, 0u);
      EXPECT_GE(span.start, 0x4C018u);
      EXPECT_LE(span.end, 0xE8000u);
      for (const AddressRange& r : reserved) {
        EXPECT_FALSE(ranges_overlap(span.start, span.end, r.start, r.end)) << span << " vs " << r;
      }
      for (const AddressRange& other : spans) {
        EXPECT_FALSE(ranges_overlap(span.start, span.end, other.start, other.end));
      }
      spans.push_back(span);
    }
  }
  EXPECT_GT(placed_rounds, ROUNDS / 4);
}

}  // namespace
}  // namespace kelm_runtime
