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

}  // namespace
}  // namespace kelm_report::internal
