/*
 * Tests plan_static_templates through the plan() wrapper, using TemplateInputs from the
 * test_programs helpers: the encoder layer of tile 7 or a TileProgram chain built in place.
 * Successful cases check the template steps, records, patches and every laid-out address against
 * hand-computed values. Failing cases check the exact message and the order in which the checks
 * run. Two tests push a single tile's memory budget across regions and the top of the 32-bit
 * address space during layout.
 */
#include "kelm/runtime/static_codegen/plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "kelm/runtime/static_codegen/phase_ranges.h"
#include "kelm/runtime/static_codegen/testing/test_programs.h"

namespace kelm_runtime::static_codegen {
namespace {

using namespace test_programs;

// The end of the last phase range in the "huge" case, so both of its instances span 2^63 - 1
// phases.
constexpr uint64_t MAX_INDEX = std::numeric_limits<uint64_t>::max();

// Passes every TemplateInputs field in the parameter order of plan_static_templates, so a test can
// change one field and plan again.
Result<StaticTemplatePlans> plan(const TemplateInputs& in) {
  return plan_static_templates(in.program, in.plan_addresses, in.plan_rows, in.plan_patches,
                               in.regions, in.cursor);
}

// The encoder layer of tile 7 with other regions.
TemplateInputs with_regions(std::vector<StaticTemplateRegion> regions) {
  // Keeps the encoder layer's program, plan lists and cursor, so any failure comes from the
  // replaced regions alone.
  TemplateInputs in = encoder_layer_inputs();
  in.regions = std::move(regions);
  return in;
}

TEST(PlanStaticTemplatesTest, EncoderLayerOnTile7) {
  const Result<StaticTemplatePlans> planned = plan(encoder_layer_inputs());
  ASSERT_TRUE(planned.has_value()) << planned.error().message;
  ASSERT_EQ(planned->plans.size(), 1u);
  const StaticTemplatePlan& p = planned->plans[0];

  EXPECT_EQ(p.name, "encoder_layer");
  // Instance 0 covers three program steps and instance 1 only two, yet the plan holds three
  // template steps. The add_f16 step runs under condition record(3), whose slot is 1 in instance
  // 0's record and 0 in instance 1's.
  EXPECT_EQ(p.instance_steps, (std::vector<IndexRange>{{0, 3}, {3, 5}}));
  const std::vector<StaticTemplateStep> steps = {
      {StaticTemplateStep::Exchange{.sender_word_offset = 1,
                                    .sender_address = std::nullopt,
                                    .sender_instruction = record(0),
                                    .plan_words = {{.index = 2, .value = record(1)}},
                                    .plan_address = record(2),
                                    .active = record(3)}},
      {StaticTemplateStep::Compute{.operation = "gemm_f16_accumulate",
                                   .operands = {constant(0x80000), constant(0x50000), record(5)},
                                   .kernel = record(4),
                                   .condition = std::nullopt}},
      // The activity column 1, 0 of the exchange is reused as the condition.
      {StaticTemplateStep::Compute{
          .operation = "add_f16",
          .operands = {constant(0x80000), constant(0x50000), constant(0x58000)},
          .kernel = std::nullopt,
          .condition = record(3)}},
  };
  // record(n) reads slot n of the current record and constant(v) is the same in both instances.
  // Slot 0 is the sender instruction, 1 the plan word at index 2, 2 the plan address, 3 the
  // activity, 4 the kernel and 5 the gemm's third operand.
  EXPECT_EQ(p.steps, steps);

  const std::vector<std::vector<StaticTemplateRecordWord>> records = {
      {value_word(0x78001238), value_word(3), value_word(0x52000), value_word(1),
       symbol_word("kelm_stack_gemm_f16_accumulate"), value_word(0x54000)},
      {value_word(0), value_word(4), value_word(0x52020), value_word(0),
       symbol_word("kelm_stack_add_f16"), value_word(0x5C000)},
  };
  // One row per instance, each with the six slots in the order the steps use them.
  EXPECT_EQ(p.records, records);
  EXPECT_TRUE(p.shared.empty());
  EXPECT_EQ(p.shared_address, 0u);

  // Six slots give record_split = ceil(6 / 2) = 3. Part 1 holds slots 0..2 at 0x53004, part 2
  // holds slots 3..5 at 0x53004 + 12 = 0x53010, and the record ends at 0x5301C.
  EXPECT_EQ(p.record_split, 3u);
  // Both instances name the same record location; the patches rewrite it between instances.
  EXPECT_EQ(p.record_addresses, (std::vector<uint32_t>{0x53004, 0x53004}));
  EXPECT_EQ(p.record_secondary_addresses, (std::vector<uint32_t>{0x53010, 0x53010}));

  // Instance 0 has no predecessor, so its patch is empty. For instance 1, slots 1..3 change by 1
  // (3 to 4), 32 (0x52000 to 0x52020) and -1 (1 to 0) and appear as deltas. Slots 0 and 5 and the
  // symbol of slot 4 are written whole.
  const std::vector<StaticTemplatePatch> patches = {
      {},
      {word(0, value_word(0)), delta(1, 1), delta(2, 32), delta(3, -1),
       word(4, symbol_word("kelm_stack_add_f16")), word(5, value_word(0x5C000))},
  };
  EXPECT_EQ(p.patches, patches);
  // The record ends at 0x5301C; instance 1's segments 0..3 and 3..6 take 5 and 6 words.
  const std::vector<std::vector<uint32_t>> patch_addresses = {
      {0x5301C, 0x5301C, 0x5301C, 0x5301C},
      {0x5301C, 0x53030, 0x53030, 0x53048},
  };
  // Instance 0's empty patch puts all four segments at the record's end. For instance 1: segment 0
  // takes 20 bytes from 0x5301C to 0x53030, segment 1 is empty, segment 2 takes 24 bytes to
  // 0x53048, and segment 3 is empty.
  EXPECT_EQ(p.patch_addresses, patch_addresses);
  // The returned cursor is the end of the last instance's last segment.
  EXPECT_EQ(planned->cursor, 0x53048u);
}

TEST(PlanStaticTemplatesTest, CursorRunsOnAcrossRegionsAndStaysWithoutThem) {
  // Two instances of idling (phase 2 holds no step), then two instances of an
  // exchange followed by one call.
  const auto program = TileProgram()
                           .idle(0)
                           .idle(1)
                           .idle(3)
                           .exchange(4)
                           .compute(5)
                           .exchange(6, INACTIVE)
                           .compute(7)
                           .build();
  // Two exchange steps, so two plan addresses and two rows; the empty patch list leaves both
  // without a patch.
  TemplateInputs in{.program = program,
                    .plan_addresses = {0x52000, 0x52020},
                    .plan_rows = {{1}, {1}},
                    .plan_patches = {},
                    .regions = {},
                    .cursor = 0x53000};
  const Result<StaticTemplatePlans> none = plan(in);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->plans.empty());
  EXPECT_EQ(none->cursor, 0x53000u);
  // Even an unaligned cursor comes back untouched when there is nothing to lay out. The next plan
  // keeps 0x53002.
  in.cursor = 0x53002;
  EXPECT_EQ(plan(in)->cursor, 0x53002u);

