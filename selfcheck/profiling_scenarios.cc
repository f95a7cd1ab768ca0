/*
 * Checks how profile steps are named, described and laid out: exchange and synchronisation steps
 * before another exchange, the steps and boundary flags of phase-granularity profiling, decoding
 * of shared boundary timestamps, refusal of a wrapping tile offset, and labels in the allocator
 * memory profile. Schedules and programs are built by hand around one compute command,
 * add_on_tile_1. Each check is a plain function listed in SCENARIOS, handed out by
 * profiling_scenarios.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "kelm/compiler/schedule.h"
#include "kelm/exchange/topology.h"
#include "kelm/runtime/executable_graph.h"
#include "kelm/runtime/profiling/allocator_memory_profile.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "kelm/runtime/profiling/profile_step.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "selfcheck/scenario.h"

namespace kelm_selfcheck {
namespace {

using kelm_compiler::KernelCommand;
using kelm_compiler::LoweredTileProgram;
using kelm_compiler::LoweredTileStep;
using kelm_compiler::Phase;
using kelm_compiler::Schedule;
using kelm_package::ProfileMetadata;
using kelm_package::ProfileStepKind;

// A compute command on tile 1 whose specialization supplies the operation and role that idle step
// names quote, as in "idle during add_u32 (elementwise)".
KernelCommand add_on_tile_1() {
  KernelCommand command;
  command.tile = 1;
  command.specialization = {.operation = "add_u32",
                            .shape = {64},
                            .worker_count = 6,
                            .role = "elementwise",
                            .alignment = 0};
  return command;
}

// An exchange that is followed by another exchange has no next command to
// name it after, and its synchronisation keeps only "active".
void ExchangeBeforeAnotherExchangeIsNamedByItsPhase() {
  Schedule schedule;
  // Phase 0 is an exchange whose following phase is another exchange, so no compute command
  // follows it directly.
  schedule.phases = {Phase{Phase::Exchange{}}, Phase{Phase::Exchange{}},
                     Phase{Phase::Compute{{2}, {add_on_tile_1()}}}};
  const kelm_package::ProfileStep exchange =
      kelm_runtime::exchange_profile_step(schedule, 0, 0, 0, 0, true);
  EXPECT_EQ(exchange.operation, "exchange phase 0");
  // Every entry is checked by prefix, so any next_ field fails, not only one known name.
  for (const ProfileMetadata& entry : exchange.metadata) {
    EXPECT_NE(entry.name.substr(0, 5), "next_") << entry.name;
  }
  const kelm_package::ProfileStep sync =
      kelm_runtime::synchronization_profile_step(schedule, 0, 0, 0, 0, true);
  EXPECT_EQ(sync.operation, "sync before exchange phase 0");
  EXPECT_EQ(sync.metadata, (std::vector<ProfileMetadata>{{"active", "true"}}));
}

// At phase granularity an inactive exchange epoch costs a sync and an
// exchange step and the idle compute phase one step; each set flag ends
// exactly one profile step.
void PhaseGranularityFlagsOneBoundaryPerProfileStep() {
  Schedule schedule;
  schedule.phases = {Phase{Phase::Exchange{}}, Phase{Phase::Compute{{2}, {add_on_tile_1()}}}};
  LoweredTileProgram program{.tile = 0, .steps = {}};
  // The row holds only the selector-0 word, which the test builders use for an inactive exchange;
  // it runs at phase 0, epoch 0.
  program.steps.push_back({LoweredTileStep::Exchange{
      0, 0, kelm_compiler::make_exchange_row({kelm_exchange::sans(0)})}});
  // The idle step sits at phase 1 with op {2}, matching the schedule's compute phase whose command
  // names it.
  program.steps.push_back({LoweredTileStep::IdleCompute{{2}, 1}});

  const kelm_runtime::ProfileSteps result =
      kelm_runtime::profile_steps(schedule, program, kelm_runtime::ProfileGranularity::Phase);
  ASSERT_EQ(result.steps.size(), 3u);
  EXPECT_EQ(result.steps[0].kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(result.steps[1].kind, ProfileStepKind::Exchange);
  EXPECT_EQ(result.steps[2].kind, ProfileStepKind::Idle);
  EXPECT_EQ(result.steps[2].operation, "idle during add_u32 (elementwise)");
  // The exchange's first metadata value is "false" because its row selects the inactive word.
  EXPECT_EQ(result.steps[1].metadata.front().value, "false");
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(result.steps[i].local_index, i);
  // Two boundaries carry three set flags, {true, true} and {false, true}, one for each of the
  // three steps.
  ASSERT_EQ(result.boundaries.size(), 2u);
  EXPECT_EQ(result.boundaries[0], (kelm_runtime::ProfileBoundary{true, true}));
  EXPECT_EQ(result.boundaries[1], (kelm_runtime::ProfileBoundary{false, true}));
}

// Boundary timestamps are shared: step i runs from timestamp i to i + 1.
void BoundarySamplesShareTimestampsBetweenSteps() {
  kelm_runtime::ProfileTileLayout tile{
      .steps = {}, .file_offset = 0, .physical_tile = 7, .boundary_samples = true};
  tile.steps.resize(2);
  tile.steps[1].local_index = 1;
  const kelm_runtime::ProfileLayout layout{.tiles = {tile}, .output_offset = 0};
  // Three 4-byte little-endian timestamps, 11, 23 and 47, serve two steps: step 0 spans 11 to 23
  // and step 1 spans 23 to 47.
  const std::vector<uint8_t> output = {11, 0, 0, 0, 23, 0, 0, 0, 47, 0, 0, 0};

  const auto report = layout.decode(output, 1'500'000'000);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->clock_hz, 1'500'000'000u);
  ASSERT_EQ(report->tiles.size(), 1u);
  EXPECT_EQ(report->tiles[0].physical_tile, 7u);
  ASSERT_EQ(report->tiles[0].samples.size(), 2u);
  EXPECT_EQ(report->tiles[0].samples[0].start_cycle, 11u);
  EXPECT_EQ(report->tiles[0].samples[0].end_cycle, 23u);
  EXPECT_EQ(report->tiles[0].samples[1].start_cycle, 23u);
  EXPECT_EQ(report->tiles[0].samples[1].end_cycle, 47u);
  // Each sample reports its layout step, here the one with local_index 1.
  EXPECT_EQ(report->tiles[0].samples[1].step, tile.steps[1]);
}

// A sample block whose offset lies near 2^64 is refused, not read.
void TileBlockNearTheTopOfTheIndexRangeIsRefused() {
  kelm_runtime::ProfileTileLayout tile{
      .steps = {}, .file_offset = 0, .physical_tile = 0, .boundary_samples = true};
  tile.steps.resize(1);
  tile.file_offset = std::numeric_limits<uint64_t>::max() - 3;  // offset + 8 wraps to 4
  const kelm_runtime::ProfileLayout layout{.tiles = {tile}, .output_offset = 0};
  // A 16-byte result would contain the wrapped end 4, so only detecting the wrap can refuse this
  // block.
  const std::vector<uint8_t> output(16, 0);
  const auto report = layout.decode(output, 1);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message, "profile tile range exceeds host result");
}

// Two bindings overlapping one allocation label it with both names, sorted;
// a binding that only touches it lends nothing.
void OverlappingBindingsLabelAnAllocationInNameOrder() {
  kelm_runtime::ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  // The home allocation covers 0xA0000 to 0xA1000 on logical tile 0, live from phase 0 until phase
  // 1.
  graph.schedule.allocations.push_back(
      kelm_compiler::Allocation{.tensor = {3},
                                .tile = 0,
                                .address = 0xA0000,
                                .size = 0x1000,
                                .live_from = 0,
                                .live_until = 1,
                                .kind = {kelm_compiler::AllocationKind::Home{}}});
  // Binding slices name physical tiles, so logical tile 0 is mapped through the w240 table to
  // match the allocation.
  const uint32_t physical = kelm_exchange::w240_logical_to_physical(0);
  const auto slice = [physical](uint32_t address, uint64_t size) {
    return kelm_package::RegionSlice{
        .tile = physical, .tile_address = address, .file_offset = 0, .size = size};
  };
  // weights fills 0xA0000 to 0xA0800 and bias 0xA0800 to 0xA1000, both inside the allocation;
  // before ends exactly at 0xA0000, only touching it.
  graph.host_inputs = {
      {.name = "weights", .dtype = "f32", .shape = {512}, .slices = {slice(0xA0000, 0x800)}},
      {.name = "bias", .dtype = "f32", .shape = {512}, .slices = {slice(0xA0800, 0x800)}},
      {.name = "before", .dtype = "f32", .shape = {1024}, .slices = {slice(0x9F000, 0x1000)}},
  };
  const auto profile = kelm_runtime::allocator_memory_profile(graph);
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  ASSERT_EQ(profile->tiles.size(), 1u);
  ASSERT_EQ(profile->tiles[0].regions.size(), 1u);
  // The label joins the overlapping names in sorted order, so bias precedes weights; the kind Home
  // gives the category "home".
  EXPECT_EQ(profile->tiles[0].regions[0].name, "bias, weights");
  EXPECT_EQ(profile->tiles[0].regions[0].category, "home");
}

// This order is the order in which main registers these checks under the Profiling suite.
constexpr Scenario SCENARIOS[] = {
    {"ExchangeBeforeAnotherExchangeIsNamedByItsPhase",
     &ExchangeBeforeAnotherExchangeIsNamedByItsPhase},
    {"PhaseGranularityFlagsOneBoundaryPerProfileStep",
     &PhaseGranularityFlagsOneBoundaryPerProfileStep},
    {"BoundarySamplesShareTimestampsBetweenSteps", &BoundarySamplesShareTimestampsBetweenSteps},
    {"TileBlockNearTheTopOfTheIndexRangeIsRefused", &TileBlockNearTheTopOfTheIndexRangeIsRefused},
    {"OverlappingBindingsLabelAnAllocationInNameOrder",
     &OverlappingBindingsLabelAnAllocationInNameOrder},
};

}  // namespace

std::span<const Scenario> profiling_scenarios() { return SCENARIOS; }

}  // namespace kelm_selfcheck
