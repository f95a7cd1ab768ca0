// The simulated run of the device-scale workload behaves like the device:
// barriers end together, exchange runs in lockstep, phases form a staircase
// in the summary and the slow tiles are the ones the others wait for. On the
// whole device at 2 layers, at Phase and Step granularity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kelm/exchange/topology.h"
#include "kelm/report/run_summary.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "testing/workload/device_workload.h"

namespace {

using kelm_package::ProfileReport;
using kelm_package::ProfileStepKind;
using kelm_runtime::ProfileGranularity;

const kelm_workload::DeviceWorkload& workload() {
  static const kelm_workload::DeviceWorkload instance = kelm_workload::make_device_workload(2);
  return instance;
}

// The run at `granularity`, decoded; both overloads must write the same host
// result.
ProfileReport decoded_run(ProfileGranularity granularity) {
  const kelm_workload::DeviceWorkload& w = workload();
  const std::vector<kelm_runtime::ProfileSteps> steps =
      kelm_runtime::device_profile_steps(w.graph.schedule, w.programs, granularity);
  const kelm_workload::DeviceProfileRun run = kelm_workload::make_profile_run(w, steps);
  const kelm_runtime::DeviceProfile profile =
      kelm_runtime::device_profile(w.graph.schedule, w.programs, granularity);
  EXPECT_TRUE(kelm_workload::make_profile_run(w, profile).host_result == run.host_result);
  kelm_runtime::Result<ProfileReport> report = run.layout.decode(run.host_result, run.clock_hz);
  EXPECT_TRUE(report.has_value()) << report.error().message;
  return report.value_or(ProfileReport{});
}

// The counters of the synchronisation and exchange samples of one (phase,
// epoch), each seen the same on every tile.
struct EpochCounters {
  std::set<uint32_t> sync_ends;
  std::set<uint32_t> sync_starts;
  std::set<std::pair<uint32_t, uint32_t>> exchanges;  // (start, end)
  uint64_t tiles = 0;
};

std::map<std::pair<uint32_t, uint32_t>, EpochCounters> epochs_of(const ProfileReport& report) {
  std::map<std::pair<uint32_t, uint32_t>, EpochCounters> epochs;
  for (const kelm_package::TileProfile& tile : report.tiles) {
    for (const kelm_package::CycleSample& sample : tile.samples) {
      EpochCounters& epoch = epochs[{sample.step.phase, sample.step.epoch}];
      if (sample.step.kind == ProfileStepKind::Synchronization) {
        epoch.sync_starts.insert(sample.start_cycle);
        epoch.sync_ends.insert(sample.end_cycle);
        ++epoch.tiles;
      } else if (sample.step.kind == ProfileStepKind::Exchange) {
        epoch.exchanges.insert({sample.start_cycle, sample.end_cycle});
      }
    }
  }
  return epochs;
}

TEST(DeviceRunTest, BarriersEndTogetherAndExchangeRunsInLockstep) {
  std::map<std::pair<uint32_t, uint32_t>, EpochCounters> at_step;
  for (const ProfileGranularity granularity :
       {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(granularity);
    const ProfileReport report = decoded_run(granularity);
    ASSERT_EQ(report.tiles.size(), kelm_workload::DEVICE_TILES);
    const std::map<std::pair<uint32_t, uint32_t>, EpochCounters> epochs = epochs_of(report);
    uint64_t waited = 0;
    for (const auto& [key, epoch] : epochs) {
      if (epoch.tiles == 0) continue;  // a compute phase
      SCOPED_TRACE(testing::Message() << "phase " << key.first << " epoch " << key.second);
      EXPECT_EQ(epoch.tiles, kelm_workload::DEVICE_TILES);
      ASSERT_EQ(epoch.sync_ends.size(), 1u);
      ASSERT_EQ(epoch.exchanges.size(), 1u);
      // The exchange starts as the barrier ends.
      EXPECT_EQ(epoch.exchanges.begin()->first, *epoch.sync_ends.begin());
      waited += epoch.sync_starts.size() > 1;
    }
    // Most barriers have tiles that arrive apart.
    EXPECT_GT(waited, epochs.size() / 3);
    // The timeline is the device's, whatever the granularity.
    if (granularity == ProfileGranularity::Phase) {
      at_step = epochs;
    } else {
      for (const auto& [key, epoch] : epochs) {
        if (epoch.tiles == 0) continue;
        EXPECT_EQ(epoch.sync_ends, at_step.at(key).sync_ends);
        EXPECT_EQ(epoch.exchanges, at_step.at(key).exchanges);
      }
    }
  }
}

TEST(DeviceRunTest, PhasesFormAStaircaseAndTheSlowTilesAreCritical) {
  const kelm_runtime::Result<kelm_report::RunSummary> summary =
      kelm_report::summarize(decoded_run(ProfileGranularity::Step));
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  const kelm_exchange::Topology topology = kelm_exchange::Topology::w240();
  std::set<uint32_t> slow;
  for (uint16_t t = 0; t < kelm_workload::DEVICE_TILES; ++t) {
    if (kelm_workload::slow_tile(t)) slow.insert(topology.logical_to_physical[t]);
  }
  EXPECT_EQ(slow.size(), kelm_workload::DEVICE_TILES / kelm_workload::SLOW_TILE_PERIOD);

  const std::vector<kelm_report::PhaseSummary>& phases = summary->phases;
  ASSERT_EQ(phases.size(), kelm_workload::PROLOGUE_PHASES + 2 * kelm_workload::LAYER_PHASES +
                               kelm_workload::EPILOGUE_PHASES);
  uint64_t compute_phases = 0;
  for (size_t p = 0; p < phases.size(); ++p) {
    SCOPED_TRACE(testing::Message() << "phase " << phases[p].phase);
    ASSERT_EQ(phases[p].phase, p);
    // A phase overlaps at most the one before it: its first tiles begin
    // while the last of the phase before still work.
    if (p >= 2) {
      EXPECT_GE(phases[p].start_ns, phases[p - 2].end_ns);
    }
    if (p >= 1) {
      EXPECT_GE(phases[p].end_ns, phases[p - 1].end_ns);
    }
    // The slow tiles finish every compute phase last, and the others wait
    // for them at the barrier that follows. Phase 0 opens the run: all
    // tiles arrive at once.
    if (phases[p].imbalance.has_value()) {
      ++compute_phases;
      EXPECT_TRUE(slow.contains(phases[p].critical_tile)) << phases[p].critical_tile;
      EXPECT_TRUE(slow.contains(phases[p].imbalance->slowest_tile));
    } else if (p == 0) {
      EXPECT_EQ(phases[p].barrier_wait_ns, 0u);
    } else {
      EXPECT_TRUE(slow.contains(phases[p].critical_tile)) << phases[p].critical_tile;
      EXPECT_GT(phases[p].barrier_wait_ns, 0u);
      EXPECT_LE(phases[p].barrier_wait_ns, phases[p].time.synchronization_ns);
    }
  }
  EXPECT_EQ(compute_phases, 1 + 2 * kelm_workload::LAYER_PHASES / 2 + 1);
}

// The run's critical path and what the summary predicts from it. Barriers
// release all tiles together, so the path adds up to the run exactly. The
// costliest compute phases are on slow tiles; a run without slow tiles saves
// between half and all of the predicted time (balanced tiles still differ
// by their jitter, so not quite all of it).
TEST(DeviceRunTest, TheCriticalPathAddsUpAndBalancingSavesWhatItPredicts) {
  const kelm_workload::DeviceWorkload& w = workload();
  const kelm_runtime::DeviceProfile profile =
      kelm_runtime::device_profile(w.graph.schedule, w.programs, ProfileGranularity::Step);
  const auto summary_of = [&](uint32_t slow_tile_period) {
    const kelm_workload::DeviceCompactProfileRun run =
        kelm_workload::make_profile_run(w, profile, slow_tile_period);
    const auto report = run.layout.decode(profile, run.host_result, run.clock_hz);
    EXPECT_TRUE(report.has_value()) << report.error().message;
    kelm_runtime::Result<kelm_report::RunSummary> summary = kelm_report::summarize(*report);
    EXPECT_TRUE(summary.has_value()) << summary.error().message;
    // Each phase's compute time per physical tile, for the medians below.
    std::map<uint32_t, std::map<uint32_t, uint64_t>> compute;
    const ProfileReport records = report->to_profile_report();
    for (const kelm_package::TileProfile& tile : records.tiles) {
      for (const kelm_package::CycleSample& sample : tile.samples) {
        if (sample.step.kind != ProfileStepKind::Compute) continue;
        compute[sample.step.phase][tile.physical_tile] += sample.end_cycle - sample.start_cycle;
      }
    }
    return std::pair(std::move(*summary), std::move(compute));
  };
  const auto [summary, compute_cycles] = summary_of(kelm_workload::SLOW_TILE_PERIOD);

  const kelm_report::CriticalPath& path = summary.critical_path;
  EXPECT_EQ(path.total_ns, summary.duration_ns);
  EXPECT_GT(path.barriers, 0u);
  uint64_t phases_ns = 0;
  double shares = 0;
  std::vector<const kelm_report::PhaseSummary*> costly;
  for (const kelm_report::PhaseSummary& phase : summary.phases) {
    phases_ns += phase.critical_path_ns;
    shares += phase.critical_path_share;
    if (phase.imbalance_cost_ns != 0) costly.push_back(&phase);
  }
  EXPECT_EQ(phases_ns, summary.duration_ns);
  EXPECT_NEAR(shares, 1.0, 1e-9);
  EXPECT_EQ(summary.efficiency.parallel,
            summary.efficiency.load_balance * summary.efficiency.communication);
  EXPECT_GT(summary.efficiency.parallel, 0.0);
  EXPECT_LT(summary.efficiency.parallel, 1.0);

  // The three costliest phases compute, and their path tile computes at
  // least 1.15 times the median of the tiles that compute in the phase.
  ASSERT_GE(costly.size(), 3u);
  std::sort(costly.begin(), costly.end(), [](const auto* a, const auto* b) {
    return a->imbalance_cost_ns > b->imbalance_cost_ns;
  });
  for (size_t i = 0; i < 3; ++i) {
    const kelm_report::PhaseSummary& phase = *costly[i];
    SCOPED_TRACE(testing::Message() << "phase " << phase.phase);
    ASSERT_TRUE(phase.imbalance.has_value());
    ASSERT_TRUE(phase.critical_path_tile.has_value());
    const std::map<uint32_t, uint64_t>& tiles = compute_cycles.at(phase.phase);
    std::vector<uint64_t> cycles;
    for (const auto& [tile, c] : tiles) cycles.push_back(c);
    std::nth_element(cycles.begin(), cycles.begin() + cycles.size() / 2, cycles.end());
    const uint64_t median = cycles[cycles.size() / 2];
    EXPECT_GE(static_cast<double>(tiles.at(*phase.critical_path_tile)), 1.15 * median);
  }

  const kelm_report::RunSummary balanced = summary_of(0).first;
  const uint64_t saved = summary.duration_ns - balanced.duration_ns;
  EXPECT_GT(summary.imbalance_cost_ns, 0u);
  EXPECT_GE(2 * saved, summary.imbalance_cost_ns) << saved;
  EXPECT_LE(saved, summary.imbalance_cost_ns) << saved;
}

}  // namespace
