// Every writer of the report component against a stream that fails after N
// bytes, for N from 0 to past the end of its output: each must report the
// failure, never success on a stream that took only part of what it wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kelm/package/memory_profile.h"
#include "kelm/package/memory_window.h"
#include "kelm/package/profile.h"
#include "kelm/report/memory_svg.h"
#include "kelm/report/perfetto_trace.h"
#include "kelm/report/phase_chart.h"
#include "kelm/report/run_compare.h"
#include "kelm/report/run_summary.h"
#include "kelm/report/testing/failing_stream.h"
#include "kelm/report/tile_heatmap.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/profiling/testing/compact_report.h"

namespace kelm_report {
namespace {

using kelm_package::ProfileReport;
using kelm_package::ProfileStep;
using kelm_package::ProfileStepKind;
using kelm_package::TileProfile;
using kelm_package::memory_profile::MemoryProfile;
using kelm_package::memory_profile::MemoryRegion;
using report_test::expect_failures_reported;

// One sample to build: its phase, kind, kernel (empty for non-compute steps) and raw start and end
// counters.
struct Sample {
  uint32_t phase;
  ProfileStepKind kind;
  const char* kernel;
  uint32_t start;
  uint32_t end;
};

// Each sample's local index is its position in the list. Its operation is "matmul/1" when a kernel
// is given, otherwise "step". Every sample carries metadata with a quoted string, so the escaping
// paths also run against the failing streams.
TileProfile tile(uint32_t physical, const std::vector<Sample>& samples) {
  TileProfile out{.physical_tile = physical, .samples = {}};
  for (uint32_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    out.samples.push_back({ProfileStep{.local_index = i,
                                       .phase = s.phase,
                                       .epoch = 0,
                                       .operation = s.kernel[0] ? "matmul/1" : "step",
                                       .kind = s.kind,
                                       .kernel = s.kernel,
                                       .metadata = {{"rows", "64"}, {"note", "a \"quoted\" name"}}},
                           s.start, s.end});
  }
  return out;
}

// Three tiles over two phases: an exchange phase and a compute phase.
ProfileReport small_report() {
  using enum ProfileStepKind;
  // At 1 GHz a cycle is a nanosecond. Tiles are listed out of order (7, 2, 4), and tile 4 has no
  // synchronization step.
  return ProfileReport{.clock_hz = 1'000'000'000,
                       .tiles = {tile(7, {{0, Synchronization, "", 100, 110},
                                          {0, Exchange, "", 112, 140},
                                          {1, Compute, "gemm", 140, 200},
                                          {1, Compute, "add", 200, 210}}),
                                 tile(2, {{0, Synchronization, "", 105, 120},
                                          {0, Exchange, "", 120, 145},
                                          {1, Compute, "gemm", 145, 225}}),
                                 tile(4, {{0, Exchange, "", 130, 150}, {1, Idle, "", 150, 160}})}};
}

RunSummary small_summary() {
  // If summarize fails, the test records it and returns an empty RunSummary, so the remaining
  // writers still run.
  kelm_runtime::Result<RunSummary> summary = summarize(small_report());
  EXPECT_TRUE(summary.has_value()) << summary.error().message;
  return summary.value_or(RunSummary{});
}

TileHeatmap small_heatmap() {
  // Same fallback as small_summary: an empty heat map keeps the test going after a recorded
  // failure.
  kelm_runtime::Result<TileHeatmap> heatmap = tile_heatmap(small_report());
  EXPECT_TRUE(heatmap.has_value()) << heatmap.error().message;
  return heatmap.value_or(TileHeatmap{});
}

// Tile 0's regions overlap (0x60200 lies inside 0x60000 + 0x400) and have three categories; tile 1
// has no regions, so both drawing cases are exercised.
MemoryProfile small_memory_profile() {
  const auto region = [](uint32_t address, uint32_t size, uint64_t from, uint64_t until,
                         const char* category) {
    return MemoryRegion{.address = address,
                        .size = size,
                        .category = category,
                        .name = "t<1>",
                        .tensor = 1,
                        .live_from = from,
                        .live_until = until};
  };
  return MemoryProfile{.memory_base = kelm_package::TILE_MEMORY_BASE,
                       .memory_size = kelm_package::TILE_MEMORY_SIZE,
                       .tiles = {{.logical_tile = 0,
                                  .physical_tile = 3,
                                  .regions = {region(0x60000, 0x400, 0, 4, "home"),
                                              region(0x60200, 0x100, 1, 2, "home_alias"),
                                              region(0x70000, 0x80, 2, 3, "exchange_staging")}},
                                 {.logical_tile = 1, .physical_tile = 5, .regions = {}}}};
}

TEST(WritersUnderFailureTest, TracesReportAStreamThatFailsAtAnyByte) {
  const ProfileReport report = small_report();
  // The compact form of the same report runs the writers over a second report type built from the
  // same samples.
  const auto compact = kelm_runtime::profiling_test::compact_report_of(report);
  {
    SCOPED_TRACE("JSON trace");
    expect_failures_reported([&](std::ostream& out) { return write_trace_json(report, out); });
  }
  {
    SCOPED_TRACE("JSON trace of a compact report");
    expect_failures_reported(
        [&](std::ostream& out) { return write_trace_json(compact->report, out); });
  }
  {
    SCOPED_TRACE("Perfetto trace");
    expect_failures_reported([&](std::ostream& out) { return write_perfetto_trace(report, out); });
  }
  {
    SCOPED_TRACE("Perfetto trace of a compact report");
    expect_failures_reported(
        [&](std::ostream& out) { return write_perfetto_trace(compact->report, out); });
  }
}

TEST(WritersUnderFailureTest, TracesWithTheCriticalPathReportAStreamThatFailsAtAnyByte) {
  const ProfileReport report = small_report();
  const RunSummary summary = small_summary();
  // The option points into summary, so summary must outlive every writer call that uses options.
  const TraceOptions options{.critical_path = &summary.critical_path};
  {
    SCOPED_TRACE("JSON trace");
    expect_failures_reported(
        [&](std::ostream& out) { return write_trace_json(report, out, options); });
  }
  {
    SCOPED_TRACE("Perfetto trace");
    expect_failures_reported(
        [&](std::ostream& out) { return write_perfetto_trace(report, out, options); });
  }
}

TEST(WritersUnderFailureTest, ComparisonsReportAStreamThatFailsAtAnyByte) {
  RunSummary before = small_summary();
  RunSummary after = before;
  // phases.at(1) throws if summarize produced fewer than two phases.
  after.phases.at(1).end_ns += 40;
  after.phases.at(1).duration_ns += 40;
  // The run and phase 1 both grow by 40 ns in the after summary, so the comparison has a nonzero
  // change to write.
  after.end_ns += 40;
  after.duration_ns += 40;
  const RunComparison comparison = compare_runs(before, after);
  {
    SCOPED_TRACE("comparison text");
    expect_failures_reported(
        [&](std::ostream& out) { return write_comparison_text(comparison, out); });
  }
  {
    SCOPED_TRACE("comparison JSON");
    expect_failures_reported(
        [&](std::ostream& out) { return write_comparison_json(comparison, out); });
  }
  {
    SCOPED_TRACE("comparison picture");
    expect_failures_reported(
        [&](std::ostream& out) { return write_comparison_svg(comparison, out); });
  }
}

TEST(WritersUnderFailureTest, SummariesAndThePhaseChartReportAStreamThatFailsAtAnyByte) {
  const RunSummary summary = small_summary();
  {
    SCOPED_TRACE("summary text");
    expect_failures_reported([&](std::ostream& out) { return write_summary_text(summary, out); });
  }
  {
    SCOPED_TRACE("summary JSON");
    expect_failures_reported([&](std::ostream& out) { return write_summary_json(summary, out); });
  }
  {
    SCOPED_TRACE("phase chart");
    expect_failures_reported(
        [&](std::ostream& out) { return write_phase_chart_svg(summary, out); });
  }
  {
    SCOPED_TRACE("phase chart of no phases");
    // An empty summary exercises the chart's no-phase path under failure.
    expect_failures_reported(
        [&](std::ostream& out) { return write_phase_chart_svg(RunSummary{}, out); });
  }
}

TEST(WritersUnderFailureTest, HeatMapsReportAStreamThatFailsAtAnyByte) {
  const TileHeatmap heatmap = small_heatmap();
  std::string png;
  {
    SCOPED_TRACE("PNG");
    // The returned text is kept to compare against the two-file writer below.
    png = expect_failures_reported(
        [&](std::ostream& out) { return write_tile_heatmap(heatmap, out); });
  }
  std::string svg;
  {
    SCOPED_TRACE("SVG");
    svg = expect_failures_reported(
        [&](std::ostream& out) { return write_tile_heatmap_svg(heatmap, out); });
  }
  {
    SCOPED_TRACE("both files, the PNG stream failing");
    std::ostringstream svg_out;
    EXPECT_EQ(expect_failures_reported([&](std::ostream& png_out) {
                // The lambda runs again for each failure point, so the SVG buffer is cleared each
                // time to avoid growing across attempts.
                svg_out.str("");
                return write_tile_heatmap_files(heatmap, png_out, svg_out);
              }),
              png);
  }
  {
    SCOPED_TRACE("both files, the SVG stream failing");
    EXPECT_EQ(expect_failures_reported([&](std::ostream& svg_out) {
                // A fresh PNG buffer on each attempt keeps runs independent while only the SVG
                // stream fails.
                std::ostringstream png_out;
                return write_tile_heatmap_files(heatmap, png_out, svg_out);
              }),
              svg);
  }
}

TEST(WritersUnderFailureTest, MemoryPicturesReportAStreamThatFailsAtAnyByte) {
  const MemoryProfile profile = small_memory_profile();
  {
    SCOPED_TRACE("tile memory map");
    // Index 0 and index 1 select entries of profile.tiles, the tile with regions and the tile
    // without.
    expect_failures_reported(
        [&](std::ostream& out) { return write_tile_memory_svg(profile, 0, out); });
  }
  {
    SCOPED_TRACE("tile memory map of a tile without regions");
    expect_failures_reported(
        [&](std::ostream& out) { return write_tile_memory_svg(profile, 1, out); });
  }
  {
    SCOPED_TRACE("device memory grid");
    expect_failures_reported(
        [&](std::ostream& out) { return write_device_memory_svg(profile, out); });
  }
}

}  // namespace
}  // namespace kelm_report
