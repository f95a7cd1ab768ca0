#include "kelm/runtime/placement/gap_packer.h"

#include <fmt/format.h>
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

TEST(PackObjectsInGapsTest, OverlappingGapsChangeNothingWhileNoByteWouldBeTakenTwice) {
  const PackCase cases[] = {
      //  0x100         0x180 0x1A0     0x200
      //  [ gap 0                        )
      //                [gap 1)
      // The 32-byte object fits gap 1 exactly; the 16-byte one then goes to
      // the front of gap 0, which holds the first object's bytes further up.
      {"a gap inside another",
       {object(0, 32), object(100, 16)},
       {{0x100, 0x200}, {0x180, 0x1A0}},
       {{0, 0x180}, {100, 0x100}},
       {{0x100, 0x110}, {0x180, 0x1A0}}},
      // Gap 0 holds the first object's bytes from 0x140 on, yet keeps its
      // whole length while the next object chooses, which goes to the exact
      // fit at 0x800 (cut first, gap 0 would have offered an earlier exact
      // fit at 0x100). The third then takes gap 0's front.
      {"a gap holding placed bytes keeps its length for the choice",
       {object(0, 0x40), object(100, 0x40), object(200, 0x40)},
       {{0x100, 0x1C0}, {0x140, 0x180}, {0x800, 0x840}},
       {{0, 0x140}, {100, 0x800}, {200, 0x100}},
       {{0x100, 0x180}, {0x800, 0x840}}},
      {"an object over the back of another gap",
       {object(0, 0x100), object(100, 0x80)},
       {{0x100, 0x200}, {0x80, 0x180}},
       {{0, 0x100}, {100, 0x80}},
       {{0x80, 0x200}}},
  };
  expect_packed(cases);

  //  0x1000           0x10F8 0x1100          0x1200     0x3000 0x3010
  //  [ gap 0 (256)           )                          [ gap 2 )
  //                   [ gap 1 (264)                  )
  // The 264-byte object fills gap 1, 8 of its bytes inside gap 0; the
  // 260-byte one then fits nowhere. Gap 0 is counted whole: it was never the
  // choice, so it was never cut.
  EXPECT_EQ(
      pack_objects_in_gaps(5, {{object(0, 264), object(300, 260)}},
                           {{0x1000, 0x1100}, {0x10F8, 0x1200}, {0x3000, 0x3010}}, "static data")
          .error()
          .message,
      "no tile-memory gap can hold a 260-byte static data object on tile 5: "
      "272 free bytes, 256-byte largest gap");
}

TEST(PackObjectsInGapsTest, OverlappingGapsNeverGiveOneByteToTwoObjects) {
  const PackCase cases[] = {
      // The second object's best fit is the copy, on the first one's bytes:
      // the copy has no untaken part left, so the object goes elsewhere.
      {"a gap listed twice",
       {object(0, 0x80), object(100, 0x80)},
       {{0x100, 0x180}, {0x100, 0x180}, {0x400, 0x480}},
       {{0, 0x100}, {100, 0x400}},
       {{0x100, 0x180}, {0x400, 0x480}}},
      //  0x100     0x200   0x280          0x400
      //  [ gap 0                           )
      //            [ gap 1 )
      // The first object fits gap 1 exactly, the next two fill gap 0 up to
      // 0x200. The last would go to 0x200, on the first one's bytes: gap 0
      // gives way to [0x280, 0x400).
      {"a gap nested in another",
       {object(0, 0x80), object(100, 0x80), object(200, 0x80), object(300, 0x80)},
       {{0x100, 0x400}, {0x200, 0x280}},
       {{0, 0x200}, {100, 0x100}, {200, 0x180}, {300, 0x280}},
       {{0x100, 0x300}}},
      //  0x100     0x180     0x200     0x280     0x300
      //  [ gap 0             )
      //            [ gap 1             )
      //                      [ gap 2             )
      // The first two fill gap 0. The third would land on the second in
      // gap 1, which gives way to [0x200, 0x280) and takes it exactly; the
      // fourth would land on the third in gap 2, cut to [0x280, 0x300).
      {"a chain of three",
       {object(0, 0x80), object(100, 0x80), object(200, 0x80), object(300, 0x80)},
       {{0x100, 0x200}, {0x180, 0x280}, {0x200, 0x300}},
       {{0, 0x100}, {100, 0x180}, {200, 0x200}, {300, 0x280}},
       {{0x100, 0x300}}},
      //  0x100     0x140     0x180     0x1C0     0x200
      //  [ gap 0   )         [ gap 1   )
      //  [ gap 2                                 )
      // The first two objects fill gaps 0 and 1; the third would land on the
      // first in gap 2, which gives way to two parts of equal slack, the
      // lower one first.
      {"the lower part of a cut gap comes first",
       {object(0, 0x40), object(100, 0x40), object(200, 0x40)},
       {{0x100, 0x140}, {0x180, 0x1C0}, {0x100, 0x200}},
       {{0, 0x100}, {100, 0x180}, {200, 0x140}},
       {{0x100, 0x1C0}}},
  };
  expect_packed(cases);

  // The copy loses everything to the first object; the figures count the
  // gaps as they then stand, the first one emptied from the front.
  EXPECT_EQ(pack_objects_in_gaps(2, {{object(0, 0x80), object(100, 0x80)}},
                                 {{0x100, 0x180}, {0x100, 0x180}}, "static data")
                .error()
                .message,
            "no tile-memory gap can hold a 128-byte static data object on tile 2: "
            "0 free bytes, 0-byte largest gap");
}

