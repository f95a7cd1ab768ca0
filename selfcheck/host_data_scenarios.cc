/*
 * Checks the host-side f143 conversions of single values and buffers: how negative underflow,
 * halfway ties, infinities and NaN encode, and which block scale f143_scale picks. Each check is a
 * plain function listed in SCENARIOS, which host_data_scenarios hands to the self-check runner to
 * register.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kelm/runtime/blocked_data/f143.h"
#include "selfcheck/scenario.h"

namespace kelm_selfcheck {
namespace {

using namespace kelm_runtime::blocked_data;

// An underflowing negative value has no sign to keep: it must not become the
// NaN code 0x80, in the single-value and the buffer form alike.
void NegativeUnderflowEncodesAsZeroNotNan() {
  EXPECT_EQ(f143_from_f32(-0.0001f, 0), 0x00);
  EXPECT_EQ(f143_from_f32(-0.0f, 0), 0x00);
  EXPECT_EQ(f143_from_f32(-0x1p-11f, 0), 0x00);
  const std::vector<float> values(17, -0.0001f);
  // Every code starts as 0xAA, so the comparison below proves f143_encode wrote all 17 slots
  // instead of leaving any untouched.
  std::vector<uint8_t> codes(values.size(), 0xAA);
  ASSERT_TRUE(f143_encode(values, 0, codes).has_value());
  EXPECT_EQ(codes, std::vector<uint8_t>(values.size(), 0x00));
}

void TiesRoundToTheEvenCode() {
  struct Case {
    float value;
    uint8_t code;
  };
  // Each value lies halfway between two codes and must take the even neighbour, so 7.25 goes to
  // 0x56 while 7.75 and 8.5 both go to 0x58.
  const Case cases[] = {{7.25f, 0x56},  {7.75f, 0x58},    {8.5f, 0x58},           {9.5f, 0x5A},
                        {232.0f, 0x7E}, {0x1p-11f, 0x00}, {7.5f * 0x1p-10f, 0x08}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(f143_from_f32(c.value, 0), c.code);
  }
}

void InfinitiesSaturateAndNanDecodesToTheQuietNan() {
  constexpr float infinity = std::numeric_limits<float>::infinity();
  EXPECT_EQ(f143_from_f32(infinity, 0), 0x7F);
  EXPECT_EQ(f143_from_f32(-infinity, 0), 0xFF);
  EXPECT_EQ(f143_from_f32(-1000.0f, 0), 0xFF);
  EXPECT_EQ(f143_from_f32(std::numeric_limits<float>::quiet_NaN(), 0), 0x80);
  // Decoding code 0x80 is compared bit for bit, since a NaN never compares equal as a float.
  EXPECT_EQ(std::bit_cast<uint32_t>(f143_to_f32(0x80, 0)), 0x7FC00000u);
  EXPECT_EQ(f143_to_f32(0xFF, 0), -240.0f);
}

// The smallest scale that brings the largest finite magnitude to at most 240,
// also for a maximum one float step above 240 * 2^k.
void ScaleIsTheSmallestThatFitsTheMaximum() {
  struct Case {
    std::vector<float> block;
    int scale;
  };
  // One float step above 240 needs scale 1, because with scale 0 it exceeds 240 · 2^0; the ldexp
  // case repeats this at 2^-9 and so expects -8.
  const float above_240 = std::nextafter(240.0f, 1000.0f);
  // The infinite entry is passed over, so {inf, 1.0} takes the scale of 1.0, which fits 240 · 2^-7
  // = 1.875 but not 240 · 2^-8 = 0.9375; an all-zero block gets scale 0.
  const Case cases[] = {
      {{0.001f, -0.001f}, -17},
      {{100.0f, -100.0f}, -1},
      {{10000.0f, -10000.0f}, 6},
      {{240.0f}, 0},
      {{above_240}, 1},
      {{std::ldexp(above_240, -9)}, -8},
      {{std::numeric_limits<float>::infinity(), 1.0f}, -7},
      {{1e-30f}, -32},
      {{1e30f}, 31},
      {{0.0f, -0.0f}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block.front());
    EXPECT_EQ(f143_scale(c.block), c.scale);
  }
}

constexpr Scenario SCENARIOS[] = {
    {"NegativeUnderflowEncodesAsZeroNotNan", NegativeUnderflowEncodesAsZeroNotNan},
    {"TiesRoundToTheEvenCode", TiesRoundToTheEvenCode},
    {"InfinitiesSaturateAndNanDecodesToTheQuietNan", InfinitiesSaturateAndNanDecodesToTheQuietNan},
    {"ScaleIsTheSmallestThatFitsTheMaximum", ScaleIsTheSmallestThatFitsTheMaximum},
};

}  // namespace

std::span<const Scenario> host_data_scenarios() { return SCENARIOS; }

}  // namespace kelm_selfcheck