  // Both regions start from 0x53002, which rounds up to 0x53004.
  in.regions = {{.name = "idle", .phase_instances = {{0, 2}, {2, 4}}},
                {.name = "pairs", .phase_instances = {{4, 6}, {6, 8}}}};
  const Result<StaticTemplatePlans> planned = plan(in);
  ASSERT_TRUE(planned.has_value()) << planned.error().message;
  const StaticTemplatePlan& idle = planned->plans[0];
  // Relative phase 0 idles in instance 0 and holds no step in instance 1.
  EXPECT_EQ(idle.instance_steps, (std::vector<IndexRange>{{0, 2}, {2, 3}}));
  EXPECT_EQ(idle.steps, (std::vector<StaticTemplateStep>{{StaticTemplateStep::Idle{}},
                                                         {StaticTemplateStep::Idle{}}}));
  // With no slots, both record parts and all four patch segments sit at 0x53004 with zero length,
  // and the next region starts there.
  EXPECT_EQ(idle.record_split, 0u);
  EXPECT_EQ(idle.record_addresses, (std::vector<uint32_t>{0x53004, 0x53004}));
  EXPECT_EQ(idle.record_secondary_addresses, (std::vector<uint32_t>{0x53004, 0x53004}));
  EXPECT_EQ(idle.patch_addresses,
            (std::vector<std::vector<uint32_t>>(2, {0x53004, 0x53004, 0x53004, 0x53004})));

