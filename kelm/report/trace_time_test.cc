#include "kelm/report/internal/trace_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace kelm_report::internal {
namespace {

// The clock divides by multiplying with a reciprocal; it must agree with a
// division for every clock and cycle count, the extremes included.
TEST(ClockTest, NanosecondsAreExactlyRoundedForAnyClock) {
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  const std::vector<uint64_t> clocks = {1,
                                        2,
                                        3,
                                        7,
                                        999'999'999,
                                        1'000'000'000,
                                        1'330'000'000,
                                        1'500'000'000,
                                        (uint64_t{1} << 32) + 1,
                                        uint64_t{1} << 62,
                                        MAX / 3,
                                        MAX - 1,
                                        MAX};
  std::mt19937_64 random(7);
  for (uint64_t hz : clocks) {
    SCOPED_TRACE(hz);
    const Clock clock(hz);
    const auto expected = [&](uint64_t cycles) {
      return (uint128{cycles} * NANOSECONDS_PER_SECOND + hz / 2) / hz;
    };
    // Around the fast path's limit, multiples of the clock, and at random.
    const uint64_t limit = (MAX - hz / 2) / NANOSECONDS_PER_SECOND;
    std::vector<uint64_t> cycles = {0, 1, 2, limit - 1, limit, limit + 1, MAX};
    for (uint64_t k = 1; k < 4; ++k) {
      if (hz <= MAX / k) cycles.insert(cycles.end(), {k * hz - 1, k * hz, k * hz + 1});
    }
    for (int i = 0; i < 2000; ++i) cycles.push_back(random() >> (random() % 64));
    for (uint64_t c : cycles) {
      ASSERT_TRUE(clock.nanoseconds(c) == expected(c)) << c;
    }
    for (int i = 0; i < 2000; ++i) {
      const uint64_t n = random() >> (random() % 64);
      ASSERT_EQ(clock.divide(n), n / hz) << n;
    }
    ASSERT_EQ(clock.divide(MAX), MAX / hz);
    ASSERT_EQ(clock.divide(0), 0u);
  }
}

// First counters of tiles, as the writers read them.
struct FirstCounters {
  std::vector<uint32_t> firsts;  // one tile each; tiles without samples have none
  size_t tile_count() const { return firsts.size() + 1; }
  size_t sample_count(size_t tile) const { return tile < firsts.size() ? 1 : 0; }
  uint32_t start_cycle(size_t tile, size_t) const { return firsts[tile]; }
};

// The origin follows the widest stretch of the counter's circle in which no
// tile starts; of equally wide stretches, the one before the lowest value.
TEST(CounterOriginTest, FollowsTheWidestEmptyStretchTiesToTheLowestValue) {
  struct Case {
    const char* name;
    std::vector<uint32_t> firsts;
    uint32_t origin;
  };
  const Case cases[] = {
      {"no samples", {}, 0},
      {"one tile", {77}, 77},
      {"the same start twice", {77, 77}, 77},
      {"the widest stretch wraps", {200, 0, 100}, 0},
      {"the widest stretch ends before the wrap", {0x10, 0x20, 0xF0000000}, 0xF0000000},
      {"two equal halves", {0x80000000, 0}, 0},
      {"two equal halves, neither at 0", {0xC0000000, 0x40000000}, 0x40000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(counter_origin(FirstCounters{c.firsts}), c.origin);
  }
}

TEST(CategoryNameTest, NamesEveryKindAndAValueFromOutside) {
  using enum kelm_package::ProfileStepKind;
  EXPECT_EQ(category_name(Compute), "compute");
  EXPECT_EQ(category_name(Exchange), "exchange");
  EXPECT_EQ(category_name(Synchronization), "synchronization");
  EXPECT_EQ(category_name(Idle), "idle");
  EXPECT_EQ(category_name(static_cast<kelm_package::ProfileStepKind>(9)), "unknown");
}

}  // namespace
}  // namespace kelm_report::internal
