/*
 * Checks the mapping between global phases and tile step indices on small programs built step by
 * step with the TileProgram builder. It covers the phase each step kind reports, the mapping of
 * one phase range to one step range, and the split of a step range into one range per phase. It
 * also covers the bound on phase width, and whether the forms over precomputed phases agree with
 * the forms over the program, errors included. Table tests run each case under a trace naming it,
 * so a failure points at its case.
 */
#include "kelm/runtime/static_codegen/phase_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kelm/runtime/static_codegen/testing/test_programs.h"

namespace kelm_runtime::static_codegen {
namespace {

using namespace test_programs;

// The largest possible end, used to show that an unbounded range end is either accepted or
// rejected at once, without walking the index space.
constexpr uint64_t MAX_INDEX = std::numeric_limits<uint64_t>::max();

// Steps with the phases 0, 0, 1, 2, 2.
kelm_compiler::LoweredTileProgram five_steps() {
  return TileProgram().exchange(0).exchange(0, ACTIVE, 1).compute(1).idle(2).compute(2).build();
}

TEST(StepPhaseTest, EveryStepKindReportsItsPhase) {
  const auto program = TileProgram().exchange(4).compute(4).idle(4).build();
  for (const auto& step : program.steps) EXPECT_EQ(step_phase(step), 4u);
}

// An end far past the last phase still maps: 2..MAX_INDEX gives steps 3..5, since only phase-2
// steps lie in it. A non-empty range holding no step at all, as 3..7 or 7..9, fails with the
// contiguity error, not the empty-range one.
TEST(PhaseRangeToStepRangeTest, MapsPhasesToTheStepsHoldingThem) {
  struct Case {
    IndexRange phases;
    Result<IndexRange> expected;
  } cases[] = {
      {{1, 3}, IndexRange{2, 5}},
      {{0, 4}, IndexRange{0, 5}},
      {{0, 1}, IndexRange{0, 2}},
      {{2, MAX_INDEX}, IndexRange{3, 5}},
      {{3, 3}, fail("static template phase range is empty")},
      {{4, 1}, fail("static template phase range is empty")},
      {{7, 9}, fail("static template phase range does not map to contiguous tile steps")},
      {{3, 7}, fail("static template phase range does not map to contiguous tile steps")},
  };
  const auto program = five_steps();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.phases);
    EXPECT_EQ(phase_range_to_step_range(program, c.phases), c.expected);
  }
}

TEST(PhaseRangeToStepRangeTest, RejectsForeignStepsBetweenThePartitionPoints) {
  // Phases 0, 5, 1 hold phase 1 out of order: whichever end the binary search
  // finds for 1..2, the range is either empty or encloses phase 5.
  const auto program = TileProgram().compute(0).compute(5).compute(1).build();
  EXPECT_EQ(phase_range_to_step_range(program, {1, 2}),
            Result<IndexRange>(
                fail("static template phase range does not map to contiguous tile steps")));
}

