#include "kelm/report/run_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kelm/report/phase_chart.h"
#include "kelm/report/testing/test_xml.h"
#include "kelm/runtime/profiling/testing/compact_report.h"
#include "nlohmann/json.hpp"

namespace kelm_report {
namespace {

using kelm_package::ProfileReport;
using kelm_package::ProfileStep;
using kelm_package::ProfileStepKind;
using kelm_package::TileProfile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint32_t ORIGIN = 0xFFFFFFD0;  // 48 cycles before the counter wraps

struct Sample {
  uint32_t phase;
  ProfileStepKind kind;
  const char* kernel;
  uint64_t start;  // cycles after ORIGIN, which at 1 GHz are nanoseconds
  uint64_t end;
};

// A sample of a given exchange epoch.
struct EpochSample {
  uint32_t phase;
  uint32_t epoch;
  ProfileStepKind kind;
  const char* kernel;
  uint64_t start;
  uint64_t end;
};

TileProfile epoch_tile(uint32_t physical, std::vector<EpochSample> samples) {
  TileProfile out{.physical_tile = physical, .samples = {}};
  for (uint32_t i = 0; i < samples.size(); ++i) {
    const EpochSample& s = samples[i];
    out.samples.push_back(
        {ProfileStep{.local_index = i,
                     .phase = s.phase,
                     .epoch = s.epoch,
                     .operation = s.kind == ProfileStepKind::Compute ? "op" : "step",
                     .kind = s.kind,
                     .kernel = s.kernel,
                     .metadata = {}},
         static_cast<uint32_t>(ORIGIN + s.start), static_cast<uint32_t>(ORIGIN + s.end)});
  }
  return out;
}

TileProfile tile(uint32_t physical, const std::vector<Sample>& samples) {
  std::vector<EpochSample> in_epoch_0;
  for (const Sample& s : samples) {
    in_epoch_0.push_back({s.phase, 0, s.kind, s.kernel, s.start, s.end});
  }
  return epoch_tile(physical, std::move(in_epoch_0));
}

// Phase 0 exchanges, phase 1 computes. At 1 GHz a cycle is a nanosecond;
// the counter wraps 48 ns in, so both gemm samples wrap during the step.
//
//   ns     0    10 12      30   40 45 50 60       100 110     125
//   tile 7 [sync][ex..........]  [gemm......................][add]
//   tile 2      [sync...][exchange..][gemm............................]
//   tile 4 [sync.........][exch.....][idle]
//   tile 9 (no samples)
ProfileReport hand_report() {
  using enum ProfileStepKind;
  return ProfileReport{.clock_hz = 1'000'000'000,
                       .tiles = {tile(7, {{0, Synchronization, "", 0, 10},
                                          {0, Exchange, "", 12, 40},
                                          {1, Compute, "gemm", 40, 100},
                                          {1, Compute, "add", 100, 110}}),
                                 tile(2, {{0, Synchronization, "", 5, 20},
                                          {0, Exchange, "", 20, 45},
                                          {1, Compute, "gemm", 45, 125}}),
                                 tile(9, {}),
                                 tile(4, {{0, Synchronization, "", 0, 30},
                                          {0, Exchange, "", 30, 50},
                                          {1, Idle, "", 50, 60}})}};
}

// The summary of `report`, checked to be the same when the report comes
// decoded against a compact device profile.
RunSummary summarized(const ProfileReport& report) {
  kelm_runtime::Result<RunSummary> summary = summarize(report);
  EXPECT_TRUE(summary.has_value()) << summary.error().message;
  const auto compact = kelm_runtime::profiling_test::compact_report_of(report);
  EXPECT_EQ(summarize(compact->report), summary);
  return summary.value_or(RunSummary{});
}

TEST(RunSummaryTest, EveryFigureOfAHandMadeRun) {
  const RunSummary summary = summarized(hand_report());
  EXPECT_EQ(summary.origin_cycle, ORIGIN);
  EXPECT_EQ(summary.samples, 10u);
  EXPECT_EQ(summary.start_ns, 0u);
  EXPECT_EQ(summary.end_ns, 125u);
  EXPECT_EQ(summary.duration_ns, 125u);
  EXPECT_EQ(summary.time, (CategoryTimes{.compute_ns = 60 + 10 + 80,
                                         .exchange_ns = 28 + 25 + 20,
                                         .synchronization_ns = 10 + 15 + 30,
                                         .idle_ns = 10}));
  EXPECT_EQ(summary.between_samples_ns, 2u);  // tile 7, from 10 to 12

  ASSERT_EQ(summary.phases.size(), 2u);
  // Tile 2 arrives last at phase 0's barrier, at 5 ns; tiles 7 and 4 wait
  // 5 ns each for it.
  EXPECT_EQ(summary.barrier_wait_ns, 10u);
  EXPECT_EQ(
      summary.phases[0],
      (PhaseSummary{
          .phase = 0,
          .start_ns = 0,
          .end_ns = 50,
          .duration_ns = 50,
          .critical_tile = 2,
          .tiles = 3,
          .samples = 6,
          .time = {.compute_ns = 0, .exchange_ns = 73, .synchronization_ns = 55, .idle_ns = 0},
          .between_samples_ns = 2,
          .barrier_wait_ns = 10,
          .barrier_wait_share = 10.0 / 128.0,
          .imbalance = std::nullopt,
          // On the path: tile 2's lead-in (5), sync (15) and exchange (25);
          // the exchange is the longest piece.
          .critical_path_ns = 45,
          .critical_path_share = 45.0 / 125.0,
          .critical_path_tile = 2,
          .critical_path_kernel = "",
          .imbalance_cost_ns = 0}));
  // Tiles 7 and 2 compute 70 and 80 ns (mean 75); tile 4 only idles.
  EXPECT_EQ(
      summary.phases[1],
      (PhaseSummary{
          .phase = 1,
          .start_ns = 40,
          .end_ns = 125,
          .duration_ns = 85,
          .critical_tile = 2,
          .tiles = 3,
          .samples = 4,
          .time = {.compute_ns = 150, .exchange_ns = 0, .synchronization_ns = 0, .idle_ns = 10},
          .between_samples_ns = 0,
          .barrier_wait_ns = 0,
          .barrier_wait_share = 0,
          .imbalance = PhaseImbalance{.slowest_tile = 2,
                                      .slowest_compute_ns = 80,
                                      .computing_tiles = 2,
                                      .mean_compute_ns = 75,
                                      .ratio = 80.0 / 75.0,
                                      .load_balance = 75.0 / 80.0},
          // Tile 2's gemm is on the path: 80 ns against a mean of 75.
          .critical_path_ns = 80,
          .critical_path_share = 80.0 / 125.0,
          .critical_path_tile = 2,
          .critical_path_kernel = "gemm",
          .imbalance_cost_ns = 5}));

  EXPECT_EQ(summary.kernels, (std::vector<KernelSummary>{{.name = "gemm",
                                                          .count = 2,
                                                          .total_ns = 140,
                                                          .mean_ns = 70,
                                                          .max_ns = 80,
                                                          .share = 140.0 / 150.0,
                                                          .critical_path_ns = 80,
                                                          .imbalance_cost_ns = 5},
                                                         {.name = "add",
                                                          .count = 1,
                                                          .total_ns = 10,
                                                          .mean_ns = 10,
                                                          .max_ns = 10,
                                                          .share = 10.0 / 150.0,
                                                          .critical_path_ns = 0,
                                                          .imbalance_cost_ns = 0}}));

  std::vector<std::pair<uint32_t, double>> busy;
  for (const TileSummary& t : summary.tiles) busy.emplace_back(t.physical_tile, t.busy_fraction);
  EXPECT_THAT(busy, ElementsAre(std::pair<uint32_t, double>{2, 105.0 / 125.0},
                                std::pair<uint32_t, double>{4, 20.0 / 125.0},
                                std::pair<uint32_t, double>{7, 98.0 / 125.0},
                                std::pair<uint32_t, double>{9, 0.0}));
  EXPECT_EQ(
      summary.tiles[2].time,
      (CategoryTimes{.compute_ns = 70, .exchange_ns = 28, .synchronization_ns = 10, .idle_ns = 0}));
  EXPECT_EQ(summary.tiles[3].samples, 0u);
}

// A run in which every synchronization is a barrier: the tiles leave it
// together, 4 ns after the last arrival, and exchange in lockstep. Phase 0
// has two epochs, the second in lockstep; phase 1 computes; in phase 2 two
// tiles arrive last together. Tile 3 and tile 5 each leave a gap (between
// samples) before phase 2.
//
//   ns      0   12  20 24   40 44   60  65 70 90 100 104 110
//   tile 8  [e0 sync.][ex][e1][ex ] [gemm..........][s][ex]
//   tile 5      [sync][ex][e1][ex ] [gemm.....]    [s][ex]
//   tile 3  [sync....][ex][e1][ex ] [i]  [sync.......][ex]
ProfileReport barrier_report() {
  using enum ProfileStepKind;
  const auto phase_0 = [](uint64_t arrival) {
    return std::vector<EpochSample>{{0, 0, Synchronization, "", arrival, 24},
                                    {0, 0, Exchange, "", 24, 40},
                                    {0, 1, Synchronization, "", 40, 44},
                                    {0, 1, Exchange, "", 44, 60}};
  };
  const auto with = [](std::vector<EpochSample> samples, std::vector<EpochSample> more) {
    samples.insert(samples.end(), more.begin(), more.end());
    return samples;
  };
  // Listed out of physical order, so that the order of reading decides no tie.
  return ProfileReport{
      .clock_hz = 1'000'000'000,
      .tiles = {epoch_tile(8, with(phase_0(20), {{1, 0, Compute, "gemm", 60, 100},
                                                 {2, 0, Synchronization, "", 100, 104},
                                                 {2, 0, Exchange, "", 104, 110}})),
                epoch_tile(5, with(phase_0(12), {{1, 0, Compute, "gemm", 60, 90},
                                                 {2, 0, Synchronization, "", 100, 104},
                                                 {2, 0, Exchange, "", 104, 110}})),
                epoch_tile(3, with(phase_0(0), {{1, 0, Idle, "", 60, 65},
                                                {2, 0, Synchronization, "", 70, 104},
                                                {2, 0, Exchange, "", 104, 110}}))}};
}

TEST(RunSummaryTest, BarrierWaitAndCriticalTilesOfABarrierRun) {
  const RunSummary summary = summarized(barrier_report());
  ASSERT_EQ(summary.phases.size(), 3u);
  // Phase 0, epoch 0: tile 8 arrives last, at 20; tile 3 waits 20 ns for it
  // and tile 5 waits 8. Epoch 1: all arrive at 40, no wait. Tile-time: sync
  // 24 + 4 + 12 + 3 * 4, exchange 3 * (16 + 16).
  EXPECT_EQ(
      summary.phases[0],
      (PhaseSummary{
          .phase = 0,
          .start_ns = 0,
          .end_ns = 60,
          .duration_ns = 60,
          .critical_tile = 8,
          .tiles = 3,
          .samples = 12,
          .time = {.compute_ns = 0, .exchange_ns = 96, .synchronization_ns = 52, .idle_ns = 0},
          .between_samples_ns = 0,
          .barrier_wait_ns = 28,
          .barrier_wait_share = 28.0 / 148.0,
          .imbalance = std::nullopt,
          .critical_path_ns = 60,
          .critical_path_share = 60.0 / 110.0,
          .critical_path_tile = 8,  // its lead-in, 20 ns, is the longest piece
          .critical_path_kernel = "",
          .imbalance_cost_ns = 0}));
  // Phase 1 has no synchronization: its critical tile is the one whose last
  // sample ends last (tile 8, at 100).
  EXPECT_EQ(summary.phases[1].critical_tile, 8u);
  EXPECT_EQ(summary.phases[1].barrier_wait_ns, 0u);
  EXPECT_EQ(summary.phases[1].barrier_wait_share, 0.0);
  // Phase 2: tiles 8 and 5 arrive last together, at 100; the tie goes to the
  // lower tile, 5. Tile 3 waits 30 ns of its 34 ns of synchronization.
  EXPECT_EQ(
      summary.phases[2],
      (PhaseSummary{
          .phase = 2,
          .start_ns = 70,
          .end_ns = 110,
          .duration_ns = 40,
          .critical_tile = 5,
          .tiles = 3,
          .samples = 6,
          .time = {.compute_ns = 0, .exchange_ns = 18, .synchronization_ns = 42, .idle_ns = 0},
          .between_samples_ns = 5 + 10,
          .barrier_wait_ns = 30,
          .barrier_wait_share = 0.5,
          .imbalance = std::nullopt,
          .critical_path_ns = 20,
          .critical_path_share = 20.0 / 110.0,
          .critical_path_tile = 5,  // its gap before the barrier, 10 ns
          .critical_path_kernel = "",
          .imbalance_cost_ns = 0}));
  EXPECT_EQ(summary.barrier_wait_ns, 58u);

  // Both outputs show the wait.
  std::ostringstream json;
  ASSERT_TRUE(write_summary_json(summary, json).has_value());
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(json.str());
  EXPECT_EQ(parsed.at("barrier_wait_ns"), 58);
  EXPECT_EQ(parsed.at("phases").at(2).at("barrier_wait_ns"), 30);
  EXPECT_EQ(parsed.at("phases").at(2).at("barrier_wait_share"), 0.5);
  std::ostringstream text;
  ASSERT_TRUE(write_summary_text(summary, text, {.top_rows = 1}).has_value());
  // Of 298 ns over all tiles (148 + 75 + 60 in samples, 15 between them).
  EXPECT_THAT(text.str(), HasSubstr("\nbarrier wait: 19.5% of the time over all tiles"));
  EXPECT_THAT(text.str(),
              HasSubstr("synchronization  barrier wait  idle\n"
                        "    0    0.060  54.5%          8  -             0.060              8     "
                        "0.0%     64.9%            35.1%         18.9%  0.0%\n"));
}

using Piece = CriticalPathPiece;

// A piece of the path as the tests write it.
Piece piece(uint32_t tile, uint32_t phase, std::optional<ProfileStepKind> kind, const char* name,
            uint64_t start, uint64_t end, uint32_t epoch = 0) {
  return Piece{.tile = tile,
               .phase = phase,
               .epoch = epoch,
               .kind = kind,
               .name = name,
               .start_ns = start,
               .end_ns = end};
}

// The walk of barrier_report(), from 110 back:
// - all tiles end at 110: the walk starts on the lowest, tile 3;
// - phase 2's barrier: tiles 8 and 5 arrive last together at 100, the tie
//   goes to 5, and the walk jumps there; tile 5's gap from 90 to 100 counts
//   for phase 2;
// - phase 1 has no barrier: tile 5's gemm, although tile 8 computes longer;
// - phase 0 epoch 1: all arrive at 40, the tie goes to tile 3;
// - phase 0 epoch 0: tile 8 arrives last at 20; its lead-in from 0.
TEST(CriticalPathTest, JumpsToTheLastArrivalOfEachBarrierOnce) {
  using enum ProfileStepKind;
  const RunSummary summary = summarized(barrier_report());
  const CriticalPath& path = summary.critical_path;
  EXPECT_THAT(
      path.pieces,
      ElementsAre(
          piece(8, 0, std::nullopt, "", 0, 20), piece(8, 0, Synchronization, "step", 20, 24),
          piece(3, 0, Exchange, "step", 24, 40), piece(3, 0, Synchronization, "step", 40, 44, 1),
          piece(5, 0, Exchange, "step", 44, 60, 1), piece(5, 1, Compute, "gemm", 60, 90),
          piece(5, 2, std::nullopt, "", 90, 100), piece(5, 2, Synchronization, "step", 100, 104),
          piece(3, 2, Exchange, "step", 104, 110)));
  EXPECT_EQ(path.total_ns, summary.duration_ns);
  EXPECT_EQ(path.barriers, 3u);
  EXPECT_EQ(
      path.time,
      (CategoryTimes{.compute_ns = 30, .exchange_ns = 38, .synchronization_ns = 12, .idle_ns = 0}));
  EXPECT_EQ(path.between_samples_ns, 30u);
  EXPECT_THAT(path.tiles,
              ElementsAre(CriticalPathTile{.physical_tile = 5, .pieces = 4, .time_ns = 60},
                          CriticalPathTile{.physical_tile = 3, .pieces = 3, .time_ns = 26},
                          CriticalPathTile{.physical_tile = 8, .pieces = 2, .time_ns = 24}));
  // Phase 1: the path's 30 ns of compute are below the mean of 35, so its
  // imbalance costs nothing.
  const PhaseSummary& phase_1 = summary.phases[1];
  EXPECT_EQ(phase_1.critical_path_ns, 30u);
  EXPECT_EQ(phase_1.critical_path_tile, 5u);
  EXPECT_EQ(phase_1.imbalance_cost_ns, 0u);
  // Compute per tile: 40, 30 and 0 over a run of 110 ns.
  EXPECT_DOUBLE_EQ(summary.efficiency.load_balance, (70.0 / 3) / 40);
  EXPECT_DOUBLE_EQ(summary.efficiency.communication, 40.0 / 110);
  EXPECT_EQ(summary.efficiency.parallel,
            summary.efficiency.load_balance * summary.efficiency.communication);
}

// Tiles 1 and 2 compute 10 ns each, tile 3 40 ns, in two kernels; all
// leave the barrier of phase 1 together at 44.
//
//   ns      0  8 10     30   40 44   50
//   tile 1  [g][a][sync..........][ex]
//   tile 2  [g][a][sync..........][ex]
//   tile 3  [gemm.......][add][s ][ex]
ProfileReport slow_tile_report() {
  using enum ProfileStepKind;
  const auto fast = [](uint32_t physical) {
    return tile(physical, {{0, Compute, "gemm", 0, 8},
                           {0, Compute, "add", 8, 10},
                           {1, Synchronization, "", 10, 44},
                           {1, Exchange, "", 44, 50}});
  };
  return ProfileReport{.clock_hz = 1'000'000'000,
                       .tiles = {fast(1), fast(2),
                                 tile(3, {{0, Compute, "gemm", 0, 30},
                                          {0, Compute, "add", 30, 40},
                                          {1, Synchronization, "", 40, 44},
                                          {1, Exchange, "", 44, 50}})}};
}

TEST(CriticalPathTest, ASlowTileCostsItsComputeAboveTheMean) {
  using enum ProfileStepKind;
  const RunSummary summary = summarized(slow_tile_report());
  EXPECT_THAT(summary.critical_path.pieces,
              ElementsAre(piece(3, 0, Compute, "gemm", 0, 30), piece(3, 0, Compute, "add", 30, 40),
                          piece(3, 1, Synchronization, "step", 40, 44),
                          piece(1, 1, Exchange, "step", 44, 50)));
  // Phase 0: 40 ns on the path against a mean of 20: balanced, the run
  // would be 20 ns shorter. The cost splits 30:10 over gemm and add.
  const PhaseSummary& phase = summary.phases[0];
  EXPECT_EQ(phase.critical_path_ns, 40u);
  EXPECT_EQ(phase.critical_path_tile, 3u);
  EXPECT_EQ(phase.critical_path_kernel, "gemm");
  EXPECT_EQ(phase.imbalance_cost_ns, 20u);
  EXPECT_DOUBLE_EQ(phase.imbalance->load_balance, 0.5);
  EXPECT_EQ(summary.imbalance_cost_ns, 20u);
  EXPECT_DOUBLE_EQ(summary.imbalance_cost_share, 0.4);
  ASSERT_EQ(summary.kernels.size(), 2u);
  EXPECT_EQ(summary.kernels[0].name, "gemm");
  EXPECT_EQ(summary.kernels[0].imbalance_cost_ns, 15u);
  EXPECT_EQ(summary.kernels[1].imbalance_cost_ns, 5u);
  // Mean compute 20, largest 40, run 50.
  EXPECT_DOUBLE_EQ(summary.efficiency.load_balance, 0.5);
  EXPECT_DOUBLE_EQ(summary.efficiency.communication, 0.8);
  EXPECT_DOUBLE_EQ(summary.efficiency.parallel, 0.4);

  // The figures reach both outputs.
  std::ostringstream json;
  ASSERT_TRUE(write_summary_json(summary, json).has_value());
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(json.str());
  EXPECT_EQ(parsed.at("critical_path").at("total_ns"), 50);
  EXPECT_EQ(parsed.at("critical_path").at("barriers"), 1);
  EXPECT_EQ(parsed.at("efficiency").at("load_balance"), 0.5);
  EXPECT_EQ(parsed.at("efficiency").at("communication"), 0.8);
  EXPECT_EQ(parsed.at("efficiency").at("parallel"), summary.efficiency.parallel);
  EXPECT_EQ(parsed.at("imbalance_cost_ns"), 20);
  EXPECT_EQ(parsed.at("phases").at(0).at("critical_path_ns"), 40);
  EXPECT_EQ(parsed.at("phases").at(0).at("critical_path_tile"), 3);
  EXPECT_EQ(parsed.at("phases").at(0).at("imbalance_cost_ns"), 20);
  std::ostringstream text;
  ASSERT_TRUE(write_summary_text(summary, text, {.top_rows = 5}).has_value());
  EXPECT_THAT(text.str(),
              HasSubstr("balanced compute would save about 0.020 us (40.0%) of the run"));
  EXPECT_THAT(text.str(), HasSubstr("what to fix first (1 of 1)\n"));
}

// Tile 4 writes its samples in the boundary form (each starts where the
// one before ended) and arrives twice at phase 1's barrier, at 30 and 35:
// its second arrival is the last, so the walk stays on it and then counts
// the first as an ordinary sample.
TEST(CriticalPathTest, ATileArrivingTwiceAtOneBarrier) {
  using enum ProfileStepKind;
  const ProfileReport report{.clock_hz = 1'000'000'000,
                             .tiles = {tile(6, {{0, Compute, "k", 0, 20},
                                                {1, Synchronization, "", 25, 50},
                                                {1, Exchange, "", 50, 60}}),
                                       tile(4, {{0, Compute, "k", 0, 30},
                                                {1, Synchronization, "", 30, 35},
                                                {1, Synchronization, "", 35, 50},
                                                {1, Exchange, "", 50, 60}})}};
  const RunSummary summary = summarized(report);
  EXPECT_THAT(
      summary.critical_path.pieces,
      ElementsAre(piece(4, 0, Compute, "k", 0, 30), piece(4, 1, Synchronization, "step", 30, 35),
                  piece(4, 1, Synchronization, "step", 35, 50),
                  piece(4, 1, Exchange, "step", 50, 60)));
  EXPECT_EQ(summary.critical_path.barriers, 1u);
  EXPECT_EQ(summary.phases[0].imbalance_cost_ns, 5u);  // 30 against a mean of 25
}

// Where tiles leave a barrier at different times, the last arrival may end
// before the cursor, or start after it: the path then misses time, but
// never counts more than the run.
TEST(CriticalPathTest, UnalignedBarriersNeverAddUpToMoreThanTheRun) {
  using enum ProfileStepKind;
  // Tile 1 leaves at 20, before tile 2 even arrives at 30: the walk stays
  // on tile 1.
  const ProfileReport later{
      .clock_hz = 1'000'000'000,
      .tiles = {tile(1, {{0, Synchronization, "", 0, 20}, {0, Exchange, "", 20, 60}}),
                tile(2, {{0, Synchronization, "", 30, 40}, {0, Exchange, "", 40, 50}})}};
  RunSummary summary = summarized(later);
  EXPECT_THAT(summary.critical_path.pieces, ElementsAre(piece(1, 0, Synchronization, "step", 0, 20),
                                                        piece(1, 0, Exchange, "step", 20, 60)));
  EXPECT_EQ(summary.critical_path.total_ns, 60u);
  // Tile 2 leaves at 35 and tile 1 at 50: jumping to tile 2 at 50 misses
  // 35..50.
  const ProfileReport early{
      .clock_hz = 1'000'000'000,
      .tiles = {tile(1, {{0, Synchronization, "", 0, 50}, {0, Exchange, "", 50, 60}}),
                tile(2, {{0, Synchronization, "", 30, 35}})}};
  summary = summarized(early);
  EXPECT_THAT(summary.critical_path.pieces,
              ElementsAre(piece(2, 0, std::nullopt, "", 0, 30),
                          piece(2, 0, Synchronization, "step", 30, 35),
                          piece(1, 0, Exchange, "step", 50, 60)));
  EXPECT_EQ(summary.critical_path.total_ns, 45u);
  EXPECT_EQ(summary.phases[0].critical_path_ns, 45u);
  EXPECT_EQ(summary.phases[0].critical_path_share, 1.0);
}

TEST(RunSummaryTest, ATileListedTwiceCountsOnceAndTiesGoToTheLowestTile) {
  using enum ProfileStepKind;
  // Tile 5 comes back to phase 3 in a second entry: its two runs add up to
  // 40 ns of compute, as slow as tile 1's, and both end at 40.
  const ProfileReport report{
      .clock_hz = 1'000'000'000,
      .tiles = {tile(5, {{3, Compute, "k", 0, 20}}), tile(1, {{3, Compute, "k", 0, 40}}),
                tile(5, {{3, Compute, "k", 20, 40}})}};
  const RunSummary summary = summarized(report);
  ASSERT_EQ(summary.phases.size(), 1u);
  const PhaseSummary& phase = summary.phases[0];
  EXPECT_EQ(phase.tiles, 2u);
  EXPECT_EQ(phase.critical_tile, 1u);
  ASSERT_TRUE(phase.imbalance.has_value());
  EXPECT_EQ(phase.imbalance->slowest_tile, 1u);
  EXPECT_EQ(phase.imbalance->ratio, 1.0);
  ASSERT_EQ(summary.tiles.size(), 2u);
  EXPECT_EQ(summary.tiles[1].physical_tile, 5u);
  EXPECT_EQ(summary.tiles[1].samples, 2u);
  EXPECT_EQ(summary.tiles[1].busy_ns, 40u);
}

// A phase that lists one physical tile in many entries (more than a short
// sort handles by insertion) still counts it once, with its runs added up.
TEST(RunSummaryTest, ATileListedManyTimesInAPhaseCountsOnce) {
  using enum ProfileStepKind;
  constexpr uint64_t LISTINGS = 40;
  ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {}};
  report.tiles.push_back(tile(9, {{0, Compute, "k", 0, 50}}));
  for (uint64_t i = 0; i < LISTINGS; ++i) {
    report.tiles.push_back(tile(3, {{0, Compute, "k", 2 * i, 2 * i + 2}}));
  }
  report.tiles.push_back(tile(1, {{0, Compute, "k", 0, 10}}));
  const RunSummary summary = summarized(report);
  ASSERT_EQ(summary.phases.size(), 1u);
  const PhaseSummary& phase = summary.phases[0];
  EXPECT_EQ(phase.tiles, 3u);
  EXPECT_EQ(phase.samples, LISTINGS + 2);
  EXPECT_EQ(phase.critical_tile, 3u);  // its last run ends at 80
  ASSERT_TRUE(phase.imbalance.has_value());
  EXPECT_EQ(phase.imbalance->slowest_tile, 3u);
  EXPECT_EQ(phase.imbalance->slowest_compute_ns, 2 * LISTINGS);
  EXPECT_EQ(phase.imbalance->computing_tiles, 3u);
  ASSERT_EQ(summary.tiles.size(), 3u);
  EXPECT_EQ(summary.tiles[1].physical_tile, 3u);
  EXPECT_EQ(summary.tiles[1].samples, LISTINGS);
}

// The critical tile of a phase with barriers is the last arrival at the
// barrier waited at longest, whichever epoch that is: here the second, whose
// last arrival (tile 6) is neither the first barrier's nor the lower tile.
//
//   ns      0  5    10   20         35   50
//   tile 2     [e0 sync][ex][e1 sync......][ex]
//   tile 6  [e0 sync...][ex]          [e1][ex]
TEST(RunSummaryTest, TheCriticalTileIsTheLastArrivalAtTheLongestWaitOfAnyEpoch) {
  using enum ProfileStepKind;
  const ProfileReport report{.clock_hz = 1'000'000'000,
                             .tiles = {epoch_tile(2, {{0, 0, Synchronization, "", 5, 10},
                                                      {0, 0, Exchange, "", 10, 20},
                                                      {0, 1, Synchronization, "", 20, 40},
                                                      {0, 1, Exchange, "", 40, 50}}),
                                       epoch_tile(6, {{0, 0, Synchronization, "", 0, 10},
                                                      {0, 0, Exchange, "", 10, 20},
                                                      {0, 1, Synchronization, "", 35, 40},
                                                      {0, 1, Exchange, "", 40, 50}})}};
  const RunSummary summary = summarized(report);
  ASSERT_EQ(summary.phases.size(), 1u);
  EXPECT_EQ(summary.phases[0].barrier_wait_ns, 5u + 15u);
  EXPECT_EQ(summary.phases[0].critical_tile, 6u);
}

// Figures at the edges of what a report holds, each checked on both report
// types.
TEST(RunSummaryTest, FiguresAtTheEdges) {
  using enum ProfileStepKind;
  {
    SCOPED_TRACE("a kind from outside the enumeration counts in no category");
    ProfileReport report{.clock_hz = 1'000'000'000,
                         .tiles = {tile(1, {{0, Compute, "k", 0, 10}, {0, Idle, "", 10, 30}})}};
    report.tiles[0].samples[1].step.kind = static_cast<ProfileStepKind>(7);
    const RunSummary summary = summarized(report);
    EXPECT_EQ(summary.samples, 2u);
    EXPECT_EQ(summary.time, (CategoryTimes{.compute_ns = 10}));
    EXPECT_EQ(summary.duration_ns, 30u);
  }
  {
    SCOPED_TRACE("kernels of equal time go by name; phases past a million by number");
    const RunSummary summary =
        summarized(ProfileReport{.clock_hz = 1'000'000'000,
                                 .tiles = {tile(1, {{3'000'000, Compute, "mul", 0, 10},
                                                    {2'000'000, Compute, "add", 10, 20},
                                                    {3'000'000, Compute, "sub", 20, 30}})}});
    ASSERT_EQ(summary.kernels.size(), 3u);
    EXPECT_EQ(summary.kernels[0].name, "add");
    EXPECT_EQ(summary.kernels[1].name, "mul");
    EXPECT_EQ(summary.kernels[2].name, "sub");
    ASSERT_EQ(summary.phases.size(), 2u);
    EXPECT_EQ(summary.phases[0].phase, 2'000'000u);
    EXPECT_EQ(summary.phases[1].phase, 3'000'000u);
    EXPECT_EQ(summary.phases[1].samples, 2u);  // one phase, come back to
    EXPECT_EQ(summary.phases[1].imbalance->slowest_compute_ns, 20u);
  }
  {
    SCOPED_TRACE("a tile that comes back to a phase it left is one tile there");
    const RunSummary summary = summarized(ProfileReport{
        .clock_hz = 1'000'000'000,
        .tiles = {
            tile(4, {{0, Idle, "", 0, 5}, {1, Compute, "k", 5, 10}, {0, Compute, "k", 10, 40}}),
            tile(2, {{0, Compute, "k", 0, 30}})}});
    ASSERT_EQ(summary.phases.size(), 2u);
    const PhaseSummary& phase = summary.phases[0];
    EXPECT_EQ(phase.tiles, 2u);
    EXPECT_EQ(phase.critical_tile, 4u);
    ASSERT_TRUE(phase.imbalance.has_value());
    EXPECT_EQ(phase.imbalance->computing_tiles, 2u);
    EXPECT_EQ(phase.imbalance->slowest_tile, 2u);  // 30 ns against tile 4's 30: the lower tile
  }
  {
    SCOPED_TRACE("a tile listed twice computes in its second listing only");
    const RunSummary summary = summarized(
        ProfileReport{.clock_hz = 1'000'000'000,
                      .tiles = {tile(4, {{0, Idle, "", 0, 5}}), tile(9, {{0, Compute, "k", 0, 8}}),
                                tile(4, {{0, Compute, "k", 5, 15}})}});
    ASSERT_EQ(summary.phases.size(), 1u);
    ASSERT_TRUE(summary.phases[0].imbalance.has_value());
    EXPECT_EQ(summary.phases[0].imbalance->computing_tiles, 2u);
    EXPECT_EQ(summary.phases[0].imbalance->slowest_tile, 4u);
  }
  {
    SCOPED_TRACE("compute of no time is balanced");
    const RunSummary summary = summarized(ProfileReport{
        .clock_hz = 1'000'000'000,
        .tiles = {tile(1, {{0, Compute, "k", 5, 5}}), tile(2, {{0, Compute, "k", 5, 5}})}});
    ASSERT_TRUE(summary.phases.at(0).imbalance.has_value());
    EXPECT_EQ(summary.phases[0].imbalance->ratio, 1.0);
  }
  {
    SCOPED_TRACE("of barriers waited at equally long, the lower last arrival");
    const RunSummary summary =
        summarized(ProfileReport{.clock_hz = 1'000'000'000,
                                 .tiles = {epoch_tile(6, {{0, 0, Synchronization, "", 10, 12},
                                                          {0, 1, Synchronization, "", 12, 20}}),
                                           epoch_tile(3, {{0, 0, Synchronization, "", 0, 12},
                                                          {0, 1, Synchronization, "", 22, 24}})}});
    EXPECT_EQ(summary.phases.at(0).barrier_wait_ns, 20u);
    EXPECT_EQ(summary.phases[0].critical_tile, 3u);
  }
}

// At 1 Hz a sample may run for nearly 2^32 cycles, about 4.3e18 ns: a tile
// of five such samples ends past 2^64 ns, which the summary refuses.
TEST(RunSummaryTest, RefusesASampleEndingBeyond64BitsOfNanoseconds) {
  using enum ProfileStepKind;
  TileProfile long_tile{.physical_tile = 0, .samples = {}};
  for (uint32_t i = 0; i < 5; ++i) {
    long_tile.samples.push_back({ProfileStep{.local_index = i,
                                             .phase = 0,
                                             .epoch = 0,
                                             .operation = "op",
                                             .kind = Compute,
                                             .kernel = "k",
                                             .metadata = {}},
                                 0xFFFFFFFF - i, 0xFFFFFFFE - i});
  }
  const ProfileReport report{.clock_hz = 1, .tiles = {long_tile}};
  const auto compact = kelm_runtime::profiling_test::compact_report_of(report);
  for (const kelm_runtime::Result<RunSummary>& summary :
       {summarize(report), summarize(compact->report)}) {
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().message, "profile time exceeds the summary's nanosecond range");
  }
}

