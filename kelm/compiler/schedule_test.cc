/*
 * Tests the schedule records that the compiler hands to the runtime. They check that TensorId
 * works as a hash and order key, and that phase_of reads the phase from each kind of step. They
 * also check that exchange activity depends only on a row's first word, and that copied steps
 * share their boxes but compare by content. Further cases cover the abort on a boxless compute
 * step and a compute phase with no commands.
 */
#include "kelm/compiler/schedule.h"

#include <gtest/gtest.h>

#include "absl/container/flat_hash_map.h"

namespace kelm_compiler {
namespace {

TEST(TensorIdTest, ComparesAndHashesByIndex) {
  // The key pairs a tile with a tensor, so this only compiles and finds entries through TensorId's
  // AbslHashValue and its defaulted equality.
  absl::flat_hash_map<std::pair<uint16_t, TensorId>, int> by_tile_and_tensor;
  by_tile_and_tensor[{3, TensorId{42}}] = 7;

  EXPECT_EQ(TensorId{42}, TensorId{42});
  EXPECT_NE(TensorId{42}, TensorId{43});
  EXPECT_LT(TensorId{1}, TensorId{2});
  const TensorId equal_key{42};
  // A separately built TensorId with the same index must hash and compare equal to the stored key.
  ASSERT_TRUE(by_tile_and_tensor.contains({3, equal_key}));
  EXPECT_EQ(by_tile_and_tensor.at({3, equal_key}), 7);
  // The same tensor on another tile is a different key.
  EXPECT_FALSE(by_tile_and_tensor.contains({4, equal_key}));
}

// Each of the three step kinds takes its phase from a different place; all are set to 4 so one
// expectation covers every variant.
TEST(LoweredTileStepTest, PhaseOfEveryVariant) {
  LoweredComputeCommand command;
  command.phase = 4;
  const LoweredTileStep steps[] = {
      {LoweredTileStep::Exchange{.phase = 4, .epoch = 1, .row = make_exchange_row({1})}},
      make_compute_step(command),
      {LoweredTileStep::IdleCompute{.op = {9}, .phase = 4}},
  };
  for (const LoweredTileStep& step : steps) EXPECT_EQ(phase_of(step), 4u);
}

// Only the first word is compared with INACTIVE_EXCHANGE_WORD (sans(0)), so the same word later in
// the row leaves the exchange active.
TEST(LoweredTileStepTest, ExchangeActivityIsDecidedByTheFirstWord) {
  struct Case {
    const char* name;
    std::vector<uint32_t> row;
    bool active;
  };
  const Case cases[] = {
      {"empty row", {}, true},
      {"selector 0 word first", {0x40C00000, 1}, false},
      {"selector 1 word first", {0x40C00001}, true},
      {"selector 0 word later", {7, 0x40C00000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange_is_active({.phase = 0, .epoch = 0, .row = make_exchange_row(c.row)}),
              c.active);
  }
  // A null row reads as an empty span through words(), and an empty row counts as active.
  EXPECT_TRUE(exchange_is_active({.phase = 0, .epoch = 0, .row = nullptr}));
}

TEST(LoweredTileStepTest, CopiesShareTheRowAndTheCommandButCompareByContent) {
  LoweredComputeCommand command;
  command.output_address = 0x60000;
  const LoweredTileStep compute = make_compute_step(command);
  // Copying a step copies the shared_ptr, so both steps point at one command box.
  const LoweredTileStep copy = compute;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(std::get<LoweredTileStep::Compute>(copy.variant).command,
            std::get<LoweredTileStep::Compute>(compute.variant).command);
  // A second make_compute_step builds a new box, yet the steps are equal because Compute compares
  // the commands themselves.
  EXPECT_EQ(make_compute_step(command), compute);

  const LoweredTileStep left{
      LoweredTileStep::Exchange{.phase = 1, .epoch = 0, .row = make_exchange_row({5})}};
  const LoweredTileStep right{
      LoweredTileStep::Exchange{.phase = 1, .epoch = 0, .row = make_exchange_row({5})}};
  EXPECT_EQ(left, right);

  // Any field that differs tells steps apart; an absent row reads as an
  // empty one, and only a boxless compute step equals a boxless one.
  LoweredComputeCommand other_command = command;
  other_command.output_address = 0x60100;
  const auto exchange = [](uint64_t phase, uint64_t epoch, ExchangeRow row) {
    return LoweredTileStep{
        LoweredTileStep::Exchange{.phase = phase, .epoch = epoch, .row = std::move(row)}};
  };
  // A compute step with a null box: it equals only another null box and makes phase_of abort.
  const LoweredTileStep boxless{LoweredTileStep::Compute{nullptr}};
  struct Case {
    const char* name;
    LoweredTileStep a;
    LoweredTileStep b;
    bool equal;
  };
  const Case cases[] = {
      {"another phase", left, exchange(2, 0, make_exchange_row({5})), false},
      {"another epoch", left, exchange(1, 1, make_exchange_row({5})), false},
      {"another word", left, exchange(1, 0, make_exchange_row({6})), false},
      {"a longer row", left, exchange(1, 0, make_exchange_row({5, 5})), false},
      {"no row and an empty row", exchange(1, 0, nullptr), exchange(1, 0, make_exchange_row({})),
       true},
      {"another command", compute, make_compute_step(other_command), false},
      {"a command and none", compute, boxless, false},
      {"none and a command", boxless, compute, false},
      {"none and none", boxless, LoweredTileStep{LoweredTileStep::Compute{nullptr}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
  }
}

// phase_of calls missing_command, which writes the line to stderr and aborts; EXPECT_DEATH matches
// that stderr text.
TEST(LoweredTileStepDeathTest, ComputeStepWithoutACommandStops) {
  const LoweredTileStep boxless{LoweredTileStep::Compute{nullptr}};
  EXPECT_DEATH(phase_of(boxless), "internal error: lowered compute step without a command");
}

// An empty command list is allowed and means every tile idles through the phase.
TEST(ScheduleTest, ComputePhaseWithoutCommandsIsValid) {
  Schedule schedule;
  schedule.phases.push_back({Phase::Compute{.op = {1}, .commands = {}}});
  const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[0].variant);
  ASSERT_NE(compute, nullptr);
  EXPECT_TRUE(compute->commands.empty());
}

}  // namespace
}  // namespace kelm_compiler