  // Two slots (plan address, activity), one word per record part; the patch
  // segments are 0..0, 0..1, 1..1 and 1..2, each change taking 1 + 1 + 1 + 1 words.
  const StaticTemplatePlan& pairs = planned->plans[1];
  // Two slots give a split of 1: part 1 at 0x53004, part 2 at 0x53008, record end at 0x5300C.
  EXPECT_EQ(pairs.record_split, 1u);
  EXPECT_EQ(pairs.record_addresses, (std::vector<uint32_t>{0x53004, 0x53004}));
  EXPECT_EQ(pairs.record_secondary_addresses, (std::vector<uint32_t>{0x53008, 0x53008}));
  // Instance 1 changes the plan address 0x52000 to 0x52020 and the activity 1 to 0. Segment 1
  // takes 16 bytes (0x5300C to 0x5301C), segment 3 takes 16 bytes (to 0x5302C), and segments 0 and
  // 2 are empty.
  EXPECT_EQ(pairs.patch_addresses[1], (std::vector<uint32_t>{0x5300C, 0x5300C, 0x5301C, 0x5301C}));
  EXPECT_EQ(planned->cursor, 0x5302Cu);
}

TEST(PlanStaticTemplatesTest, ExchangePhasesLineUpEpochs) {
  // exchange(phase, activity, epoch): each phase holds two epochs, and the second epoch of phase 1
  // is inactive.
  const auto program = TileProgram()
                           .exchange(0, ACTIVE, 0)
                           .exchange(0, ACTIVE, 1)
                           .exchange(1, ACTIVE, 0)
                           .exchange(1, INACTIVE, 1)
                           .build();
  // In epoch 0 the rows differ (7 against 8), so plan word 0 needs a slot. In epoch 1 both rows
  // are {7}, so it needs no plan word.
  const TemplateInputs in{.program = program,
                          .plan_addresses = {0x52000, 0x52010, 0x52020, 0x52030},
                          .plan_rows = {{7}, {7}, {8}, {7}},
                          .plan_patches = {},
                          .regions = {{.name = "swap", .phase_instances = {{0, 1}, {1, 2}}}},
                          .cursor = 0x53000};
  const Result<StaticTemplatePlans> planned = plan(in);
  ASSERT_TRUE(planned.has_value()) << planned.error().message;
  const StaticTemplatePlan& p = planned->plans[0];
  const std::vector<StaticTemplateStep> steps = {
      {StaticTemplateStep::Exchange{.sender_word_offset = std::nullopt,
                                    .sender_address = std::nullopt,
                                    .sender_instruction = std::nullopt,
                                    .plan_words = {{.index = 0, .value = record(0)}},
                                    .plan_address = record(1),
                                    .active = constant(1)}},
      // 0x52010 and 0x52030 have the differences of 0x52000 and 0x52020: slot 1 plus 16.
      {StaticTemplateStep::Exchange{.sender_word_offset = std::nullopt,
                                    .sender_address = std::nullopt,
                                    .sender_instruction = std::nullopt,
                                    .plan_words = {},
                                    .plan_address = record_offset(1, 16),
                                    .active = record(2)}},
  };
  // Epoch 0 is active in both instances, so its activity is constant(1). Epoch 1 differs and takes
  // slot 2, which makes three slots: 0, 1 and 2.
  EXPECT_EQ(p.steps, steps);
  // Three slots: the first part of the record takes two, the second one.
  EXPECT_EQ(p.record_split, 2u);
  // The cursor 0x53000 is already aligned: part 1 holds two words at 0x53000 and part 2 one word
  // at 0x53008.
  EXPECT_EQ(p.record_addresses, (std::vector<uint32_t>{0x53000, 0x53000}));
  EXPECT_EQ(p.record_secondary_addresses, (std::vector<uint32_t>{0x53008, 0x53008}));
  // Instance 0 has no patch, so all its segments sit at the record end, 0x53008 + 4.
  EXPECT_EQ(p.patch_addresses[0], (std::vector<uint32_t>(4, 0x5300C)));
}

TEST(PlanStaticTemplatesTest, RejectsInputsThatDoNotFormATemplate) {
  // With instances {0, 2} and {2, 4}, relative phase 0 is an exchange in the first instance and a
  // compute in the second.
  const auto mixed = TileProgram().exchange(0).compute(1).compute(2).exchange(3).build();
  // Phase 0 holds one exchange epoch and phase 1 holds two.
  const auto epochs =
      TileProgram().exchange(0).exchange(1, ACTIVE, 0).exchange(1, ACTIVE, 1).build();
  // Steps at phase 1 and phase 2^63, so each "huge" instance finds a step and both instances have
  // the same phase count.
  const auto two_steps = TileProgram().compute(1).compute(uint64_t{1} << 63).build();
  // 27 instances, one step each, 159744 phases apart: each instance is as wide
  // as a template may be, but together they exceed the planning bound.
  TileProgram wide_program;
  std::vector<IndexRange> wide_instances;
  // Instance i covers phases [i * 159744, (i + 1) * 159744). 26 instances would be 4153344
  // instance phases, within 4194304; 27 give 4313088.
  for (uint64_t i = 0; i < 27; ++i) {
    wide_program.compute(i * MAX_TEMPLATE_PHASES);
    wide_instances.push_back({i * MAX_TEMPLATE_PHASES, (i + 1) * MAX_TEMPLATE_PHASES});
  }
  const auto many_instances = wide_program.build();
  // 65 instances of one exchange each; only the first has a plan row, 65536
  // words wide. The others read as 0 past their (empty) rows, so every word
  // differs and needs a slot in all 65 records: more words than one template
  // may hold.
  TemplateInputs wide_row{.program = {},
                          .plan_addresses = std::vector<uint32_t>(65, 0x52000),
                          .plan_rows = std::vector<std::vector<uint32_t>>(65),
                          .plan_patches = {},
                          .regions = {{.name = "wide_row", .phase_instances = {}}},
                          .cursor = 0};
  TileProgram wide_row_program;
  // Each exchange is its own one-phase instance, and every instance shares the plan address
  // 0x52000.
  for (uint64_t i = 0; i < 65; ++i) {
    wide_row_program.exchange(i);
    wide_row.regions[0].phase_instances.push_back({i, i + 1});
  }
  wide_row.program = wide_row_program.build();
  // Plan words 1..65536 in the first row only.
  for (uint32_t word = 1; word <= 0x10000; ++word) wide_row.plan_rows[0].push_back(word);
  struct Case {
    const char* name;
    TemplateInputs in;
    std::string message;
  } cases[] = {
      {"one instance", with_regions({{.name = "encoder_layer", .phase_instances = {{0, 2}}}}),
       "template encoder_layer requires at least two instances"},
      {"an empty phase range", with_regions({{.name = "t", .phase_instances = {{0, 2}, {4, 2}}}}),
       "static template phase range is empty"},
      {"a phase range without steps",
       with_regions({{.name = "t", .phase_instances = {{0, 2}, {7, 9}}}}),
       "static template phase range does not map to contiguous tile steps"},
      {"a gap between instances",
       with_regions({{.name = "t", .phase_instances = {{0, 2}, {3, 5}}}}),
       "template t instances must be ordered, contiguous, and non-overlapping"},
      {"instances out of order", with_regions({{.name = "t", .phase_instances = {{2, 4}, {0, 2}}}}),
       "template t instances must be ordered, contiguous, and non-overlapping"},
      {"a region inside the previous one",
       with_regions({{.name = "a", .phase_instances = {{0, 2}, {2, 4}}},
                     {.name = "b", .phase_instances = {{1, 2}, {2, 3}}}}),
       "template b instances must be ordered, contiguous, and non-overlapping"},
      {"an overlapping instance before one without steps: the order fails first",
       with_regions({{.name = "t", .phase_instances = {{0, 2}, {0, 2}, {7, 9}}}}),
       "template t instances must be ordered, contiguous, and non-overlapping"},
      {"different phase counts", with_regions({{.name = "t", .phase_instances = {{0, 2}, {2, 5}}}}),
       "template t instances have different phase counts"},
      {"exchange against compute",
       {.program = mixed,
        .plan_addresses = {0x52000, 0x52020},
        .plan_rows = {{1}, {1}},
        .plan_patches = {},
        .regions = {{.name = "t", .phase_instances = {{0, 2}, {2, 4}}}},
        .cursor = 0},
       "template t changes phase kind in phase 0"},
      {"an instance mixing exchange and compute in one phase",
       {.program = TileProgram().exchange(0).compute(0).exchange(1).build(),
        .plan_addresses = {0x52000, 0x52020},
        .plan_rows = {{1}, {1}},
        .plan_patches = {},
        .regions = {{.name = "t", .phase_instances = {{0, 1}, {1, 2}}}},
        .cursor = 0},
       "template t changes phase kind in phase 0"},
      {"different epoch counts",
       {.program = epochs,
        .plan_addresses = {0, 4, 8},
        .plan_rows = {{1}, {1}, {1}},
        .plan_patches = {},
        .regions = {{.name = "t", .phase_instances = {{0, 1}, {1, 2}}}},
        .cursor = 0},
       "template t changes exchange epoch count in phase 0"},
      {"a plan row missing",
       [] {
         TemplateInputs in = encoder_layer_inputs();
         // Drops the row of the encoder layer's last exchange step while its plan address stays.
         in.plan_rows.pop_back();
         return in;
       }(),
       "template exchange has no normalized row"},
      {"a plan address missing",
       [] {
         TemplateInputs in = encoder_layer_inputs();
         // Drops the plan address of the last exchange step, with its row and patch left in place.
         in.plan_addresses.pop_back();
         return in;
       }(),
       "template exchange has no plan address"},
      {"a spare plan address, even without regions",
       [] {
         TemplateInputs in = with_regions({});
         // Adds an address and a row, yet the address message comes out: the length checks run
         // before any region is looked at, and addresses come first.
         in.plan_addresses.push_back(0x52040);
         in.plan_rows.push_back({});
         return in;
       }(),
       "unused exchange plan while planning static templates"},
      {"a spare plan row",
       [] {
         TemplateInputs in = encoder_layer_inputs();
         // A patch is added along with the row, yet the row message comes out: rows are checked
         // before patches.
         in.plan_rows.push_back({});
         in.plan_patches.push_back(std::nullopt);
         return in;
       }(),
       "unused exchange plan row while planning static templates"},
      {"a spare plan patch",
       [] {
         TemplateInputs in = encoder_layer_inputs();
         in.plan_patches.push_back(std::nullopt);
         return in;
       }(),
       "unused exchange plan patch while planning static templates"},
      {"instances over half the phase space each",
       {.program = two_steps,
        .plan_addresses = {},
        .plan_rows = {},
        .plan_patches = {},
        .regions = {{.name = "huge",
                     .phase_instances = {{1, uint64_t{1} << 63}, {uint64_t{1} << 63, MAX_INDEX}}}},
        .cursor = 0},
       "template huge spans 9223372036854775807 phases, more than the 159744 one template may "
       "hold"},
      {"many instances of a wide template",
       {.program = many_instances,
        .plan_addresses = {},
        .plan_rows = {},
        .plan_patches = {},
        .regions = {{.name = "wide", .phase_instances = wide_instances}},
        .cursor = 0},
       "template wide has 27 instances of 159744 phases, more than the 4194304 instance phases "
       "one template may plan"},
      // The words count against one tile's memory long before the bound of
      // one template's records (4194304 words) is reached.
      {"one wide plan row among many instances", wide_row,
       "static templates of one tile need at least 639084 bytes, more than the tile's 638976 "
       "bytes of memory: 1 template steps of at least 4 bytes and 319540 record words of at "
       "least 2 bytes"},
  };
  // Every case must fail, and with exactly its message, so each case also pins down which check
  // runs first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<StaticTemplatePlans> planned = plan(c.in);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().message, c.message);
  }
}

