// Scenarios of static template code generation.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kelm/runtime/static_codegen/patches.h"
#include "kelm/runtime/static_codegen/phase_ranges.h"
#include "kelm/runtime/static_codegen/plan.h"
#include "kelm/runtime/static_codegen/run_tables.h"
#include "kelm/runtime/static_codegen/template_records.h"
#include "kelm/runtime/static_codegen/testing/test_programs.h"
#include "selfcheck/scenario.h"

namespace kelm_selfcheck {
namespace {

using namespace kelm_runtime::static_codegen;
using namespace kelm_runtime::static_codegen::test_programs;
using kelm_runtime::IndexRange;
using kelm_runtime::Result;

// Two instances of one layer on tile 7: one record location, patched from the
// first instance's record to the second's, laid out from cursor 0x53002.
void encoder_layer_template_on_tile_7() {
  const TemplateInputs in = encoder_layer_inputs();
  const Result<StaticTemplatePlans> planned = plan_static_templates(
      in.program, in.plan_addresses, in.plan_rows, in.plan_patches, in.regions, in.cursor);
  ASSERT_TRUE(planned.has_value()) << planned.error().message;
  ASSERT_EQ(planned->plans.size(), 1u);
  const StaticTemplatePlan& plan = planned->plans[0];
  EXPECT_EQ(plan.instance_steps, (std::vector<IndexRange>{{0, 3}, {3, 5}}));
  ASSERT_EQ(plan.steps.size(), 3u);
  const auto* add = std::get_if<StaticTemplateStep::Compute>(&plan.steps[2].variant);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->condition, record(3));  // the exchange's activity column again
  EXPECT_EQ(plan.records[1], (std::vector<StaticTemplateRecordWord>{
                                 value_word(0), value_word(4), value_word(0x52020), value_word(0),
                                 symbol_word("kelm_stack_add_f16"), value_word(0x5C000)}));
  EXPECT_EQ(plan.record_split, 3u);
  EXPECT_EQ(plan.record_addresses, (std::vector<uint32_t>{0x53004, 0x53004}));
  EXPECT_EQ(plan.record_secondary_addresses, (std::vector<uint32_t>{0x53010, 0x53010}));
  EXPECT_EQ(plan.patches[1],
            (StaticTemplatePatch{word(0, value_word(0)), delta(1, 1), delta(2, 32), delta(3, -1),
                                 word(4, symbol_word("kelm_stack_add_f16")),
                                 word(5, value_word(0x5C000))}));
  EXPECT_EQ(plan.patch_addresses,
            (std::vector<std::vector<uint32_t>>{{0x5301C, 0x5301C, 0x5301C, 0x5301C},
                                                {0x5301C, 0x53030, 0x53030, 0x53048}}));
  EXPECT_EQ(planned->cursor, 0x53048u);
}

// An offset of 131072 needs 5 add-immediate steps: worth it for 27 instances,
// not for 2.
void shifted_column_reused_only_when_it_saves_memory() {
  TemplateRecords two = TemplateRecords::create(2);
  EXPECT_EQ(two.values({1, 2}), record(0));
  EXPECT_EQ(two.values({131073, 131074}), record(1));

  std::vector<uint32_t> low(27);
  std::vector<uint32_t> high(27);
  for (uint32_t i = 0; i < 27; ++i) {
    low[i] = 1 + i;
    high[i] = 131073 + i;
  }
  TemplateRecords many = TemplateRecords::create(27);
  EXPECT_EQ(many.values(low), record(0));
  EXPECT_EQ(many.values(high), record_offset(0, 131072));
  EXPECT_EQ(many.slot_count(), 1u);
}

// A change of -32768 still fits a 16-bit delta; +32768 needs the whole word.
void patch_delta_stops_at_sixteen_bits() {
  const std::vector<StaticTemplateRecordWord> previous = {value_word(40000), value_word(0)};
  const std::vector<StaticTemplateRecordWord> next = {value_word(7232), value_word(32768)};
  EXPECT_EQ(template_record_patch(previous, next),
            (StaticTemplatePatch{delta(0, -32768), word(1, value_word(32768))}));
}

// Three exchange/compute pairs of one call: one table, active exchanges marked
// in bit 0, placed at the cursor rounded up to a word.
void exchange_compute_run_table_marks_active_exchanges() {
  const Call gemm{.operation = "gemm_f16_accumulate", .inputs = {0x50000, 0x54000}};
  const auto program = TileProgram()
                           .exchange(0, ACTIVE)
                           .compute(1, gemm)
                           .exchange(2, INACTIVE)
                           .compute(3, gemm)
                           .exchange(4, ACTIVE)
                           .compute(5, gemm)
                           .build();
  const std::vector<uint32_t> plan_addresses = {0x52000, 0x52020, 0x52040};
  const Result<ExchangeComputeRuns> runs =
      plan_exchange_compute_runs(program, plan_addresses, 0x53002, true);
  ASSERT_TRUE(runs.has_value()) << runs.error().message;
  EXPECT_EQ(runs->runs,
            (std::vector<ExchangeComputeRun>{{.start_step = 0,
                                              .iterations = 3,
                                              .table_address = 0x53004,
                                              .table_entries = {0x52001, 0x52020, 0x52041}}}));
  EXPECT_EQ(runs->cursor, 0x53010u);
}

// A phase in which the tile has no step still gets its own, empty step range,
// so relative phases line up across instances.
void phase_without_steps_gets_an_empty_step_range() {
  // Steps with the phases 0, 0, 1, 2, 2; phase 3 holds none.
  const auto program =
      TileProgram().exchange(0).exchange(0, ACTIVE, 1).compute(1).idle(2).compute(2).build();
  const Result<IndexRange> steps = phase_range_to_step_range(program, {0, 4});
  ASSERT_TRUE(steps.has_value()) << steps.error().message;
  EXPECT_EQ(*steps, (IndexRange{0, 5}));
  const Result<std::vector<IndexRange>> split = phase_step_ranges(program, *steps, {0, 4});
  ASSERT_TRUE(split.has_value()) << split.error().message;
  EXPECT_EQ(*split, (std::vector<IndexRange>{{0, 2}, {2, 3}, {3, 5}, {5, 5}}));
}

constexpr Scenario SCENARIOS[] = {
    {"EncoderLayerTemplateOnTile7", encoder_layer_template_on_tile_7},
    {"ShiftedColumnReusedOnlyWhenItSavesMemory", shifted_column_reused_only_when_it_saves_memory},
    {"PatchDeltaStopsAtSixteenBits", patch_delta_stops_at_sixteen_bits},
    {"ExchangeComputeRunTableMarksActiveExchanges",
     exchange_compute_run_table_marks_active_exchanges},
    {"PhaseWithoutStepsGetsAnEmptyStepRange", phase_without_steps_gets_an_empty_step_range},
};

}  // namespace

std::span<const Scenario> static_template_scenarios() { return SCENARIOS; }

}  // namespace kelm_selfcheck
