/*
 * Tests two planning helpers on small tile programs built with the shared test-program helpers.
 * `same_compute_abi` must look at a compute step's operation, output address, input addresses and
 * arguments, and ignore every other field of a command. `plan_exchange_compute_runs` is checked
 * against a table of cases. Each case gives it a program, one plan address per exchange step in
 * program order, a table cursor and an enable flag. The whole result is compared: either the runs
 * found with the advanced cursor, or the failure message.
 */
#include "kelm/runtime/static_codegen/run_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kelm/runtime/static_codegen/testing/test_programs.h"

namespace kelm_runtime::static_codegen {
namespace {

using namespace test_programs;

// GEMM_A and GEMM_B differ only in their second input address; GEMM_B_ARG is GEMM_B with one
// argument word, which is enough to keep its pairs out of any run.
const Call GEMM_A{.operation = "gemm_f16_accumulate", .inputs = {0x50000, 0x54000}};
const Call GEMM_B{.operation = "gemm_f16_accumulate", .inputs = {0x50000, 0x58000}};
const Call GEMM_B_ARG{
    .operation = "gemm_f16_accumulate", .inputs = {0x50000, 0x58000}, .arguments = {0x40}};

TEST(SameComputeAbiTest, ComparesOperationAndOperandWordsOnly) {
  // Every field changed below lies outside the compute calling convention, so the two commands
  // still count as the same ABI, even with a different first argument to `command`.
  const auto base = command(1, GEMM_A);
  auto other_bookkeeping = command(9, GEMM_A);
  other_bookkeeping.op = {4};
  other_bookkeeping.output = {77};
  other_bookkeeping.inputs = {{5}, {6}};
  other_bookkeeping.specialization.shape = {4, 4};
  other_bookkeeping.specialization.role = "matmul";
  other_bookkeeping.metadata["label"] = "layer 2";
  EXPECT_TRUE(same_compute_abi(base, other_bookkeeping));

  // Each case changes exactly one convention field of GEMM_A, or the number of inputs, and that
  // alone must make the comparison fail.
  struct Case {
    const char* name;
    Call call;
  } differing[] = {
      {"operation", {.operation = "add_f16", .inputs = {0x50000, 0x54000}}},
      {"output address",
       {.operation = "gemm_f16_accumulate", .output = 0x80004, .inputs = {0x50000, 0x54000}}},
      {"an input address", GEMM_B},
      {"the number of inputs", {.operation = "gemm_f16_accumulate", .inputs = {0x50000}}},
      {"arguments",
       {.operation = "gemm_f16_accumulate", .inputs = {0x50000, 0x54000}, .arguments = {1}}},
  };
  for (const Case& c : differing) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(same_compute_abi(base, command(1, c.call)));
  }
}

// A program of exchange/compute pairs: (active, call) per pair.
kelm_compiler::LoweredTileProgram pairs(std::vector<std::pair<bool, Call>> list) {
  TileProgram program;
  // Pair i gets exchange step 2i and compute step 2i+1, so a run that starts at pair i reports
  // start_step 2i.
  uint64_t phase = 0;
  for (const auto& [active, call] : list) {
    program.exchange(phase++, active);
    program.compute(phase++, call);
  }
  return program.build();
}

// The expectations show the table layout. A run starts only where at least two neighbouring pairs
// make the same call without arguments. Its table begins at the cursor rounded up to a multiple of
// 4 and holds one 4-byte entry per pair: the plan address, with the low bit set when that exchange
// is active. The returned cursor lies just past the last table; for example, 0x53002 rounds to
// 0x53004, and three entries end at 0x53004 + 12 = 0x53010.
TEST(PlanExchangeComputeRunsTest, CompactsPairsOfOneCallingConvention) {
  struct Case {
    const char* name;
    kelm_compiler::LoweredTileProgram program;
    // One address per exchange step, in order; alignment and presence matter only for exchanges
    // that lie in a run.
    std::vector<uint32_t> plan_addresses;
    // Left as it is when no run is found, even when unaligned, as the lone-pair and three-step
    // cases show.
    uint32_t cursor;
    // When false, nothing is planned and nothing is checked, so even a spare plan address passes.
    bool enabled;
    // Back-to-back runs share the cursor: in the two-run case 0x53001 rounds to 0x53004, the first
    // table ends at 0x5300C, and the second starts right there. The cases near 2^32 check both
    // overflow points: 0xFFFFFFFD cannot round up; 0xFFFFFFF5 rounds to 0xFFFFFFF8, but two
    // entries would end at 2^32; 0xFFFFFFF1 rounds to 0xFFFFFFF4 and ends at 0xFFFFFFFC.
    Result<ExchangeComputeRuns> expected;
  } cases[] = {
      {"one run of three pairs",
       pairs({{ACTIVE, GEMM_A}, {INACTIVE, GEMM_A}, {ACTIVE, GEMM_A}}),
       {0x52000, 0x52020, 0x52040},
       0x53002,
       true,
       ExchangeComputeRuns{{{.start_step = 0,
                             .iterations = 3,
                             .table_address = 0x53004,
                             .table_entries = {0x52001, 0x52020, 0x52041}}},
                           0x53010}},
      {"no two neighbouring pairs agree, and calls with arguments start nothing",
       pairs({{ACTIVE, GEMM_A}, {ACTIVE, GEMM_B}, {ACTIVE, GEMM_B_ARG}, {ACTIVE, GEMM_B_ARG}}),
       {0x52000, 0x52020, 0x52040, 0x52060},
       0x53000,
       true,
       ExchangeComputeRuns{{}, 0x53000}},
      {"disabled",
       pairs({{ACTIVE, GEMM_A}, {ACTIVE, GEMM_A}}),
       {0x52000, 0x52020},
       0x53000,
       false,
       ExchangeComputeRuns{{}, 0x53000}},
      {"enabled",
       pairs({{ACTIVE, GEMM_A}, {ACTIVE, GEMM_A}}),
       {0x52000, 0x52020},
       0x53000,
       true,
       ExchangeComputeRuns{{{.start_step = 0,
                             .iterations = 2,
                             .table_address = 0x53000,
                             .table_entries = {0x52001, 0x52021}}},
                           0x53008}},
      {"two runs back to back, the second with another call",
       pairs({{ACTIVE, GEMM_A}, {ACTIVE, GEMM_A}, {INACTIVE, GEMM_B}, {INACTIVE, GEMM_B}}),
       {0x52000, 0x52010, 0x52020, 0x52030},
       0x53001,
       true,
       ExchangeComputeRuns{{{.start_step = 0,
                             .iterations = 2,
                             .table_address = 0x53004,
                             .table_entries = {0x52001, 0x52011}},
                            {.start_step = 4,
                             .iterations = 2,
                             .table_address = 0x5300C,
                             .table_entries = {0x52020, 0x52030}}},
                           0x53014}},
      {"a lone pair leaves the cursor unaligned",
       TileProgram().exchange(0).compute(1, GEMM_A).idle(2).exchange(3).compute(4, GEMM_A).build(),
       {0x52000, 0x52020},
       0x53002,
       true,
       ExchangeComputeRuns{{}, 0x53002}},
      {"three steps",
       TileProgram().exchange(0).compute(1, GEMM_A).exchange(2).build(),
       {0x52000, 0x52020},
       0x53002,
       true,
       ExchangeComputeRuns{{}, 0x53002}},
      {"a spare plan address",
       pairs({{ACTIVE, GEMM_A}, {ACTIVE, GEMM_A}}),
       {0x52000, 0x52020, 0x52040},
       0x53000,
       true,
       fail("unused exchange plan while finding compact compute runs")},
      {"a spare plan address, disabled",
       pairs({{ACTIVE, GEMM_A}, {ACTIVE, GEMM_A}}),
       {0x52000, 0x52020, 0x52040},
       0x53000,
       false,
       ExchangeComputeRuns{{}, 0x53000}},
      {"a run exchange without a plan address",
       pairs({{ACTIVE, GEMM_A}, {ACTIVE, GEMM_A}}),
       {0x52000},
       0x53000,
       true,
       fail("compact compute run exchange has no plan address")},
      {"missing and unaligned addresses outside runs are fine",
       TileProgram()
           .exchange(0)
           .idle(1)
           .exchange(2)
           .compute(3, GEMM_A)
           .exchange(4)
           .compute(5, GEMM_A)
           .exchange(6)
           .build(),
       {0x52002, 0x52010, 0x52020},
       0x53000,
       true,
       ExchangeComputeRuns{{{.start_step = 2,
                             .iterations = 2,
                             .table_address = 0x53000,
                             .table_entries = {0x52011, 0x52021}}},
                           0x53008}},
      {"an unaligned plan address in a run",
       pairs({{ACTIVE, GEMM_A}, {ACTIVE, GEMM_A}}),
       {0x52000, 0x52002},
       0x53000,
       true,
       fail("exchange plan address is not word aligned")},
      {"a table cursor past the last word",
       pairs({{ACTIVE, GEMM_A}, {ACTIVE, GEMM_A}}),
       {0x52000, 0x52020},
       0xFFFFFFFD,
       true,
       fail("compact exchange/compute run table cursor 0xfffffffd cannot be rounded up to a "
            "multiple of 4")},
      {"a table ending at 2^32",
       pairs({{ACTIVE, GEMM_A}, {ACTIVE, GEMM_A}}),
       {0x52000, 0x52020},
       0xFFFFFFF5,
       true,
       fail("compact exchange/compute run table address overflow")},
      {"a table ending at the last word",
       pairs({{ACTIVE, GEMM_A}, {ACTIVE, GEMM_A}}),
       {0x52000, 0x52020},
       0xFFFFFFF1,
       true,
       ExchangeComputeRuns{{{.start_step = 0,
                             .iterations = 2,
                             .table_address = 0xFFFFFFF4,
                             .table_entries = {0x52001, 0x52021}}},
                           0xFFFFFFFC}},
  };
  // The comparison covers the runs and the cursor, or on failure the exact message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_exchange_compute_runs(c.program, c.plan_addresses, c.cursor, c.enabled),
              c.expected);
  }
}

}  // namespace
}  // namespace kelm_runtime::static_codegen
