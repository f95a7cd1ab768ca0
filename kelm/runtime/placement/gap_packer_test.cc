#include "kelm/runtime/placement/gap_packer.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace kelm_runtime {
namespace {

using Relocations = std::map<uint32_t, uint32_t>;
using Ranges = std::vector<AddressRange>;

// An object of `size` bytes identified by `start` in the caller's numbering.
AddressRange object(uint32_t start, uint32_t size) { return {start, start + size}; }

TEST(PackObjectsInGapsTest, ChoosesTheGap) {
  struct Case {
    const char* name;
    Ranges objects;
    Ranges gaps;
    Relocations relocations;
    Ranges placed;
  };
  const Case cases[] = {
      // 0x100      0x200   0x300 0x340
      // [ 256 free )       [ 64  )      <- a 64-byte object fits the later gap exactly
      {"tightest gap wins even when later",
       {object(0, 64)},
       {{0x100, 0x200}, {0x300, 0x340}},
       {{0, 0x300}},
       {{0x300, 0x340}}},
      {"equal slack goes to the earlier gap",
       {object(0, 64)},
       {{0x100, 0x140}, {0x300, 0x340}},
       {{0, 0x100}},
       {{0x100, 0x140}}},
      // 0x1004 is rounded up to 0x1008; the 4 bytes skipped are lost. The gap
      // then starts at 0x1010, where the empty object still fits.
      {"gap start rounded up to 8",
       {object(0, 8), object(100, 0)},
       {{0x1004, 0x1010}},
       {{0, 0x1008}, {100, 0x1010}},
       {{0x1008, 0x1010}}},
      // The gap is [0x1004, 0x1010): 12 bytes, but only 8 after rounding.
      {"alignment loss can make a gap too small",
       {object(0, 12)},
       {{0x1004, 0x1010}, {0x2000, 0x3000}},
       {{0, 0x2000}},
       {{0x2000, 0x200C}}},
      // The 64-byte object goes first and fills the 64-byte gap exactly; the
      // 32-byte one, though listed first, then gets the 96-byte gap.
      {"largest object first",
       {object(0, 32), object(100, 64)},
       {{0x40, 0x80}, {0x100, 0x160}},
       {{0, 0x100}, {100, 0x40}},
       {{0x40, 0x80}, {0x100, 0x120}}},
      // The gap shrinks from the front, so consecutive objects touch and merge.
      {"objects in one gap merge into one placed range",
       {object(0, 16), object(16, 16), object(32, 8)},
       {{0x800, 0x900}},
       {{0, 0x800}, {16, 0x810}, {32, 0x820}},
       {{0x800, 0x828}}},
      // Size 0 for end below start: placed at the aligned gap start, empty.
      {"inverted object has size 0",
       {{0x40, 0x10}},
       {{0x201, 0x300}},
       {{0x40, 0x208}},
       {{0x208, 0x208}}},
      {"no objects", {}, {{0x100, 0x200}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<PackedObjects> packed = pack_objects_in_gaps(0, c.objects, c.gaps, "static data");
    ASSERT_TRUE(packed.has_value()) << packed.error().message;
    EXPECT_EQ(packed->relocations, c.relocations);
    EXPECT_EQ(packed->placed, c.placed);
  }
}

TEST(PackObjectsInGapsTest, EqualSizedObjectsKeepInputOrder) {
  const Ranges objects = {object(300, 8), object(100, 8), object(200, 8)};
  const Result<PackedObjects> packed =
      pack_objects_in_gaps(0, objects, {{0x10, 0x100}}, "static data");
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->relocations, (Relocations{{300, 0x10}, {100, 0x18}, {200, 0x20}}));
}

TEST(PackObjectsInGapsTest, LaterObjectWithTheSameStartReplacesTheRelocation) {
  const Ranges objects = {object(0, 16), object(0, 8)};
  const Result<PackedObjects> packed =
      pack_objects_in_gaps(0, objects, {{0x100, 0x200}}, "static data");
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->relocations, (Relocations{{0, 0x110}}));
  EXPECT_EQ(packed->placed, (Ranges{{0x100, 0x118}}));
}

TEST(PackObjectsInGapsTest, ObjectThatFitsNowhere) {
  EXPECT_EQ(pack_objects_in_gaps(3, {{object(0, 4096)}}, {{0x58000, 0x58100}}, "static executable")
                .error()
                .message,
            "no tile-memory gap can hold a 4096-byte static executable object on tile 3: "
            "256 free bytes, 256-byte largest gap");
  EXPECT_EQ(pack_objects_in_gaps(65535, {{object(0, 1)}}, {}, "static data").error().message,
            "no tile-memory gap can hold a 1-byte static data object on tile 65535: "
            "0 free bytes, 0-byte largest gap");
}

TEST(PackObjectsInGapsTest, FailureFiguresDescribeTheGapsAsShortened) {
  // [0x100, 0x180) and [0x200, 0x240): the 128-byte object fills the first gap,
  // the 64-byte one the second, and the last object finds 0 bytes anywhere.
  const Ranges objects = {object(0, 128), object(200, 64), object(400, 8)};
  const Result<PackedObjects> packed =
      pack_objects_in_gaps(1, objects, {{0x100, 0x180}, {0x200, 0x244}}, "static data");
  EXPECT_EQ(packed.error().message,
            "no tile-memory gap can hold a 8-byte static data object on tile 1: "
            "4 free bytes, 4-byte largest gap");
}

TEST(PackObjectsInGapsTest, FreeTotalSaturatesInsteadOfWrapping) {
  const Ranges gaps = {{0, 0xFFFFFFF0}, {0, 0xFFFFFFF0}};
  EXPECT_EQ(pack_objects_in_gaps(0, {{object(0, 0xFFFFFFF8)}}, gaps, "static data").error().message,
            "no tile-memory gap can hold a 4294967288-byte static data object on tile 0: "
            "4294967295 free bytes, 4294967280-byte largest gap");
}

TEST(PackObjectsInGapsTest, RejectsGapsItCannotUse) {
  struct Case {
    AddressRange gap;
    const char* message;
  };
  const Case cases[] = {
      {{0x200, 0x100}, "tile-memory gap [0x200, 0x100) ends before it starts"},
      {{0xFFFFFFF9, 0xFFFFFFFF},
       "tile-memory gap [0xfffffff9, 0xffffffff) has no 8-byte aligned start below 2^32"},
      {{0xFFFFFFFC, 0xFFFFFFFC},
       "tile-memory gap [0xfffffffc, 0xfffffffc) has no 8-byte aligned start below 2^32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The bad gap comes second, after one that would hold the object.
    const Result<PackedObjects> packed =
        pack_objects_in_gaps(0, {{object(0, 8)}}, {{0x100, 0x200}, c.gap}, "static data");
    ASSERT_FALSE(packed.has_value());
    EXPECT_EQ(packed.error().message, c.message);
  }
}

TEST(PackObjectsInGapsTest, GapShortenedToTheTopOfTheAddressSpaceHoldsNothingMore) {
  // [0xFFFFFFF0, 0xFFFFFFFF): 12 bytes leave the start at 0xFFFFFFFC, which has
  // no aligned successor; a following 0-byte object must go elsewhere, not wrap to 0.
  const Ranges objects = {object(0, 12), object(100, 0)};
  const Result<PackedObjects> packed =
      pack_objects_in_gaps(0, objects, {{0xFFFFFFF0, 0xFFFFFFFF}, {0x100, 0x108}}, "static data");
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  EXPECT_EQ(packed->relocations, (Relocations{{0, 0xFFFFFFF0}, {100, 0x100}}));

  const Result<PackedObjects> nowhere =
      pack_objects_in_gaps(0, objects, {{0xFFFFFFF0, 0xFFFFFFFF}}, "static data");
  EXPECT_EQ(nowhere.error().message,
            "no tile-memory gap can hold a 0-byte static data object on tile 0: "
            "3 free bytes, 3-byte largest gap");
}

TEST(PackObjectsInGapsTest, ObjectReachingTheLastAddressIsPlacedWithoutOverflow) {
  const Result<PackedObjects> packed =
      pack_objects_in_gaps(0, {{object(0, 0x10)}}, {{0xFFFFFFE8, 0xFFFFFFFF}}, "static data");
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->placed, (Ranges{{0xFFFFFFE8, 0xFFFFFFF8}}));
  EXPECT_FALSE(
      pack_objects_in_gaps(0, {{object(0, 0x18)}}, {{0xFFFFFFE8, 0xFFFFFFFF}}, "static data")
          .has_value());
}

}  // namespace
}  // namespace kelm_runtime