// All regions of one call share one tile's memory: the call stops as soon as
// the steps and record words planned so far cannot fit it, before building
// more. Both inputs below once took gigabytes.
TEST(PlanStaticTemplatesTest, AllRegionsOfACallMustFitOneTile) {
  // 400 regions over an 800-step program: each region two idle instances of
  // 159744 phases, one step each. The first region plans 159744 idle steps,
  // which fill the tile exactly; the second cannot add its own.
  constexpr uint64_t WIDE = MAX_TEMPLATE_PHASES;
  TileProgram idle_program;
  TemplateInputs idle{};
  for (uint64_t r = 0; r < 400; ++r) {
    // Region r takes phases [2r * WIDE, (2r + 2) * WIDE), with one idle step at the start of each
    // instance.
    idle_program.idle(2 * r * WIDE).idle((2 * r + 1) * WIDE);
    idle.regions.push_back({.name = "idle",
                            .phase_instances = {{2 * r * WIDE, (2 * r + 1) * WIDE},
                                                {(2 * r + 1) * WIDE, (2 * r + 2) * WIDE}}});
  }
  idle.program = idle_program.build();
  Result<StaticTemplatePlans> planned = plan(idle);
  ASSERT_FALSE(planned.has_value());
  // Each region's steps count as its phase span, 159744. With the first region's steps the total
  // is 2 * 159744 = 319488 steps of 4 bytes, or 1277952 bytes, against 638976.
  EXPECT_EQ(planned.error().message,
            "static templates of one tile need at least 1277952 bytes, more than the tile's "
            "638976 bytes of memory: 319488 template steps of at least 4 bytes and 0 record "
            "words of at least 2 bytes");
  // The first region alone plans 159744 steps * 4 = 638976 bytes, exactly the tile's memory, and
  // that still fits.
  idle.regions.resize(1);
  planned = plan(idle);
  ASSERT_TRUE(planned.has_value()) << planned.error().message;
  EXPECT_EQ(planned->plans[0].steps.size(), WIDE);

  // 8 regions of 64 one-step exchange instances; the first instance of each
  // has a plan row of 65000 distinct words, the others empty rows. Every word
  // needs a slot in all 64 records: the first region fails at its 4992nd.
  TileProgram exchange_program;
  TemplateInputs rows{};
  for (uint64_t r = 0; r < 8; ++r) {
    rows.regions.push_back({.name = "rows", .phase_instances = {}});
    for (uint64_t i = 0; i < 64; ++i) {
      const uint64_t step = 64 * r + i;
      exchange_program.exchange(step);
      rows.regions.back().phase_instances.push_back({step, step + 1});
      // Distinct word-aligned plan addresses per step, so the plan address differs between
      // instances as well.
      rows.plan_addresses.push_back(0x52000 + 4 * static_cast<uint32_t>(step));
      rows.plan_rows.emplace_back();
      if (i == 0) {
        // The first instance of each region gets words 1..65000; the others keep empty rows.
        for (uint32_t word = 1; word <= 65000; ++word) rows.plan_rows.back().push_back(word);
      }
    }
  }
  rows.program = exchange_program.build();
  // 4992 slots * 64 records = 319488 words of 2 bytes = 638976 bytes, plus 4 bytes for the one
  // step, gives 638980. With 4991 slots the total is 638852, which would still fit.
  EXPECT_EQ(plan(rows).error().message,
            "static templates of one tile need at least 638980 bytes, more than the tile's 638976 "
            "bytes of memory: 1 template steps of at least 4 bytes and 319488 record words of at "
            "least 2 bytes");
}

