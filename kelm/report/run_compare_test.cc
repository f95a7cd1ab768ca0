/*
 * Builds a synthetic two-tile profile whose compute phase can be slowed on one tile, and checks
 * compare_runs and its writers against it. One test checks that each figure equals the difference
 * of the two summaries and that lists are sorted by change. One checks that runs of different
 * programs keep only kernels and totals. One checks that the SVG colours a faster and a slower
 * phase differently.
 */
#include "kelm/report/run_compare.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kelm/report/run_summary.h"

namespace kelm_report {
namespace {

using kelm_package::CycleSample;
using kelm_package::ProfileReport;
using kelm_package::ProfileStepKind;

// Two tiles, a compute phase and a barrier; `slow` cycles more of compute on
// tile 1, which the other waits for.
ProfileReport barrier_run(uint32_t slow, const char* kernel = "gemm_f16") {
  // Compute steps run in epoch 0 under the kernel's name; synchronization steps use epoch 1, the
  // operation "sync" and no kernel.
  const auto sample = [&](ProfileStepKind kind, uint32_t phase, uint32_t start, uint32_t end) {
    return CycleSample{.step = {.local_index = 0,
                                .phase = phase,
                                .epoch = kind == ProfileStepKind::Compute ? 0u : 1u,
                                .operation = kind == ProfileStepKind::Compute ? kernel : "sync",
                                .kind = kind,
                                .kernel = kind == ProfileStepKind::Compute ? kernel : "",
                                .metadata = {}},
                       .start_cycle = start,
                       .end_cycle = end};
  };
  // At 1 GHz a cycle is one nanosecond. Tile 0 computes to 100 and then waits in sync until 150 +
  // slow; tile 1 computes to 140 + slow and syncs for 10 more. The run therefore lasts 150 + slow:
  // 210 with slow = 60, 150 with slow = 0.
  return {.clock_hz = 1'000'000'000,
          .tiles = {{.physical_tile = 0,
                     .samples = {sample(ProfileStepKind::Compute, 1, 0, 100),
                                 sample(ProfileStepKind::Synchronization, 2, 100, 150 + slow)}},
                    {.physical_tile = 1,
                     .samples = {sample(ProfileStepKind::Compute, 1, 0, 140 + slow),
                                 sample(ProfileStepKind::Synchronization, 2, 140 + slow,
                                        150 + slow)}}}};
}

TEST(RunCompareTest, FiguresAreDifferencesOfTheTwoSummaries) {
  // The before run is the slow one, so every change below is negative or zero.
  const RunSummary before = *summarize(barrier_run(60));
  const RunSummary after = *summarize(barrier_run(0));
  const RunComparison c = compare_runs(before, after);
  EXPECT_EQ(c.before_duration_ns, 210u);
  EXPECT_EQ(c.after_duration_ns, 150u);
  EXPECT_EQ(c.duration_change_ns(), -60);
  // -60 of 210 ns is about -28.57%.
  EXPECT_NEAR(c.duration_change_percent(), -100.0 * 60 / 210, 1e-9);
  EXPECT_EQ(c.before_time, before.time);
  EXPECT_EQ(c.after_time, after.time);

  ASSERT_EQ(c.kernels.size(), 1u);
  EXPECT_EQ(c.kernels[0].before_ns, before.kernels[0].total_ns);
  EXPECT_EQ(c.kernels[0].after_ns, after.kernels[0].total_ns);

  ASSERT_EQ(c.phases.size(), 2u);
  for (const PhaseChange& phase : c.phases) {
    SCOPED_TRACE(phase.phase);
    // Indexes by phase - 1, relying on the summaries listing phases 1 and 2 in order.
    const PhaseSummary& b = before.phases[phase.phase - 1];
    const PhaseSummary& a = after.phases[phase.phase - 1];
    EXPECT_EQ(phase.before_ns, b.critical_path_ns);
    EXPECT_EQ(phase.after_ns, a.critical_path_ns);
    EXPECT_EQ(phase.barrier_wait_before_ns, b.barrier_wait_ns);
    EXPECT_EQ(phase.barrier_wait_after_ns, a.barrier_wait_ns);
    EXPECT_EQ(phase.critical_path_tile_before, b.critical_path_tile);
    EXPECT_EQ(phase.critical_tile_after, a.critical_tile);
  }
  EXPECT_EQ(c.phases[0].phase, 1u);  // the compute phase changed most: 60 ns of its path
  EXPECT_EQ(c.phases[0].change_ns(), -60);

  ASSERT_EQ(c.tiles.size(), 2u);
  EXPECT_EQ(c.tiles[0].tile, 1u);  // only tile 1's busy time changed
  EXPECT_EQ(c.tiles[0].change_ns(), -60);
  // The other tile's busy time is the same in both runs, so it sorts after tile 1.
  EXPECT_EQ(c.tiles[1].change_ns(), 0);

  std::ostringstream json;
  // The Result converts to true on success.
  ASSERT_TRUE(write_comparison_json(c, json));
  // The names are CompareOptions' defaults, since none were given.
  EXPECT_NE(json.str().find("\"before\":{\"name\":\"before\",\"duration_ns\":210"),
            std::string::npos);
  EXPECT_NE(json.str().find("\"after\":{\"name\":\"after\",\"duration_ns\":150"),
            std::string::npos);
}

TEST(RunCompareTest, DifferentProgramsCompareKernelsAndTotalsOnly) {
  // Each run uses a different kernel name, so the kernel map holds two entries, each zero on one
  // side.
  const RunComparison c = compare_runs(*summarize(barrier_run(0, "gemm_f16")),
                                       *summarize(barrier_run(0, "gelu_f16")),
                                       {.same_program = false, .before_name = "a", .after_name = "b"});
  EXPECT_TRUE(c.phases.empty());
  EXPECT_TRUE(c.tiles.empty());
  ASSERT_EQ(c.kernels.size(), 2u);  // each kernel runs in one of the two only
  // Both runs have the same timing, so the one kernel's time before equals the other kernel's time
  // after.
  EXPECT_EQ(c.kernels[0].after_ns + c.kernels[1].after_ns, c.kernels[0].before_ns + c.kernels[1].before_ns);
  std::ostringstream text;
  ASSERT_TRUE(write_comparison_text(c, text));
  // rfind with position 0 matches only at the start, so the explanatory line must come first.
  EXPECT_EQ(text.str().rfind("a and b are runs of different programs", 0), 0u) << text.str();
  std::ostringstream svg;
  ASSERT_TRUE(write_comparison_svg(c, svg));
  EXPECT_NE(svg.str().find("their phases are not compared"), std::string::npos);
}

TEST(RunCompareTest, TheSvgDrawsSlowerAndFasterPhasesInTwoColours) {
  const RunComparison c =
      compare_runs(*summarize(barrier_run(60)), *summarize(barrier_run(0)));
  std::ostringstream svg;
  ASSERT_TRUE(write_comparison_svg(c, svg));
  // Phase 1 became faster, so its bar takes the blue fill; in the reverse comparison it is slower
  // and takes orange.
  EXPECT_NE(svg.str().find("fill=\"#0072B2\"><title>phase 1:"), std::string::npos) << svg.str();
  const RunComparison reverse =
      compare_runs(*summarize(barrier_run(0)), *summarize(barrier_run(60)));
  std::ostringstream slower;
  ASSERT_TRUE(write_comparison_svg(reverse, slower));
  EXPECT_NE(slower.str().find("fill=\"#E69F00\"><title>phase 1:"), std::string::npos);
}

}  // namespace
}  // namespace kelm_report