TEST(RunSummaryTest, AnEmptyReportHasNoPhasesAndZeroShares) {
  const RunSummary summary =
      summarized(ProfileReport{.clock_hz = 1, .tiles = {{.physical_tile = 3, .samples = {}}}});
  EXPECT_EQ(summary.duration_ns, 0u);
  EXPECT_TRUE(summary.phases.empty());
  EXPECT_TRUE(summary.kernels.empty());
  ASSERT_EQ(summary.tiles.size(), 1u);
  EXPECT_EQ(summary.tiles[0].busy_fraction, 0.0);

  // Its files are empty but valid.
  std::ostringstream json;
  ASSERT_TRUE(write_summary_json(summary, json).has_value());
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(json.str());
  EXPECT_TRUE(parsed.at("phases").empty());
  EXPECT_TRUE(parsed.at("kernels").empty());
  std::ostringstream text;
  ASSERT_TRUE(write_summary_text(summary, text, {.top_rows = 3}).has_value());
  EXPECT_THAT(text.str(), HasSubstr("run: 1 tiles, 0 samples, 0 phases in 0.000 us"));
  EXPECT_THAT(text.str(), HasSubstr("phases by critical-path time (0 of 0)\n"));
  std::ostringstream svg;
  ASSERT_TRUE(write_phase_chart_svg(summary, svg).has_value());
  EXPECT_TRUE(test_xml::ParsedXml(svg.str()).ok());
}

