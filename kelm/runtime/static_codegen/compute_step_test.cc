/*
 * Checks that plan_template_compute_step lines up the k-th call of every instance, interns the
 * condition, kernel and operand columns into `records` in that order, and rejects calls whose
 * shapes differ or fall outside the template ABI. The fixture's `records` is shared by both plans
 * of a test, so slot numbers keep counting from one plan to the next.
 */
#include "kelm/runtime/static_codegen/compute_step.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kelm/runtime/static_codegen/testing/test_programs.h"

namespace kelm_runtime::static_codegen {
namespace {

using kelm_compiler::LoweredComputeCommand;
using namespace test_programs;

// Instance 0 runs gemm then add, instance 1 runs add only, in relative phase 1
// of "encoder_layer".
class EncoderLayerCallsTest : public ::testing::Test {
 protected:
  const LoweredComputeCommand gemm =
      command(1, {.operation = "gemm_f16_accumulate", .inputs = {0x50000, 0x54000}});
  const LoweredComputeCommand add0 =
      command(1, {.operation = "add_f16", .inputs = {0x50000, 0x58000}});
  const LoweredComputeCommand add1 =
      command(3, {.operation = "add_f16", .inputs = {0x50000, 0x5C000}});
  // At position 1 only instance 0 has a call; instance 1's list ends after position 0.
  const std::vector<InstanceComputeCalls> calls = {{&gemm, &add0}, {&add1}};
  // Two instances, so each interned column holds two values.
  TemplateRecords records = TemplateRecords::create(2);
};

TEST_F(EncoderLayerCallsTest, LinesCallsUpByPosition) {
  // Call 0 runs gemm on instance 0 and add on instance 1: different kernels take slot 0, and the
  // second inputs (0x54000 against 0x5C000) take slot 1. The equal output and first input stay
  // constants, and both instances run the call, so there is no condition.
  const StaticTemplateStep::Compute first = {
      .operation = "gemm_f16_accumulate",
      .operands = {constant(0x80000), constant(0x50000), record(1)},
      .kernel = record(0),
      .condition = std::nullopt,
  };
  EXPECT_EQ(plan_template_compute_step(calls, 0, records, "encoder_layer", 1), first);

  // Only instance 0 runs call 1: a condition, but one kernel, and instance 1
  // repeats the reference operands.
  const StaticTemplateStep::Compute second = {
      .operation = "add_f16",
      .operands = {constant(0x80000), constant(0x50000), constant(0x58000)},
      .kernel = std::nullopt,
      .condition = record(2),
  };
  // The condition gets slot 2 because slots 0 and 1 are already taken by the first plan.
  EXPECT_EQ(plan_template_compute_step(calls, 1, records, "encoder_layer", 1), second);

  // One row per instance, one word per slot: kernel symbol, second input, then condition (1 runs,
  // 0 skips).
  const std::vector<std::vector<StaticTemplateRecordWord>> rows = {
      {symbol_word("kelm_stack_gemm_f16_accumulate"), value_word(0x54000), value_word(1)},
      {symbol_word("kelm_stack_add_f16"), value_word(0x5C000), value_word(0)},
  };
  EXPECT_EQ(records.rows, rows);
}

TEST_F(EncoderLayerCallsTest, KernelColumnHoldsZeroForAnInstanceWithoutTheCall) {
  const LoweredComputeCommand mul = command(1, {.operation = "mul_f16"});
  // The middle instance has no calls at all, so a condition is needed at position 0.
  const std::vector<InstanceComputeCalls> three = {{&add0}, {}, {&mul}};
  // Fresh records for three instances, so slots start again at 0.
  records = TemplateRecords::create(3);
  const Result<StaticTemplateStep::Compute> step =
      plan_template_compute_step(three, 0, records, "encoder_layer", 1);
  ASSERT_TRUE(step.has_value()) << step.error().message;
  // Condition first (slot 0), then the kernel (slot 1).
  EXPECT_EQ(step->condition, record(0));
  EXPECT_EQ(step->kernel, record(1));
  // Row 1 is the instance without the call: its kernel word is 0, not a symbol.
  EXPECT_EQ(records.rows[1][1], value_word(0));
  EXPECT_EQ(records.rows[2][1], symbol_word("kelm_stack_mul_f16"));
}

// Each case gives two instances one call each at position 0.
TEST(ComputeStepTest, ChecksTheCallingConvention) {
  struct Case {
    const char* name;
    Call left;
    Call right;
    // Operand count is 1 output + 2 inputs + arguments: 3 with none, 8 with five. A mismatch
    // between the two calls is reported before the unsupported-shape check, as the first two cases
    // show.
    Result<size_t> operands;  // the operand count, or the error
  } cases[] = {
      {"three inputs against two",
       {},
       {.inputs = {1, 2, 3}},
       fail("template encoder_layer changes compute ABI in phase 1 call 0")},
      {"one argument against none",
       {},
       {.arguments = {1}},
       fail("template encoder_layer changes compute ABI in phase 1 call 0")},
      {"six arguments",
       {.arguments = {1, 2, 3, 4, 5, 6}},
       {.arguments = {1, 2, 3, 4, 5, 6}},
       fail("template encoder_layer has unsupported compute ABI in phase 1 call 0")},
      {"one input",
       {.inputs = {1}},
       {.inputs = {2}},
       fail("template encoder_layer has unsupported compute ABI in phase 1 call 0")},
      {"five arguments", {.arguments = {1, 2, 3, 4, 5}}, {.arguments = {1, 2, 3, 4, 6}}, size_t{8}},
      {"no arguments", {}, {}, size_t{3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoweredComputeCommand left = command(1, c.left);
    const LoweredComputeCommand right = command(1, c.right);
    const std::vector<InstanceComputeCalls> calls = {{&left}, {&right}};
    TemplateRecords records = TemplateRecords::create(2);
    const Result<StaticTemplateStep::Compute> step =
        plan_template_compute_step(calls, 0, records, "encoder_layer", 1);
    // Only the operand count is checked on success.
    if (c.operands) {
      ASSERT_TRUE(step.has_value()) << step.error().message;
      EXPECT_EQ(step->operands.size(), *c.operands);
    } else {
      ASSERT_FALSE(step.has_value());
      // The whole error is compared, so the message text must match exactly.
      EXPECT_EQ(step.error(), c.operands.error());
    }
  }
}

}  // namespace
}  // namespace kelm_runtime::static_codegen
