/*
 * Tests plan_template_exchange_step by giving each instance exactly one exchange step, so instance
 * i's step is program step i and its inputs sit at index i of the inputs list. Each test builds a
 * small program from a list of Instance values, plans position 0 with fresh records, and then
 * checks the template step, the per-instance record columns or the error message. The expectations
 * show which columns stay constants or shared entries and which become record slots. They also
 * show the order in which slots are numbered, and where a missing input or an over-wide plan word
 * index stops planning.
 */
#include "kelm/runtime/static_codegen/exchange_step.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kelm/runtime/static_codegen/testing/test_programs.h"

namespace kelm_runtime::static_codegen {
namespace {

using namespace test_programs;

// One instance's exchange step and what the caller supplied for it.
struct Instance {
  // The defaults give every instance the same active flag, row and plan address and no sender
  // patch, so a case spells out only the fields that differ between instances.
  bool active = ACTIVE;
  std::optional<std::vector<uint32_t>> row = std::vector<uint32_t>{1, 2, 3};
  std::optional<uint32_t> plan_address = 0x52000;
  std::optional<StaticPlanPatch> patch = std::nullopt;
};

// Used as instance 0's sender patch in several tests; its instruction becomes the value of the
// sender instruction column.
const StaticPlanPatch PATCH{.word_address = 0x52004, .word_offset = 1, .instruction = 0x78001238};

// Plans the template exchange step over one exchange step per instance (the
// program's steps 0, 1, ...), with fresh records.
struct Planned {
  Result<StaticTemplateStep::Exchange> step;
  TemplateRecords records;
};

Planned plan(const std::vector<Instance>& instances) {
  TileProgram builder;
  std::vector<TemplateExchangeInputs> inputs;
  std::vector<IndexRange> ranges;
  for (const Instance& instance : instances) {
    // Instance i gets the one-step range i..i+1, which matches the index its inputs entry takes on
    // the push just below.
    ranges.push_back({inputs.size(), inputs.size() + 1});
    builder.exchange(ranges.size() - 1, instance.active);
    inputs.push_back({.plan_address = instance.plan_address,
                      .normalized_row = std::nullopt,
                      .sender_patch = instance.patch});
    // The span borrows the vector inside the caller's Instance, and `instances` is held by the
    // caller, so the words stay alive through the planning call.
    if (instance.row) inputs.back().normalized_row = *instance.row;
  }
  const auto program = builder.build();
  // One record column per instance, so rows[i] below is instance i's column, with one word per
  // slot in slot order.
  TemplateRecords records = TemplateRecords::create(instances.size());
  Result<StaticTemplateStep::Exchange> step =
      plan_template_exchange_step(program, ranges, 0, inputs, records);
  return {std::move(step), std::move(records)};
}

// Every column differs here, so each one takes a record slot in the order the header gives. The
// sender instruction takes 0, plan word 2 (3 against 4) takes 1, the plan address takes 2 and the
// activity takes 3. Instance 1 has no patch, and its column holds 0 for the sender instruction.
TEST(ExchangeStepTest, InternsSenderRowWordsAddressAndActivityInOrder) {
  const Planned planned =
      plan({{.active = ACTIVE, .row = {{1, 2, 3}}, .plan_address = 0x52000, .patch = PATCH},
            {.active = INACTIVE, .row = {{1, 2, 4}}, .plan_address = 0x52020}});
  const StaticTemplateStep::Exchange expected = {
      .sender_word_offset = 1,
      .sender_address = std::nullopt,
      .sender_instruction = record(0),
      .plan_words = {{.index = 2, .value = record(1)}},
      .plan_address = record(2),
      .active = record(3),
  };
  EXPECT_EQ(planned.step, expected);
  const std::vector<std::vector<StaticTemplateRecordWord>> rows = {
      {value_word(0x78001238), value_word(3), value_word(0x52000), value_word(1)},
      {value_word(0), value_word(4), value_word(0x52020), value_word(0)},
  };
  EXPECT_EQ(planned.records.rows, rows);
}

// A column that is equal in all instances takes no record slot. In these expectations the equal
// values 1 and 0x52000 stay constants, while the equal 0x78001238 and 0x100000 appear as shared
// entries, which are numbered separately from record slots.
TEST(ExchangeStepTest, OnlyDifferencesBetweenInstancesBecomeValues) {
  StaticPlanPatch other_word = PATCH;
  other_word.word_offset = 2;
  other_word.word_address = 0x52028;
  // In the third case the second row has no word 1, so that word compares as 0 against 6 and
  // becomes record slot 0.
  struct Case {
    const char* name;
    std::vector<Instance> instances;
    StaticTemplateStep::Exchange expected;
  } cases[] = {
      {"no sender patch, equal rows, both active",
       {{.plan_address = 0x52000}, {.plan_address = 0x52020}},
       {.sender_word_offset = std::nullopt,
        .sender_address = std::nullopt,
        .sender_instruction = std::nullopt,
        .plan_words = {},
        .plan_address = record(0),
        .active = constant(1)}},
      {"sender patches naming different words",
       {{.plan_address = 0x52000, .patch = PATCH}, {.plan_address = 0x52000, .patch = other_word}},
       {.sender_word_offset = 1,
        .sender_address = record(0),
        .sender_instruction = shared(0),
        .plan_words = {},
        .plan_address = constant(0x52000),
        .active = constant(1)}},
      {"a shorter row reads as zeros",
       {{.row = {{5, 6}}}, {.row = {{5}}}},
       {.sender_word_offset = std::nullopt,
        .sender_address = std::nullopt,
        .sender_instruction = std::nullopt,
        .plan_words = {{.index = 1, .value = record(0)}},
        .plan_address = constant(0x52000),
        .active = constant(1)}},
      {"both inactive, one large plan address",
       {{.active = INACTIVE, .plan_address = 0x100000},
        {.active = INACTIVE, .plan_address = 0x100000}},
       {.sender_word_offset = std::nullopt,
        .sender_address = std::nullopt,
        .sender_instruction = std::nullopt,
        .plan_words = {},
        .plan_address = shared(0),
        .active = constant(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan(c.instances).step, c.expected);
  }
}

TEST(ExchangeStepTest, MissingCallerInputsFailAfterTheEarlierColumns) {
  // The row is checked after the sender values, the address after the plan words.
  Planned no_row = plan({{.row = std::nullopt, .patch = PATCH}, {.row = {{1, 2, 3}}}});
  EXPECT_EQ(no_row.step.error().message, "template exchange has no normalized row");
  // The sender instruction column (PATCH against no patch) was interned before the row check
  // failed, so its one slot remains in the records.
  EXPECT_EQ(no_row.records.slot_count(), 1u);

  Planned no_address =
      plan({{.row = {{1, 2, 3}}}, {.row = {{1, 2, 4}}, .plan_address = std::nullopt}});
  EXPECT_EQ(no_address.step.error().message, "template exchange has no plan address");
  // The rows differ only at index 2; that plan word took the one slot before the address check
  // failed.
  EXPECT_EQ(no_address.records.slot_count(), 1u);
}

TEST(ExchangeStepTest, DifferingPlanWordBeyond16BitIndexFails) {
  // 65537 words put the last index at 65536, one past what 16 bits hold, and only that word
  // differs.
  std::vector<uint32_t> wide(65537, 0);
  std::vector<uint32_t> differs_last = wide;
  differs_last.back() = 1;
  EXPECT_EQ(plan({{.row = wide}, {.row = differs_last}}).step.error().message,
            INTEGER_CONVERSION_MESSAGE);
  // Equal words are skipped before their index is converted.
  wide.push_back(5);
  differs_last = wide;
  // Index 65537 now holds 5 in both rows and index 3 is the only difference, so every differing
  // index fits 16 bits.
  differs_last[3] = 9;
  EXPECT_TRUE(plan({{.row = wide}, {.row = differs_last}}).step.has_value());
}

TEST(ExchangeStepTest, OneLongRowAmongManyShortOnes) {
  // 4096 instances: the first row has 131072 words, all 0 but two; the second
  // row has two words; the others are empty. Past the second row only the
  // first differs from 0, so only its two nonzero words there become plan
  // words, and its zeros beyond index 65535 are skipped, not converted.
  std::vector<Instance> instances(4096, Instance{.row = std::vector<uint32_t>{}});
  instances[0].row = std::vector<uint32_t>(131072, 0);
  (*instances[0].row)[5] = 7;
  (*instances[0].row)[40000] = 9;
  instances[1].row = {{1, 2}};
  // Index 0 differs because instance 1 holds 1 there while every other row reads 0, and index 1
  // likewise with 2.
  const Planned planned = plan(instances);
  ASSERT_TRUE(planned.step.has_value()) << planned.step.error().message;
  EXPECT_EQ(planned.step->plan_words, (std::vector<StaticTemplateStep::Exchange::PlanWord>{
                                          {.index = 0, .value = record(0)},
                                          {.index = 1, .value = record(1)},
                                          {.index = 5, .value = record(2)},
                                          {.index = 40000, .value = record(3)}}));
  EXPECT_EQ(planned.step->plan_address, constant(0x52000));
  // All instances keep the default 0x52000 and are all active, so only the four plan words take
  // slots.
  ASSERT_EQ(planned.records.slot_count(), 4u);
  EXPECT_EQ(planned.records.rows[0],
            (TemplateRecords::Column{value_word(0), value_word(0), value_word(7), value_word(9)}));
  EXPECT_EQ(planned.records.rows[1],
            (TemplateRecords::Column{value_word(1), value_word(2), value_word(0), value_word(0)}));
  // The last instance's row is empty, so it reads 0 in every plan word slot.
  EXPECT_EQ(planned.records.rows[4095], (TemplateRecords::Column(4, value_word(0))));

  // The longest row need not come first, and a nonzero word past 65535 in it
  // still fails its conversion.
  std::vector<Instance> late(3, Instance{.row = std::vector<uint32_t>{4}});
  late[2].row = std::vector<uint32_t>(70000, 0);
  (*late[2].row)[0] = 4;
  (*late[2].row)[69999] = 1;
  // Only late[2] reaches index 69999, where its 1 differs from the others' implicit 0, and 69999
  // exceeds 65535.
  EXPECT_EQ(plan(late).step.error().message, INTEGER_CONVERSION_MESSAGE);
}

}  // namespace
}  // namespace kelm_runtime::static_codegen
