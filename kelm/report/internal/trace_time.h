// Internal to the report component: how every writer turns a profile's 32-bit
// cycle counters into time, so that traces and summaries agree to the
// nanosecond.
//
//   const Result<Clock> clock = report_clock(source.clock_hz());  // fails for 0
//   const uint32_t origin = counter_origin(source);
//   for (size_t tile = 0; tile < source.tile_count(); ++tile) {
//     CounterReader counters(origin);
//     for (size_t sample = 0; sample < source.sample_count(tile); ++sample) {
//       const uint128 start = clock.nanoseconds(counters.read(source.start_cycle(tile, sample)));
//       const uint128 end = clock.nanoseconds(counters.read(source.end_cycle(tile, sample)));
//     }
//   }
//
// - All tiles share one origin: the first counter of each tile is placed on
//   the 32-bit circle, and the origin is the first of them after the widest
//   empty stretch of the circle, so a run that starts just before the counter
//   wraps stays in one piece.
// - Per tile, counters are read in device order (start, end, next start, ...),
//   each as the first value at or after the previous one that matches it
//   modulo 2^32: a long run stays monotonic, and an end below its start is the
//   counter wrapping during the step.
// - Cycles since the origin become nanoseconds rounded to nearest, halves up,
//   with exact integer arithmetic. Durations are differences of rounded
//   times, so steps that share a boundary counter meet exactly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "kelm/package/profile.h"
#include "kelm/runtime/error.h"

namespace kelm_report::internal {

__extension__ using uint128 = unsigned __int128;

inline constexpr uint64_t NANOSECONDS_PER_SECOND = 1'000'000'000;

// Cycles since the origin to nanoseconds, rounded to nearest, halves up. The
// 128-bit path is exact for every 64-bit cycle count; the 64-bit path covers
// the usual range (about 18e9 cycles) and divides by multiplying with a
// reciprocal of the clock, then corrects the estimate, which is exact too.
class Clock {
 public:
  // `hz` must not be 0.
  explicit Clock(uint64_t hz)
      : hz_(hz),
        half_(hz / 2),
        fast_limit_((std::numeric_limits<uint64_t>::max() - hz / 2) / NANOSECONDS_PER_SECOND),
        inverse_(std::numeric_limits<uint64_t>::max() / hz) {}

  uint128 nanoseconds(uint64_t cycles) const {
    if (cycles <= fast_limit_) return divide(cycles * NANOSECONDS_PER_SECOND + half_);
    return (uint128{cycles} * NANOSECONDS_PER_SECOND + half_) / hz_;
  }

  // n / hz, exactly. With inverse = floor((2^64 - 1) / hz), the estimate
  // floor(n * inverse / 2^64) is never above the quotient and, as n < 2^64,
  // at most 2 below it. The two 64-bit divisions per sample took about 4% of
  // the Perfetto writer's time over a compact report (perf, 12 layers).
  uint64_t divide(uint64_t n) const {
    auto quotient = static_cast<uint64_t>((uint128{n} * inverse_) >> 64);
    uint64_t remainder = n - quotient * hz_;
    while (remainder >= hz_) {
      ++quotient;
      remainder -= hz_;
    }
    return quotient;
  }

 private:
  uint64_t hz_;
  uint64_t half_;
  uint64_t fast_limit_;
  uint64_t inverse_;
};

// The clock of a report's counters; every writer refuses a clock of 0 with
// the same words.
inline kelm_runtime::Result<Clock> report_clock(uint64_t clock_hz) {
  if (clock_hz == 0) {
    return kelm_runtime::fail("profile clock_hz is 0, so cycles cannot be converted to time");
  }
  return Clock(clock_hz);
}

// The trace category of a step kind: "compute", "exchange", "synchronization"
// or "idle".
inline std::string_view category_name(kelm_package::ProfileStepKind kind) {
  switch (kind) {
    case kelm_package::ProfileStepKind::Compute:
      return "compute";
    case kelm_package::ProfileStepKind::Exchange:
      return "exchange";
    case kelm_package::ProfileStepKind::Synchronization:
      return "synchronization";
    case kelm_package::ProfileStepKind::Idle:
      return "idle";
  }
  return "unknown";  // only for a value cast from outside the enumeration
}

// The shared origin: the first counter that follows the widest stretch of the
// 32-bit circle holding no tile's first counter. Ties go to the lowest value.
template <class Source>
uint32_t counter_origin(const Source& source) {
  std::vector<uint32_t> firsts;
  firsts.reserve(source.tile_count());
  for (size_t tile = 0; tile < source.tile_count(); ++tile) {
    if (source.sample_count(tile) != 0) firsts.push_back(source.start_cycle(tile, 0));
  }
  std::sort(firsts.begin(), firsts.end());
  firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
  if (firsts.size() < 2) return firsts.empty() ? 0 : firsts.front();
  size_t origin = 0;
  uint32_t widest = 0;
  for (size_t i = 0; i < firsts.size(); ++i) {
    const size_t next = (i + 1) % firsts.size();
    const uint32_t gap = firsts[next] - firsts[i];  // modulo 2^32: the last wraps to the first
    if (gap > widest || (gap == widest && firsts[next] < firsts[origin])) {
      widest = gap;
      origin = next;
    }
  }
  return firsts[origin];
}

// Reads a tile's counters in device order, each as the first value at or
// after the previous one that matches it modulo 2^32, counted from the origin.
class CounterReader {
 public:
  explicit CounterReader(uint32_t origin) : origin_(origin) {}

  uint64_t read(uint32_t counter) {
    const uint32_t delta = counter - origin_ - static_cast<uint32_t>(previous_);
    previous_ += delta;
    return previous_;
  }

 private:
  uint32_t origin_;
  uint64_t previous_ = 0;
};

}  // namespace kelm_report::internal