TEST(RunSummaryTest, RefusesAZeroClock) {
  const kelm_runtime::Result<RunSummary> summary =
      summarize(ProfileReport{.clock_hz = 0, .tiles = {}});
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().message,
            "profile clock_hz is 0, so cycles cannot be converted to time");
}

// At 1 Hz a tile whose counter runs twice round the circle spans nearly
// 8.6e18 ns: two such tiles still sum below 2^64 ns, three do not, and a
// summary whose totals would wrap is refused rather than written wrong.
TEST(RunSummaryTest, RefusesTimeSummedOverTilesBeyond64Bits) {
  const auto long_tile = [](uint32_t physical) {
    const ProfileStep step{.local_index = 0,
                           .phase = 0,
                           .epoch = 0,
                           .operation = "op",
                           .kind = ProfileStepKind::Compute,
                           .kernel = "",
                           .metadata = {}};
    return TileProfile{.physical_tile = physical,
                       .samples = {{step, 0, 0xFFFFFFFF}, {step, 0xFFFFFFFF, 0xFFFFFFFE}}};
  };
  constexpr uint64_t SPAN_NS = 2 * 0xFFFFFFFFull * 1'000'000'000;
  ProfileReport report{.clock_hz = 1, .tiles = {long_tile(0), long_tile(1)}};
  const RunSummary two = summarized(report);
  EXPECT_EQ(two.time.compute_ns, 2 * SPAN_NS);
  EXPECT_EQ(two.kernels.at(0).total_ns, 2 * SPAN_NS);

  report.tiles.push_back(long_tile(2));
  const kelm_runtime::Result<RunSummary> three = summarize(report);
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().message, "profile time exceeds the summary's nanosecond range");
}

