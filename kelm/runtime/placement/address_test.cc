/*
 * Tests the tile-memory address helpers with tables. align_up and checked_align_up agree wherever
 * rounding fits in 32 bits and diverge when it would reach 2^32. A zero alignment leaves values
 * alone. Overlap is strict on both sides. allocation_range fails exactly when address plus size
 * overflows.
 */
#include "kelm/runtime/placement/address.h"

#include <gtest/gtest.h>

#include <optional>

namespace kelm_runtime {
namespace {

TEST(AlignTest, RoundsToTheAlignment) {
  struct Case {
    uint32_t value;
    uint32_t alignment;
    uint32_t up;
    uint32_t down;
  };
  // Each row traces the mask arithmetic. For example, 16385 with 0x4000: adding 0x3FFF gives
  // 0x8000 once the low 14 bits are cleared, while clearing them from 16385 directly gives 0x4000.
  const Case cases[] = {
      {0x5A000, 0x4000, 0x5C000, 0x58000},
      {16385, 0x4000, 0x8000, 0x4000},
      {0x4C018, 0x4000, 0x50000, 0x4C000},
      {0x4C000, 4, 0x4C000, 0x4C000},
      {0x60080, 0x4000, 0x64000, 0x60000},
      {0x60000, 0x4000, 0x60000, 0x60000},
      {0, 8, 0, 0},
      {0xFFFFFFF8, 8, 0xFFFFFFF8, 0xFFFFFFF8},  // the highest value that still rounds up
      {7, 1, 7, 7},
      // Other alignments get the mask arithmetic unchanged: 12 - 1 = 0b1011.
      {5, 12, 16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.value << " to " << c.alignment);
    EXPECT_EQ(align_up(c.value, c.alignment), c.up);
    // Because checked_align_up is compared against the same expected value, every row here must
    // round without reaching 2^32.
    EXPECT_EQ(checked_align_up(c.value, c.alignment), c.up);
    EXPECT_EQ(align_down(c.value, c.alignment), c.down);
  }
}

TEST(AlignTest, ZeroAlignmentLeavesTheValueAlone) {
  // 0xFFFFFFFF shows why the early return matters: without it, alignment 0 would give an all-ones
  // mask, and the result would be cleared to 0.
  for (uint32_t value : {0u, 0x60081u, 0xFFFFFFFFu}) {
    EXPECT_EQ(align_up(value, 0), value);
    EXPECT_EQ(checked_align_up(value, 0), value);
    EXPECT_EQ(align_down(value, 0), value);
  }
}

TEST(AlignTest, RoundingPastTwoToTheThirtyTwoWrapsOrIsRefused) {
  struct Case {
    uint32_t value;
    uint32_t alignment;
  };
  // Each value rounds to 2^32 or beyond. For example, 0xFFFFFFF9 + 7 is 2^32, whose low 32 bits
  // are 0, so align_up returns 0 while the checked form refuses.
  const Case cases[] = {
      {0xFFFFFFF9, 8}, {0xFFFFFFFF, 2}, {0xFFFFC001, 0x4000}, {0x80000001, 0x80000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.value << " to " << c.alignment);
    EXPECT_EQ(align_up(c.value, c.alignment), 0u);
    EXPECT_EQ(checked_align_up(c.value, c.alignment), std::nullopt);
  }
}

TEST(RangesOverlapTest, StrictOnBothSides) {
  struct Case {
    AddressRange left;
    AddressRange right;
    bool overlap;
  };
  const Case cases[] = {
      {{0x58000, 0x5C000}, {0x5C000, 0x60000}, false},  // touching
      {{0, 16}, {8, 24}, true},
      {{0, 16}, {4, 8}, true},     // containment
      {{7, 7}, {5, 10}, true},     // empty range strictly inside
      {{5, 5}, {5, 10}, false},    // empty range at the start
      {{10, 10}, {5, 10}, false},  // empty range at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left << " vs " << c.right);
    EXPECT_EQ(ranges_overlap(c.left.start, c.left.end, c.right.start, c.right.end), c.overlap);
    // Overlap must be symmetric, so each row is checked with its arguments in both orders.
    EXPECT_EQ(ranges_overlap(c.right.start, c.right.end, c.left.start, c.left.end), c.overlap);
  }
}

TEST(AllocationRangeTest, EndIsCheckedAgainstThirtyTwoBits) {
  struct Case {
    uint32_t address;
    uint32_t size;
    std::optional<AddressRange> range;
  };
  // 0xFFFFFFF0 + 15 ends at 0xFFFFFFFF, the last representable end. One more byte of size would
  // put the end at 2^32, and the call fails.
  const Case cases[] = {
      {0x60000, 4, AddressRange{0x60000, 0x60004}},
      {0x60080, 0, AddressRange{0x60080, 0x60080}},
      {0xFFFFFFF0, 15, AddressRange{0xFFFFFFF0, 0xFFFFFFFF}},
      {0xFFFFFFF0, 16, std::nullopt},
      {0xFFFFFFF0, 0xFFFFFFFF, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address << " + " << c.size);
    // allocation_range reads only address and size, so those are the only fields each row sets.
    kelm_compiler::Allocation allocation;
    allocation.address = c.address;
    allocation.size = c.size;
    const Result<AddressRange> range = allocation_range(allocation);
    // Rows without an expected range must fail with the overflow message rather than produce a
    // wrapped end.
    if (c.range) {
      EXPECT_EQ(range, *c.range);
    } else {
      ASSERT_FALSE(range.has_value());
      EXPECT_EQ(range.error().message, "allocation address overflow");
    }
  }
}

}  // namespace
}  // namespace kelm_runtime