// In "steps outside the phases", phases 0..2 consume steps 0..3, so the phase-2 steps 3 and 4 are
// left over and the ordering error follows. In "inverted phases and steps", empty phases give an
// empty list, and the empty steps 4..2 pass even the bounds check.
TEST(PhaseStepRangesTest, SplitsStepsOnePhaseAtATime) {
  struct Case {
    const char* name;
    kelm_compiler::LoweredTileProgram program;
    IndexRange steps;
    IndexRange phases;
    Result<std::vector<IndexRange>> expected;
  } cases[] = {
      {"inner phases", five_steps(), {2, 5}, {1, 3}, std::vector<IndexRange>{{2, 3}, {3, 5}}},
      {"a trailing phase without steps",
       five_steps(),
       {0, 5},
       {0, 4},
       std::vector<IndexRange>{{0, 2}, {2, 3}, {3, 5}, {5, 5}}},
      {"an inner phase without steps",
       TileProgram().compute(0).compute(2).build(),
       {0, 2},
       {0, 3},
       std::vector<IndexRange>{{0, 1}, {1, 1}, {1, 2}}},
      {"steps out of phase order",
       TileProgram().compute(1).compute(0).compute(1).build(),
       {0, 3},
       {0, 2},
       fail("static template steps are not ordered by phase")},
      {"steps outside the phases",
       five_steps(),
       {0, 5},
       {0, 2},
       fail("static template steps are not ordered by phase")},
      {"inverted phases with steps",
       five_steps(),
       {0, 5},
       {3, 0},
       fail("static template steps are not ordered by phase")},
      {"inverted phases and steps", five_steps(), {4, 2}, {3, 0}, std::vector<IndexRange>{}},
      {"steps past the program",
       five_steps(),
       {3, 6},
       {2, 3},
       fail("static template step range 3..6 lies outside the 5 tile steps")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(phase_step_ranges(c.program, c.steps, c.phases), c.expected);
  }
}

// The lone step is phase 0, so each of the other 159743 phases gets the empty range 1..1, where
// the walk stopped after consuming it.
TEST(PhaseStepRangesTest, PhaseCountIsBoundedByTileMemory) {
  const auto program = TileProgram().compute(0).build();
  const Result<std::vector<IndexRange>> widest =
      phase_step_ranges(program, {0, 1}, {0, MAX_TEMPLATE_PHASES});
  ASSERT_TRUE(widest.has_value()) << widest.error().message;
  EXPECT_EQ(widest->size(), MAX_TEMPLATE_PHASES);
  EXPECT_EQ(widest->back(), (IndexRange{1, 1}));

  EXPECT_EQ(phase_step_ranges(program, {0, 1}, {0, MAX_TEMPLATE_PHASES + 1}).error().message,
            "static template phase range 0..159745 spans more than 159744 phases");
  // The whole index space fails at once instead of walking 2^64 phases.
  EXPECT_FALSE(phase_step_ranges(program, {0, 1}, {0, MAX_INDEX}).has_value());
}

// The forms over precomputed step phases give the results and errors of the
// forms over the program, for programs in and out of phase order.
TEST(StepPhasesTest, PrecomputedPhasesGiveTheSameResults) {
  // A fixed seed makes every round reproducible, so a traced round number identifies the failing
  // program.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    TileProgram builder;
    // Even rounds add 0 or 1 per step, giving nondecreasing phases. Odd rounds draw any phase from
    // 0 to 4, so out-of-order programs and their error paths are compared too.
    const bool ordered = round % 2 == 0;
    uint64_t phase = 0;
    // From 0 to 8 steps, so the empty program is among the cases.
    const int steps = static_cast<int>(random() % 9);
    for (int i = 0; i < steps; ++i) {
      phase = ordered ? phase + random() % 2 : random() % 5;
      switch (random() % 3) {
        case 0:
          builder.exchange(phase);
          break;
        case 1:
          builder.compute(phase);
          break;
        default:
          builder.idle(phase);
      }
    }
    const kelm_compiler::LoweredTileProgram program = builder.build();
    const std::vector<uint64_t> phases = step_phases(program);
    ASSERT_EQ(phases.size(), program.steps.size());
    // Starts and ends from 0 to 6 include empty and inverted ranges alongside ordinary ones.
    for (uint64_t start = 0; start < 7; ++start) {
      for (uint64_t end = 0; end < 7; ++end) {
        EXPECT_EQ(phase_range_to_step_range(phases, {start, end}),
                  phase_range_to_step_range(program, {start, end}));
        // Every step range ending at the program's end, from the whole program down to the empty
        // range at its end.
        for (uint64_t first = 0; first <= program.steps.size(); ++first) {
          const IndexRange steps_range{first, program.steps.size()};
          EXPECT_EQ(phase_step_ranges(phases, steps_range, {start, end}),
                    phase_step_ranges(program, steps_range, {start, end}));
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelm_runtime::static_codegen