// At 1 Hz, tiles that arrive at a barrier at 0 while one arrives near 2^32
// cycles wait about 4.3e18 ns each: four such waits still fit 64 bits, five
// do not, though every tile's own span does.
TEST(RunSummaryTest, RefusesABarrierWaitBeyond64Bits) {
  using enum ProfileStepKind;
  constexpr uint64_t LATE = 0xFFFFFFFF;
  const auto report_with = [&](uint32_t early_tiles) {
    ProfileReport report{.clock_hz = 1, .tiles = {}};
    report.tiles.push_back(
        tile(0, {{0, Compute, "k", 0, LATE}, {0, Synchronization, "", LATE, LATE}}));
    for (uint32_t t = 1; t <= early_tiles; ++t) {
      report.tiles.push_back(tile(t, {{0, Synchronization, "", 0, 0}}));
    }
    return report;
  };
  const RunSummary four = summarized(report_with(4));
  EXPECT_EQ(four.barrier_wait_ns, 4 * LATE * 1'000'000'000);
  EXPECT_EQ(four.phases.at(0).critical_tile, 0u);

  const kelm_runtime::Result<RunSummary> five = summarize(report_with(5));
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error().message, "profile time exceeds the summary's nanosecond range");
}

TEST(RunSummaryTest, TextHasTheTotalsAndAlignedTables) {
  std::ostringstream out;
  ASSERT_TRUE(write_summary_text(summarized(hand_report()), out, {.top_rows = 1}).has_value());
  EXPECT_EQ(out.str(),
            "run: 4 tiles, 10 samples, 2 phases in 0.125 us (clock 1000000000 Hz)\n"
            "time over all tiles: compute 51.7%, exchange 25.2%, synchronization 19.0%, idle "
            "3.4% (between samples 0.7%)\n"
            "barrier wait: 3.4% of the time over all tiles (part of synchronization)\n"
            "critical path: 0.125 us through 1 barriers: compute 64.0%, exchange 20.0%, "
            "synchronization 12.0%, idle 0.0%, between samples 4.0%\n"
            "most on the path: tiles 2 (100.0%) of 1 on it\n"
            "parallel efficiency 40.0% = load balance 62.5% x communication efficiency 64.0%\n"
            "\n"
            "phases by critical-path time (1 of 2)\n"
            "phase  path us  share  path tile  kernel  duration us  critical tile  compute  "
            "exchange  synchronization  barrier wait  idle\n"
            "    1    0.080  64.0%          2  gemm          0.085              2    93.8%      "
            "0.0%             0.0%          0.0%  6.2%\n"
            "\n"
            "what to fix first (1 of 1)\n"
            "balanced compute would save about 0.005 us (4.0%) of the run\n"
            "phase  kernel  path tile  cost us  of run  path compute us  mean us  imbalance\n"
            "    1  gemm            2    0.005    4.0%            0.080    0.075       1.07\n"
            "\n"
            "kernels by total time (1 of 2)\n"
            "kernel  count  total us  mean us  max us  share  path us  imbalance cost us\n"
            "gemm        2     0.140    0.070   0.080  93.3%    0.080              0.005\n"
            "\n"
            "most imbalanced compute phases (1 of 1)\n"
            "phase  imbalance  slowest tile  slowest us  mean us  computing tiles\n"
            "    1       1.07             2       0.080    0.075                2\n"
            "\n"
            "busiest tiles (1 of 4)\n"
            "busy fraction: most 84.0% (tile 2), median 16.0%, least 0.0% (tile 9)\n"
            "tile   busy  compute us  exchange us  synchronization us  idle us  samples\n"
            "   2  84.0%       0.080        0.025               0.015    0.000        3\n");
}