TEST(PlanStaticTemplatesTest, LayoutNeverWrapsPastTheAddressSpace) {
  // The encoder layer's record takes 24 bytes, its first patch segment 20.
  struct Case {
    // The cursor the encoder layer is planned from.
    uint32_t cursor;
    // Either the expected end cursor or the expected error.
    Result<uint32_t> end;
  } cases[] = {
      {0x53004, 0x53048},
      {0xFFFFFFFC, fail("static template record address overflow")},
      {0xFFFFFFFD, fail("static template record cursor 0xfffffffd cannot be rounded up to a "
                        "multiple of 4")},
      {0xFFFFFFFF, fail("static template record cursor 0xffffffff cannot be rounded up to a "
                        "multiple of 4")},
      {0xFFFFFFF0, fail("static template record address overflow")},
      {0xFFFFFFE4, fail("static template patch address overflow")},
      {0xFFFFFFBC, fail("static template patch address overflow")},  // would end at 2^32
      {0xFFFFFFB8, 0xFFFFFFFC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    TemplateInputs in = encoder_layer_inputs();
    in.cursor = c.cursor;
    const Result<StaticTemplatePlans> planned = plan(in);
    if (c.end) {
      ASSERT_TRUE(planned.has_value()) << planned.error().message;
      EXPECT_EQ(planned->cursor, *c.end);
    } else {
      ASSERT_FALSE(planned.has_value());
      // Compares the whole error, not only the message.
      EXPECT_EQ(planned.error(), c.end.error());
    }
  }
}

}  // namespace
}  // namespace kelm_runtime::static_codegen
