#include "kelm/runtime/placement/gap_packer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "kelm/runtime/placement/address.h"

namespace kelm_runtime {
namespace {

using Relocations = std::map<uint32_t, uint32_t>;
using Ranges = std::vector<AddressRange>;

// An object of `size` bytes identified by `start` in the caller's numbering.
AddressRange object(uint32_t start, uint32_t size) { return {start, start + size}; }

// A packing that succeeds: the objects and gaps given, and where they go.
struct PackCase {
  const char* name;
  Ranges objects;
  Ranges gaps;
  Relocations relocations;
  Ranges placed;
};

void expect_packed(std::span<const PackCase> cases) {
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<PackedObjects> packed = pack_objects_in_gaps(0, c.objects, c.gaps, "static data");
    ASSERT_TRUE(packed.has_value()) << packed.error().message;
    EXPECT_EQ(packed->relocations, c.relocations);
    EXPECT_EQ(packed->placed, c.placed);
  }
}

TEST(PackObjectsInGapsTest, ChoosesTheGap) {
  const PackCase cases[] = {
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
  expect_packed(cases);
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

TEST(PackObjectsInGapsTest, OverlappingGapsNeverGiveOneByteToTwoObjects) {
  const PackCase cases[] = {
      // Two copies of one gap: the first object takes the first copy, and the
      // second copy loses the same bytes, so the second object goes elsewhere.
      {"a gap listed twice",
       {object(0, 0x80), object(100, 0x80)},
       {{0x100, 0x180}, {0x100, 0x180}, {0x400, 0x480}},
       {{0, 0x100}, {100, 0x400}},
       {{0x100, 0x180}, {0x400, 0x480}}},
      //  0x100     0x200   0x280          0x400
      //  [ gap 0                           )
      //            [ gap 1 )
      // The first object fits gap 1 exactly; gap 0 splits around it into
      // [0x100, 0x200) and [0x280, 0x400). The next two fill the lower part;
      // the last goes to 0x280, where gap 0 alone would have put it at 0x200,
      // on the bytes of the first.
      {"a gap split by an object inside it",
       {object(0, 0x80), object(100, 0x80), object(200, 0x80), object(300, 0x80)},
       {{0x100, 0x400}, {0x200, 0x280}},
       {{0, 0x200}, {100, 0x100}, {200, 0x180}, {300, 0x280}},
       {{0x100, 0x300}}},
      // Both parts of a split gap keep its place: on a tie of slack the lower
      // part wins against a later gap of the same size.
      {"split parts keep the place of their gap",
       {object(0, 0x40), object(100, 0x40), object(200, 0x40)},
       {{0x100, 0x1C0}, {0x140, 0x180}, {0x800, 0x840}},
       {{0, 0x140}, {100, 0x100}, {200, 0x180}},
       {{0x100, 0x1C0}}},
      // The object takes the back of the other gap: it shrinks to its front.
      {"an object over the back of another gap",
       {object(0, 0x100), object(100, 0x80)},
       {{0x100, 0x200}, {0x80, 0x180}},
       {{0, 0x100}, {100, 0x80}},
       {{0x80, 0x200}}},
  };
  expect_packed(cases);

  // Without the mend both objects of this input would land at 0x100. Here
  // the second finds no byte left, and the figures count the gaps as they
  // stand: the first gap starts at its end, the copy lost everything.
  EXPECT_EQ(pack_objects_in_gaps(2, {{object(0, 0x80), object(100, 0x80)}},
                                 {{0x100, 0x180}, {0x100, 0x180}}, "static data")
                .error()
                .message,
            "no tile-memory gap can hold a 128-byte static data object on tile 2: "
            "0 free bytes, 0-byte largest gap");
}

// The literal packer, without taking placed bytes out of other gaps: the
// reference for gaps that do not overlap.
std::optional<PackedObjects> pack_literally(const Ranges& objects, Ranges gaps) {
  std::vector<size_t> order(objects.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto size_of = [](const AddressRange& o) { return o.end > o.start ? o.end - o.start : 0; };
  std::sort(order.begin(), order.end(), [&](size_t l, size_t r) {
    const uint32_t left = size_of(objects[l]);
    const uint32_t right = size_of(objects[r]);
    return left != right ? left > right : l < r;
  });
  PackedObjects packed;
  Ranges placed;
  for (const size_t index : order) {
    const uint32_t size = size_of(objects[index]);
    std::optional<size_t> best;
    uint64_t best_slack = 0;
    for (size_t g = 0; g < gaps.size(); ++g) {
      const uint64_t address = align_up(gaps[g].start, 8);
      if (address + size > gaps[g].end) continue;
      const uint64_t slack = gaps[g].end - (address + size);
      if (!best || slack < best_slack) {
        best = g;
        best_slack = slack;
      }
    }
    if (!best) return std::nullopt;
    const uint32_t address = align_up(gaps[*best].start, 8);
    gaps[*best].start = address + size;
    packed.relocations.insert_or_assign(objects[index].start, address);
    placed.push_back({address, address + size});
  }
  std::sort(placed.begin(), placed.end());
  for (const AddressRange& range : placed) {
    if (!packed.placed.empty() && range.start <= packed.placed.back().end) {
      packed.placed.back().end = std::max(packed.placed.back().end, range.end);
    } else {
      packed.placed.push_back(range);
    }
  }
  return packed;
}

// Random gaps: disjoint ones pack exactly as the literal packer does, and
// overlapping ones never give a byte to two objects or one outside the gaps.
TEST(PackObjectsInGapsTest, RandomGapsMatchTheLiteralPackerOrKeepObjectsApart) {
#ifdef KELM_SANITIZED
  constexpr int ROUNDS = 300;
#else
  constexpr int ROUNDS = 3000;
#endif
  std::mt19937 random(20261212);
  auto below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
  };
  int disjoint_rounds = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const bool disjoint = round % 2 == 0;
    Ranges gaps;
    uint32_t cursor = 0x1000;
    for (uint32_t i = 1 + below(6); i > 0; --i) {
      if (disjoint) {
        cursor += below(0x40);
        const uint32_t end = cursor + below(0x200);
        gaps.push_back({cursor, end});
        cursor = end;
      } else {
        const uint32_t start = 0x1000 + below(0x400);
        gaps.push_back({start, start + below(0x300)});
      }
    }
    if (disjoint) std::shuffle(gaps.begin(), gaps.end(), random);
    Ranges objects;
    for (uint32_t i = below(8); i > 0; --i) objects.push_back(object(i * 0x1000, below(0x100)));

    const Result<PackedObjects> packed = pack_objects_in_gaps(0, objects, gaps, "static data");
    if (disjoint) {
      const std::optional<PackedObjects> literal = pack_literally(objects, gaps);
      ASSERT_EQ(packed.has_value(), literal.has_value());
      if (literal) {
        ++disjoint_rounds;
        EXPECT_EQ(*packed, *literal);
      }
      continue;
    }
    if (!packed) continue;
    Ranges spans;
    for (const AddressRange& o : objects) {
      const uint32_t address = packed->relocations.at(o.start);
      const AddressRange span{address, address + (o.end - o.start)};
      EXPECT_TRUE(std::ranges::any_of(
          gaps, [&](const AddressRange& g) { return g.start <= span.start && span.end <= g.end; }))
          << span;
      for (const AddressRange& other : spans) {
        EXPECT_FALSE(ranges_overlap(span.start, span.end, other.start, other.end))
            << span << " and " << other;
      }
      spans.push_back(span);
    }
  }
  EXPECT_GT(disjoint_rounds, ROUNDS / 8);
}

}  // namespace
}  // namespace kelm_runtime