TEST(RunSummaryTest, JsonHoldsEveryFigureUnderStableKeys) {
  std::ostringstream out;
  ASSERT_TRUE(write_summary_json(summarized(hand_report()), out).has_value());
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(out.str());
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ElementsAre("clock_hz", "origin_cycle", "samples", "start_ns", "end_ns", "duration_ns",
                        "time_ns", "barrier_wait_ns", "critical_path", "efficiency",
                        "imbalance_cost_ns", "imbalance_cost_share", "phases", "kernels", "tiles"));
  EXPECT_EQ(json.at("critical_path").dump(),
            R"({"total_ns":125,"barriers":1,"time_ns":{"compute":80,"exchange":25,)"
            R"("synchronization":15,"idle":0,"between_samples":5},)"
            R"("tiles":[{"tile":2,"pieces":4,"time_ns":125}]})");
  EXPECT_EQ(json.at("efficiency").dump(),
            R"({"load_balance":0.625,"communication":0.64,"parallel":0.4})");
  EXPECT_EQ(json.at("phases").at(0).at("critical_path_kernel"), nullptr);
  EXPECT_EQ(json.at("time_ns").dump(),
            R"({"compute":150,"exchange":73,"synchronization":55,"idle":10,"between_samples":2})");
  EXPECT_EQ(json.at("phases").at(0).at("imbalance"), nullptr);
  EXPECT_EQ(json.at("phases").at(1).dump(),
            R"({"phase":1,"start_ns":40,"end_ns":125,"duration_ns":85,"critical_tile":2,)"
            R"("tiles":3,"samples":4,"time_ns":{"compute":150,"exchange":0,)"
            R"("synchronization":0,"idle":10,"between_samples":0},"barrier_wait_ns":0,)"
            R"("barrier_wait_share":0.0,"imbalance":{"slowest_tile":2,)"
            R"("slowest_compute_ns":80,"computing_tiles":2,"mean_compute_ns":75.0,)"
            R"("ratio":1.0666666666666667,"load_balance":0.9375},"critical_path_ns":80,)"
            R"("critical_path_share":0.64,"critical_path_tile":2,"critical_path_kernel":"gemm",)"
            R"("imbalance_cost_ns":5})");
  EXPECT_EQ(json.at("kernels").at(1).dump(),
            R"({"name":"add","count":1,"total_ns":10,"mean_ns":10.0,"max_ns":10,)"
            R"("share":0.06666666666666667,"critical_path_ns":0,"imbalance_cost_ns":0})");
  EXPECT_EQ(json.at("tiles").at(3).dump(),
            R"({"tile":9,"samples":0,"time_ns":{"compute":0,"exchange":0,"synchronization":0,)"
            R"("idle":0},"busy_ns":0,"busy_fraction":0.0})");
}

