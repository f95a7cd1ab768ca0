// The small shared pieces of the report writers: the colour ramps, time as
// text, and the split of a tile entry's samples into phase runs.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "kelm/report/internal/colour_ramp.h"
#include "kelm/report/internal/phase_runs.h"
#include "kelm/report/internal/report_source.h"
#include "kelm/report/internal/text_output.h"

namespace kelm_report::internal {
namespace {

using kelm_package::ProfileStepKind;

constexpr std::array<Rgb, 3> STOPS = {{{0x00, 0x00, 0x00}, {0xff, 0x80, 0x10}, {0x10, 0xff, 0x00}}};

TEST(ColourRamp, MixesNeighbouringStopsAndClampsOutside) {
  struct Case {
    const char* name;
    double position;
    Rgb expected;
  };
  const Case cases[] = {
      {"first stop", 0.0, {0x00, 0x00, 0x00}},
      {"below the first stop", -3.0, {0x00, 0x00, 0x00}},
      {"a quarter: halfway to the middle stop, rounded", 0.25, {0x80, 0x40, 0x08}},
      {"middle stop", 0.5, {0xff, 0x80, 0x10}},
      {"three quarters, channels falling and rising", 0.75, {0x88, 0xc0, 0x08}},
      {"last stop", 1.0, {0x10, 0xff, 0x00}},
      {"above the last stop", 7.5, {0x10, 0xff, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ramp_colour(STOPS, c.position), c.expected);
  }
  EXPECT_EQ(hex({0x0a, 0xbc, 0xff}), "#0abcff");
}

TEST(ColourRamp, GradientListsEveryStopBottomUp) {
  std::ostringstream text;
  TextSink sink(text);
  append_ramp_gradient(sink, "scale", STOPS, 2);
  ASSERT_TRUE(sink.finish());
  EXPECT_EQ(text.str(),
            "<defs><linearGradient id=\"scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">"
            "<stop offset=\"0.00\" stop-color=\"#000000\"/>"
            "<stop offset=\"0.50\" stop-color=\"#ff8010\"/>"
            "<stop offset=\"1.00\" stop-color=\"#10ff00\"/>"
            "</linearGradient></defs>\n");
}

TEST(Microseconds, AlwaysThreeDecimals) {
  EXPECT_EQ(microseconds(0), "0.000");
  EXPECT_EQ(microseconds(5), "0.005");
  EXPECT_EQ(microseconds(1234567), "1234.567");
  EXPECT_EQ(microseconds(UINT64_MAX), "18446744073709551.615");
}

kelm_package::CycleSample sample(uint32_t phase, uint32_t start, uint32_t end) {
  return {kelm_package::ProfileStep{.local_index = 0,
                                    .phase = phase,
                                    .epoch = 0,
                                    .operation = "op",
                                    .kind = ProfileStepKind::Compute,
                                    .kernel = "",
                                    .metadata = {}},
          start, end};
}

struct Seen {
  uint32_t phase;
  uint64_t start;
  uint64_t end;
  bool starts_run;
  bool operator==(const Seen&) const = default;
};

// Phase 4, then 2, then back to 4 (a new run), on counters that wrap.
TEST(PhaseRuns, MarksEveryChangeOfPhaseAndUnwrapsCounters) {
  kelm_package::ProfileReport report;
  report.clock_hz = 1'000'000'000;
  report.tiles.push_back({.physical_tile = 3,
                          .samples = {sample(4, 0xFFFFFFF0, 0xFFFFFFF8), sample(4, 0xFFFFFFF8, 4),
                                      sample(2, 4, 9), sample(4, 9, 12)}});
  const ProfileReportSource source = source_of(report);
  std::vector<Seen> seen;
  const auto visit = [&](const auto& step, uint64_t start, uint64_t end, bool starts_run) {
    seen.push_back({step.phase(), start, end, starts_run});
    return true;
  };
  EXPECT_TRUE(for_each_run_sample(source, 0, 0xFFFFFFF0, visit));
  EXPECT_EQ(seen, (std::vector<Seen>{
                      {4, 0, 8, true}, {4, 8, 20, false}, {2, 20, 25, true}, {4, 25, 28, true}}));

  seen.clear();
  const auto stop_at_second = [&](const auto& step, uint64_t start, uint64_t end, bool run) {
    seen.push_back({step.phase(), start, end, run});
    return seen.size() < 2;
  };
  EXPECT_FALSE(for_each_run_sample(source, 0, 0xFFFFFFF0, stop_at_second));
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace kelm_report::internal
