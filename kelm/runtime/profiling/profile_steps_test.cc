/*
 * Tests profile_steps, append_exchange_profile and compact_exchange_profile on small schedules and
 * programs made with the profiling test builders. Most tests profile one program for tile 0 at one
 * or more granularities and compare step kinds, operation texts, metadata and boundary flags.
 * expect_boundaries_match_steps checks, for any result, the header's rule that the set flags line
 * up one-to-one with the steps. Death tests check the internal-error texts for programs that do
 * not match their schedule and for bad exchange indices.
 */
#include "kelm/runtime/profiling/profile_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kelm/exchange/topology.h"
#include "kelm/runtime/profiling/testing/profiling_test_builder.h"

namespace kelm_runtime {

// gtest calls this to print ProfileBoundary values, as in ElementsAre failure messages.
void PrintTo(const ProfileBoundary& boundary, std::ostream* out) {
  *out << "{after_sync " << boundary.after_sync << ", after_step " << boundary.after_step << "}";
}

namespace {

using kelm_compiler::LoweredTileProgram;
using kelm_compiler::Schedule;
using kelm_exchange::sans;
using kelm_package::ProfileStep;
using kelm_package::ProfileStepKind;
using profiling_test::Entries;
using profiling_test::entry_names;
using profiling_test::kernel;
using profiling_test::lowered;
using profiling_test::ProgramBuilder;
using profiling_test::ScheduleBuilder;
using profiling_test::transfer;
using testing::ElementsAre;

// Kept in Graph, Phase, Step order, because expected_steps in
// BoundaryFlagsMatchStepsAtEveryGranularity is indexed by the enum's numeric value.
constexpr ProfileGranularity ALL_GRANULARITIES[] = {
    ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step};

std::vector<ProfileStepKind> kinds(const ProfileSteps& result) {
  std::vector<ProfileStepKind> out;
  for (const ProfileStep& step : result.steps) out.push_back(step.kind);
  return out;
}

// Both invariants: each step's local_index is its position, and reading the
// flags in order the n-th set flag ends the n-th step, an after_sync flag
// ending a synchronisation step and an after_step flag any other step.
void expect_boundaries_match_steps(const ProfileSteps& result) {
  for (size_t i = 0; i < result.steps.size(); ++i) {
    EXPECT_EQ(result.steps[i].local_index, i) << "step " << i;
  }
  // Counts flags consumed so far; the n-th set flag must belong to steps[n].
  size_t ended = 0;
  for (size_t index = 0; index < result.boundaries.size(); ++index) {
    const ProfileBoundary& boundary = result.boundaries[index];
    // Within one boundary after_sync is read before after_step, so a {true, true} exchange
    // boundary consumes a sync step and then the exchange step.
    for (const bool is_sync_flag : {true, false}) {
      if (!(is_sync_flag ? boundary.after_sync : boundary.after_step)) continue;
      // ASSERT rather than EXPECT stops the walk before it indexes past the last step.
      ASSERT_LT(ended, result.steps.size()) << "flag without a step at lowered step " << index;
      EXPECT_EQ(result.steps[ended].kind == ProfileStepKind::Synchronization, is_sync_flag)
          << "lowered step " << index;
      ++ended;
    }
  }
  // Catches steps that no flag ends.
  EXPECT_EQ(ended, result.steps.size());
}

// Phase 0: an exchange without transfers; phase 1: op 2, add_u32 on tile 1.
Schedule exchange_then_add() {
  // Tile 0 has no kernel in phase 1, so a program for tile 0 can only idle there.
  return ScheduleBuilder()
      .exchange()
      .compute(2, {kernel(1, "add_u32", "elementwise", {64})})
      .build();
}

LoweredTileProgram exchange_then_idle(std::vector<uint32_t> row) {
  // Tile 0 program: epoch 0 of exchange phase 0 with the given row, then op 2 idling in phase 1.
  return ProgramBuilder(0).exchange(0, 0, std::move(row)).idle(2, 1).build();
}

TEST(ProfileStepsTest, ExchangeThenIdleAtPhaseAndStepGranularity) {
  for (const ProfileGranularity granularity :
       {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(granularity);
    const ProfileSteps result =
        profile_steps(exchange_then_add(), exchange_then_idle({sans(0)}), granularity);
    EXPECT_THAT(kinds(result), ElementsAre(ProfileStepKind::Synchronization,
                                           ProfileStepKind::Exchange, ProfileStepKind::Idle));
    ASSERT_EQ(result.steps.size(), 3u);
    // The exchange texts name the kernel of the following compute phase.
    EXPECT_EQ(result.steps[0].operation, "sync before exchange for add_u32 (elementwise)");
    EXPECT_EQ(result.steps[1].operation, "exchange for add_u32 (elementwise)");
    EXPECT_EQ(result.steps[2].operation, "idle during add_u32 (elementwise)");
    // The row starts with sans(0), so the exchange is inactive.
    EXPECT_EQ(result.steps[1].metadata.front(), (kelm_package::ProfileMetadata{"active", "false"}));
    EXPECT_THAT(result.boundaries,
                ElementsAre(ProfileBoundary{true, true}, ProfileBoundary{false, true}));
    expect_boundaries_match_steps(result);
  }
}

// Both the sync and the exchange step carry the flag as their first metadata entry, and only a row
// whose first word is sans(0) clears it; an empty row and a later sans(0) stay active.
TEST(ProfileStepsTest, OnlyTheSelectorZeroWordMarksAnExchangeInactive) {
  struct Case {
    const char* name;
    std::vector<uint32_t> row;
    const char* active;
  };
  const Case cases[] = {
      {"selector 0", {sans(0), sans(1)}, "false"},
      {"selector 1", {sans(1)}, "true"},
      {"empty row", {}, "true"},
      {"selector 0 later in the row", {sans(1), sans(0)}, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileSteps result =
        profile_steps(exchange_then_add(), exchange_then_idle(c.row), ProfileGranularity::Step);
    ASSERT_EQ(result.steps.size(), 3u);
    EXPECT_EQ(result.steps[0].metadata.front().value, c.active);
    EXPECT_EQ(result.steps[1].metadata.front().value, c.active);
  }
}

TEST(ProfileStepsTest, GraphGranularityHasNoStepsAndClearBoundaries) {
  const ProfileSteps result =
      profile_steps(exchange_then_add(), exchange_then_idle({sans(0)}), ProfileGranularity::Graph);
  EXPECT_TRUE(result.steps.empty());
  EXPECT_THAT(result.boundaries, ElementsAre(ProfileBoundary{}, ProfileBoundary{}));
}

// Boundaries are sized to the program's zero lowered steps, so both lists are empty.
TEST(ProfileStepsTest, EmptyProgramHasNothingAtEveryGranularity) {
  for (const ProfileGranularity granularity : ALL_GRANULARITIES) {
    SCOPED_TRACE(granularity);
    const ProfileSteps result =
        profile_steps(exchange_then_add(), ProgramBuilder(0).build(), granularity);
    EXPECT_TRUE(result.steps.empty());
    EXPECT_TRUE(result.boundaries.empty());
  }
}

// Phase 0: op 4 with three commands on tile 0 and one on tile 1.
Schedule three_commands_on_tile_0() {
  // The fourth command is on tile 0 too, so tile 0 runs three commands and tile 1 runs one.
  return ScheduleBuilder()
      .compute(4, {kernel(0, "mul_u32", "scale", {64}, {{"label", "first"}}),
                   kernel(1, "mul_u32", "scale", {64}), kernel(0, "mul_u32", "scale", {64}),
                   kernel(0, "mul_u32", "scale", {64})})
      .build();
}

LoweredTileProgram three_compute_steps() {
  return ProgramBuilder(0)
      .compute(lowered(0, "mul_u32", "scale", {{"label", "first"}}))
      .compute(lowered(0, "mul_u32", "scale"))
      .compute(lowered(0, "mul_u32", "scale"))
      .build();
}

// The whole three-step run becomes one compute step. It is named by the first command's label,
// counts only tile 0's three commands, and only the run's last lowered step carries the flag.
TEST(ProfileStepsTest, PhaseGranularityDescribesAComputeRunOnce) {
  const ProfileSteps result =
      profile_steps(three_commands_on_tile_0(), three_compute_steps(), ProfileGranularity::Phase);
  ASSERT_EQ(result.steps.size(), 1u);
  EXPECT_EQ(result.steps[0].kind, ProfileStepKind::Compute);
  EXPECT_EQ(result.steps[0].operation, "first");
  EXPECT_EQ(result.steps[0].metadata[3], (kelm_package::ProfileMetadata{"active_commands", "3"}));
  EXPECT_THAT(result.boundaries,
              ElementsAre(ProfileBoundary{}, ProfileBoundary{}, ProfileBoundary{false, true}));
}

TEST(ProfileStepsTest, StepGranularityDescribesEveryKernelCall) {
  const ProfileSteps result =
      profile_steps(three_commands_on_tile_0(), three_compute_steps(), ProfileGranularity::Step);
  EXPECT_THAT(kinds(result), ElementsAre(ProfileStepKind::Compute, ProfileStepKind::Compute,
                                         ProfileStepKind::Compute));
  ASSERT_EQ(result.steps.size(), 3u);
  EXPECT_EQ(result.steps[0].operation, "first");
  // Without a label the operation falls back to "kernel (role)".
  EXPECT_EQ(result.steps[1].operation, "mul_u32 (scale)");
  EXPECT_THAT(result.boundaries,
              ElementsAre(ProfileBoundary{false, true}, ProfileBoundary{false, true},
                          ProfileBoundary{false, true}));
}

// Phase granularity does not merge epochs: each of the two epochs of phase 0 still yields a sync
// and an exchange, and the second pair carries epoch 1.
TEST(ProfileStepsTest, EveryExchangeEpochIsASyncAndAnExchange) {
  const Schedule schedule = ScheduleBuilder().exchange().build();
  const LoweredTileProgram program =
      ProgramBuilder(0).exchange(0, 0, {sans(1)}).exchange(0, 1, {sans(1)}).build();
  for (const ProfileGranularity granularity :
       {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(granularity);
    const ProfileSteps result = profile_steps(schedule, program, granularity);
    EXPECT_THAT(kinds(result),
                ElementsAre(ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
                            ProfileStepKind::Synchronization, ProfileStepKind::Exchange));
    ASSERT_EQ(result.steps.size(), 4u);
    EXPECT_EQ(result.steps[2].epoch, 1u);
    EXPECT_EQ(result.steps[3].epoch, 1u);
    EXPECT_THAT(result.boundaries,
                ElementsAre(ProfileBoundary{true, true}, ProfileBoundary{true, true}));
  }
}

// The compact form at Phase keeps totals and next_* entries but drops the per-transfer send_0
// entry that Step keeps.
TEST(ProfileStepsTest, PhaseGranularityDropsPerTransferEntries) {
  const Schedule schedule = ScheduleBuilder()
                                .exchange({transfer(0, 1, 5, 256)})
                                .compute(2, {kernel(0, "add_u32", "elementwise", {64})})
                                .build();
  const LoweredTileProgram program = ProgramBuilder(0).exchange(0, 0, {sans(1)}).build();
  struct Case {
    ProfileGranularity granularity;
    std::vector<std::string> exchange_entries;
  };
  const Case cases[] = {
      {ProfileGranularity::Phase,
       {"active", "send_count", "receive_count", "send_bytes", "receive_bytes", "next_kernel",
        "next_role"}},
      {ProfileGranularity::Step,
       {"active", "send_count", "receive_count", "send_bytes", "receive_bytes", "send_0",
        "next_kernel", "next_role"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.granularity);
    const ProfileSteps result = profile_steps(schedule, program, c.granularity);
    ASSERT_EQ(result.steps.size(), 2u);
    EXPECT_EQ(entry_names(result.steps[1]), c.exchange_entries);
  }
}

// Phase 0 appears twice around exchange phase 1; each run gives its own compute step rather than
// one step for the phase.
TEST(ProfileStepsTest, SplitRunsOfOnePhaseAreProfiledSeparately) {
  const Schedule schedule =
      ScheduleBuilder().compute(1, {kernel(0, "add_u32", "elementwise", {64})}).exchange().build();
  const LoweredTileProgram program = ProgramBuilder(0)
                                         .compute(lowered(0, "add_u32", "elementwise"))
                                         .exchange(1, 0, {sans(1)})
                                         .compute(lowered(0, "add_u32", "elementwise"))
                                         .build();
  const ProfileSteps result = profile_steps(schedule, program, ProfileGranularity::Phase);
  EXPECT_THAT(kinds(result), ElementsAre(ProfileStepKind::Compute, ProfileStepKind::Synchronization,
                                         ProfileStepKind::Exchange, ProfileStepKind::Compute));
  expect_boundaries_match_steps(result);
}

TEST(ProfileStepsTest, BoundaryFlagsMatchStepsAtEveryGranularity) {
  // Idle, a two-step compute run, a two-epoch exchange and a one-step run.
  const Schedule schedule =
      ScheduleBuilder()
          .compute(1, {kernel(5, "add_u32", "elementwise", {64})})
          .compute(2, {kernel(0, "mul_u32", "scale", {64}), kernel(0, "mul_u32", "scale", {64})})
          .exchange({transfer(0, 5, 1, 64)})
          .compute(3, {kernel(0, "add_u32", "elementwise", {64})})
          .build();
  const LoweredTileProgram program = ProgramBuilder(0)
                                         .idle(1, 0)
                                         .compute(lowered(1, "mul_u32", "scale"))
                                         .compute(lowered(1, "mul_u32", "scale"))
                                         .exchange(2, 0, {sans(0)})
                                         .exchange(2, 1, {sans(2)})
                                         .compute(lowered(3, "add_u32", "elementwise"))
                                         .build();
  // Graph gives 0. Phase gives 1 idle run + 1 compute run + 2 epochs × 2 + 1 = 7. Step gives 1
  // idle + 2 compute + 4 + 1 = 8.
  const size_t expected_steps[] = {0, 1 + 1 + 4 + 1, 1 + 2 + 4 + 1};
  for (const ProfileGranularity granularity : ALL_GRANULARITIES) {
    SCOPED_TRACE(granularity);
    const ProfileSteps result = profile_steps(schedule, program, granularity);
    EXPECT_EQ(result.steps.size(), expected_steps[static_cast<size_t>(granularity)]);
    EXPECT_EQ(result.boundaries.size(), program.steps.size());
    expect_boundaries_match_steps(result);
  }
}

// The kept prefix is "next_" with its underscore: "nextish" is dropped while "next_" itself is
// kept, and the per-transfer send_0 and receive_0 are dropped.
TEST(CompactExchangeProfileTest, KeepsTotalsAndNextEntriesInOrder) {
  ProfileStep step;
  step.operation = "exchange phase 3";
  step.phase = 3;
  step.metadata = {{"active", "true"},     {"send_count", "1"},    {"receive_count", "1"},
                   {"send_bytes", "4"},    {"receive_bytes", "8"}, {"send_0", "x"},
                   {"receive_0", "y"},     {"next_kernel", "k"},   {"next_layer", "2"},
                   {"nextish", "dropped"}, {"next_", "kept"}};
  ProfileStep expected = step;
  expected.metadata = {{"active", "true"},  {"send_count", "1"},    {"receive_count", "1"},
                       {"send_bytes", "4"}, {"receive_bytes", "8"}, {"next_kernel", "k"},
                       {"next_layer", "2"}, {"next_", "kept"}};
  compact_exchange_profile(step);
  EXPECT_EQ(step, expected);
}

TEST(ProfileStepsDeathTest, ProgramThatDoesNotMatchItsScheduleStops) {
  LoweredTileProgram boxless = ProgramBuilder(0).build();
  // A default Compute has no command, which both granularities must reject.
  boxless.steps.push_back({kelm_compiler::LoweredTileStep::Compute{}});
  struct Case {
    const char* name;
    LoweredTileProgram program;
    ProfileGranularity granularity;
    const char* message;
  };
  // Phase 0 of the schedule is an exchange phase.
  const Case cases[] = {
      {"idle step inside an exchange run",
       ProgramBuilder(0).exchange(0, 0, {sans(1)}).idle(1, 0).build(), ProfileGranularity::Phase,
       "internal error: one phase lowered to mixed step kinds"},
      {"compute run on an exchange phase", ProgramBuilder(0).idle(1, 0).build(),
       ProfileGranularity::Phase, "internal error: expected a compute phase"},
      {"compute step without a command, by phase", boxless, ProfileGranularity::Phase,
       "internal error: lowered compute step without a command"},
      {"compute step without a command, by step", boxless, ProfileGranularity::Step,
       "internal error: lowered compute step without a command"},
  };
  // One exchange phase only. The first case puts an idle step of phase 0 right after the exchange,
  // so one phase holds two step kinds; the second runs an idle step alone on that exchange phase.
  const Schedule schedule = ScheduleBuilder().exchange().build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(profile_steps(schedule, c.program, c.granularity), c.message);
  }
}

TEST(AppendExchangeProfileDeathTest, StopsUnlessTheIndexIsALoweredExchangeStep) {
  const Schedule schedule = exchange_then_add();
  const LoweredTileProgram program = exchange_then_idle({sans(0)});
  std::vector<ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries(program.steps.size());
  // Index 1 is the idle step and index 2 is past the end; both give the exchange-step text.
  EXPECT_DEATH(append_exchange_profile(schedule, program, steps, boundaries, 1, false),
               "internal error: expected a lowered exchange step");
  EXPECT_DEATH(append_exchange_profile(schedule, program, steps, boundaries, 2, false),
               "internal error: expected a lowered exchange step");
  // Index 0 is a real exchange step, so the empty boundary span is what fails.
  EXPECT_DEATH(append_exchange_profile(schedule, program, steps, {}, 0, false),
               "internal error: boundary list shorter than the lowered program");
}

TEST(AppendExchangeProfileTest, AppendsAfterExistingStepsAndSetsOnlyItsOwnBoundary) {
  const LoweredTileProgram program = exchange_then_idle({sans(1)});
  // Three default steps already present test that numbering continues from the end of the list.
  std::vector<ProfileStep> steps(3);
  std::vector<ProfileBoundary> boundaries(program.steps.size());
  append_exchange_profile(exchange_then_add(), program, steps, boundaries, 0, true);
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[3].local_index, 3u);
  EXPECT_EQ(steps[3].kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(steps[4].local_index, 4u);
  EXPECT_EQ(steps[4].kind, ProfileStepKind::Exchange);
  // Only the exchange's own boundary is set; the idle step's entry stays clear.
  EXPECT_THAT(boundaries, ElementsAre(ProfileBoundary{true, true}, ProfileBoundary{}));
}

}  // namespace
}  // namespace kelm_runtime