TEST(RunSummaryTest, NamesAreEscapedInJsonAndKeptInText) {
  ProfileReport report = hand_report();
  report.tiles[0].samples[2].step.kernel = "ge\"mm\xFF";
  const RunSummary summary = summarized(report);
  std::ostringstream json;
  ASSERT_TRUE(write_summary_json(summary, json).has_value());
  EXPECT_EQ(nlohmann::ordered_json::parse(json.str()).at("kernels").at(1).at("name"),
            "ge\"mm\xEF\xBF\xBD");
  std::ostringstream text;
  ASSERT_TRUE(write_summary_text(summary, text, {.top_rows = 3}).has_value());
  EXPECT_THAT(
      text.str(),
      HasSubstr(
          "\nge\"mm\xFF      1     0.060    0.060   0.060  40.0%    0.000              0.000\n"));
}

TEST(PhaseChartTest, OneBarPerPhaseWithItsDetailsAndTheLongestLabelled) {
  using enum ProfileStepKind;
  // Twelve phases of growing length, one after the other on one tile.
  std::vector<Sample> samples;
  uint64_t at = 0;
  for (uint32_t phase = 0; phase < 12; ++phase) {
    samples.push_back({phase, phase % 2 ? Compute : Exchange, "k", at, at + 10 * (phase + 1)});
    at += 10 * (phase + 1);
  }
  const RunSummary summary =
      summarized(ProfileReport{.clock_hz = 1'000'000'000, .tiles = {tile(6, samples)}});
  std::ostringstream out;
  ASSERT_TRUE(write_phase_chart_svg(summary, out).has_value());
  const test_xml::ParsedXml svg(out.str());
  ASSERT_TRUE(svg.ok()) << svg.error();
  const std::vector<std::string> titles = svg.values("//svg:g/svg:title");
  ASSERT_EQ(titles.size(), 12u);
  EXPECT_THAT(titles[11], HasSubstr("phase 11\n0.660 to 0.780 us, 0.120 us\ncritical tile 6"));
  // Phases 2 to 11 are the ten longest.
  EXPECT_THAT(svg.values("//svg:text[@class='label']"),
              ElementsAre("11", "10", "9", "8", "7", "6", "5", "4", "3", "2"));
  // The phases follow one another, so they share one lane.
  const std::vector<std::string> tops = svg.values("//svg:rect[@class='bar']/@y");
  ASSERT_EQ(tops.size(), 12u);
  for (const std::string& y : tops) EXPECT_EQ(y, tops[0]);
}

// slow_tile_report()'s path spends 0..40 ns in phase 0 and 40..50 ns in
// phase 1: on the 1190-pixel axis from x 60, strips of 952 and 238 pixels.
TEST(PhaseChartTest, AStripUnderEachBarMarksThePhasesTimeOnTheCriticalPath) {
  std::ostringstream out;
  ASSERT_TRUE(write_phase_chart_svg(summarized(slow_tile_report()), out).has_value());
  const test_xml::ParsedXml svg(out.str());
  ASSERT_TRUE(svg.ok()) << svg.error();
  EXPECT_THAT(svg.values("//svg:g/svg:rect[@fill='#1a1a1a']/@x"), ElementsAre("60.00", "1012.00"));
  EXPECT_THAT(svg.values("//svg:g/svg:rect[@fill='#1a1a1a']/@width"),
              ElementsAre("952.00", "238.00"));
  const std::vector<std::string> titles = svg.values("//svg:g/svg:title");
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_THAT(titles[0], HasSubstr("\ncritical path 0.040 us (80.0% of it), path tile 3\n"
                                   "balanced compute would save about 0.020 us"));
  EXPECT_THAT(svg.values("//svg:text"),
              ::testing::Contains(HasSubstr("critical path: the strip under a bar")));
}

// A summary of hand-made phases for the chart alone: each phase's time is
// all compute unless given, and the run spans the phases.
RunSummary chart_summary(std::vector<PhaseSummary> phases) {
  RunSummary summary;
  summary.start_ns = phases.empty() ? 0 : phases[0].start_ns;
  for (PhaseSummary& phase : phases) {
    phase.duration_ns = phase.end_ns - phase.start_ns;
    summary.start_ns = std::min(summary.start_ns, phase.start_ns);
    summary.end_ns = std::max(summary.end_ns, phase.end_ns);
  }
  summary.duration_ns = summary.end_ns - summary.start_ns;
  summary.phases = std::move(phases);
  return summary;
}

PhaseSummary chart_phase(uint32_t number, uint64_t start, uint64_t end) {
  PhaseSummary phase;
  phase.phase = number;
  phase.start_ns = start;
  phase.end_ns = end;
  phase.time.compute_ns = end - start;
  return phase;
}

// Where the longest phases' numbers go: after the bar, before it where the
// bar ends at the right edge, and nowhere where they would cover a label
// already placed (longer phases first, equal ones by number).
TEST(PhaseChartTest, LabelsGoBesideTheirBarsWithoutCoveringEachOther) {
  struct Case {
    const char* name;
    std::vector<PhaseSummary> phases;
    std::vector<std::pair<std::string, std::string>> labels;  // text and anchor, in order
  };
  // 130 phases that all overlap take a lane each, too close for a label per
  // lane: of the ten longest (all equal, so 0 to 9), every other one shows.
  std::vector<PhaseSummary> staircase;
  for (uint32_t i = 0; i < 130; ++i) staircase.push_back(chart_phase(i, 10 * i, 10 * i + 10000));
  const Case cases[] = {
      {"after the bar, and before it where a long number has no room after",
       {chart_phase(1, 0, 100), chart_phase(1002, 100, 1000)},
       {{"1002", "end"}, {"1", "start"}}},
      {"a label that would cover a longer phase's is left out",
       staircase,
       {{"0", "start"}, {"2", "start"}, {"4", "start"}, {"6", "start"}, {"8", "start"}}},
      {"a short phase right after a long one in its lane loses its label",
       {chart_phase(1, 0, 1000), chart_phase(2, 1000, 1001)},
       {{"1", "start"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    ASSERT_TRUE(write_phase_chart_svg(chart_summary(c.phases), out).has_value());
    const test_xml::ParsedXml svg(out.str());
    ASSERT_TRUE(svg.ok()) << svg.error();
    const std::vector<std::string> texts = svg.values("//svg:text[@class='label']");
    const std::vector<std::string> anchors = svg.values("//svg:text[@class='label']/@text-anchor");
    ASSERT_EQ(texts.size(), anchors.size());
    std::vector<std::pair<std::string, std::string>> labels;
    for (size_t i = 0; i < texts.size(); ++i) labels.emplace_back(texts[i], anchors[i]);
    EXPECT_EQ(labels, c.labels);
  }
}

// Phases that start together take lanes by number, whatever their order in
// the summary; a phase with no time in it is drawn, in grey.
TEST(PhaseChartTest, EqualStartsTakeLanesByNumberAndAnEmptyPhaseIsGrey) {
  PhaseSummary empty = chart_phase(2, 500, 600);
  empty.time = {};
  const RunSummary summary = chart_summary({chart_phase(5, 0, 400), chart_phase(3, 0, 300), empty});
  std::ostringstream out;
  ASSERT_TRUE(write_phase_chart_svg(summary, out).has_value());
  const test_xml::ParsedXml svg(out.str());
  ASSERT_TRUE(svg.ok()) << svg.error();
  // Bars in the summary's order: phases 5, 3 and 2.
  const std::vector<std::string> tops = svg.values("//svg:rect[@class='bar']/@y");
  ASSERT_EQ(tops.size(), 3u);
  EXPECT_LT(std::stod(tops[1]), std::stod(tops[0]));  // phase 3 above phase 5
  EXPECT_EQ(tops[2], tops[1]);                        // phase 2 follows phase 3 in its lane
  EXPECT_EQ(svg.values("//svg:g[svg:title]/svg:rect[@fill='#e8e8e8']/@x").size(), 1u);
  EXPECT_EQ(svg.count("//svg:g[svg:title]/svg:rect[@fill]"), 3u);  // 5, 3 and the grey one
}

TEST(PhaseChartTest, AnEmptySummaryIsAValidPicture) {
  std::ostringstream out;
  ASSERT_TRUE(write_phase_chart_svg(RunSummary{}, out).has_value());
  const test_xml::ParsedXml svg(out.str());
  ASSERT_TRUE(svg.ok()) << svg.error();
  EXPECT_EQ(svg.count("//svg:g/svg:title"), 0u);
}

TEST(SummaryWritersTest, ReportAFailedStream) {
  const RunSummary summary = summarized(hand_report());
  const auto failed = [](auto write) {
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    const kelm_runtime::Result<void> result = write(out);
    return result.has_value() ? std::string("written") : result.error().message;
  };
  EXPECT_EQ(failed([&](std::ostream& out) { return write_summary_text(summary, out); }),
            "report output stream failed");
  EXPECT_EQ(failed([&](std::ostream& out) { return write_summary_json(summary, out); }),
            "report output stream failed");
  EXPECT_EQ(failed([&](std::ostream& out) { return write_phase_chart_svg(summary, out); }),
            "report output stream failed");
}

}  // namespace
}  // namespace kelm_report