// The literal packer: each object at its best fit among the gaps shortened
// from the front, whether or not that lands on bytes already placed.
struct LiteralPacking {
  Result<PackedObjects> result;
  bool gives_a_byte_twice = false;
};

LiteralPacking pack_literally(const Ranges& objects, Ranges gaps) {
  std::vector<size_t> order(objects.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto size_of = [](const AddressRange& o) { return o.end > o.start ? o.end - o.start : 0; };
  std::sort(order.begin(), order.end(), [&](size_t l, size_t r) {
    const uint32_t left = size_of(objects[l]);
    const uint32_t right = size_of(objects[r]);
    return left != right ? left > right : l < r;
  });
  LiteralPacking literal{PackedObjects{}};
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
    if (!best) {
      uint32_t free = 0;
      uint32_t largest = 0;
      for (const AddressRange& gap : gaps) {
        free += gap.end - gap.start;
        largest = std::max(largest, gap.end - gap.start);
      }
      literal.result = fail(fmt::format(
          "no tile-memory gap can hold a {}-byte static data object on tile 0: {} free bytes, "
          "{}-byte largest gap",
          size, free, largest));
      return literal;
    }
    const uint32_t address = align_up(gaps[*best].start, 8);
    gaps[*best].start = address + size;
    for (const AddressRange& other : placed) {
      literal.gives_a_byte_twice = literal.gives_a_byte_twice ||
                                   ranges_overlap(address, address + size, other.start, other.end);
    }
    literal.result->relocations.insert_or_assign(objects[index].start, address);
    placed.push_back({address, address + size});
  }
  std::sort(placed.begin(), placed.end());
  for (const AddressRange& range : placed) {
    Ranges& merged = literal.result->placed;
    if (!merged.empty() && range.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  return literal;
}

// Random gaps, disjoint or overlapping: wherever the literal packer gives no
// byte to two objects, the packing (or the failure, figures and all) is
// exactly its; elsewhere no byte goes to two objects, nor one outside the
// gaps.
TEST(PackObjectsInGapsTest, RandomGapsMatchTheLiteralPackerWhereverItIsSound) {
#ifdef KELM_SANITIZED
  constexpr int ROUNDS = 300;
#else
  constexpr int ROUNDS = 3000;
#endif
  std::mt19937 random(20261212);
  auto below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
  };
  int overlapping_sound_rounds = 0;
  int unsound_rounds = 0;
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
    const LiteralPacking literal = pack_literally(objects, gaps);
    if (!literal.gives_a_byte_twice) {
      if (!disjoint) ++overlapping_sound_rounds;
      ASSERT_EQ(packed.has_value(), literal.result.has_value())
          << (packed ? literal.result.error().message : packed.error().message);
      if (packed) {
        EXPECT_EQ(packed->relocations, literal.result->relocations);
        EXPECT_EQ(packed->placed, literal.result->placed);
      } else {
        EXPECT_EQ(packed.error().message, literal.result.error().message);
      }
      continue;
    }
    ASSERT_FALSE(disjoint) << "disjoint gaps cannot give a byte twice";
    ++unsound_rounds;
    if (!packed) continue;
    Ranges spans;
    for (const AddressRange& o : objects) {
      const uint32_t address = packed->relocations.at(o.start);
      const AddressRange span{address, address + (o.end - o.start)};
      EXPECT_TRUE(std::ranges::any_of(gaps, [&](const AddressRange& g) {
        return g.start <= span.start && span.end <= g.end;
      })) << span;
      for (const AddressRange& other : spans) {
        EXPECT_FALSE(ranges_overlap(span.start, span.end, other.start, other.end))
            << span << " and " << other;
      }
      spans.push_back(span);
    }
  }
  EXPECT_GT(overlapping_sound_rounds, ROUNDS / 8);
  EXPECT_GT(unsound_rounds, ROUNDS / 8);
}

}  // namespace
}  // namespace kelm_runtime
