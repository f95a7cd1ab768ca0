// plan_exchange_compute_runs against a model of the greedy run finder.
//
// The model scans the program from the left for exchange/compute pairs whose
// calls share the first call's calling convention (two inputs, no arguments),
// keeps runs of at least two pairs, and lays their tables out word-aligned
// from the cursor. Results and errors must agree with it; every success also
// keeps its tables disjoint and each table word equal to the plan address
// with the activity bit.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kelm/exchange/topology.h"
#include "kelm/runtime/static_codegen/run_tables.h"

namespace {

namespace sc = kelm_runtime::static_codegen;
using kelm_compiler::LoweredComputeCommand;
using kelm_compiler::LoweredTileStep;

const LoweredComputeCommand* call_of(const LoweredTileStep& step) {
  const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.variant);
  return compute ? compute->command.get() : nullptr;
}
// True only when index i is inside the program and names an exchange step, so callers can probe
// past the end without a separate bounds check.
bool exchange_at(const std::vector<LoweredTileStep>& steps, uint64_t i) {
  return i < steps.size() && std::holds_alternative<LoweredTileStep::Exchange>(steps[i].variant);
}
// Compares operation, output, inputs and arguments only; command metadata and phase are ignored,
// so calls that differ just in those still extend a run.
bool same_abi(const LoweredComputeCommand& a, const LoweredComputeCommand& b) {
  return a.specialization.operation == b.specialization.operation &&
         a.output_address == b.output_address && a.input_addresses == b.input_addresses &&
         a.arguments == b.arguments;
}

// Errors are returned in the order the checks run, so reordering them would change which message
// the fuzzer compares against the implementation.
kelm_runtime::Result<sc::ExchangeComputeRuns> model(
    const kelm_compiler::LoweredTileProgram& program, const std::vector<uint32_t>& plans,
    uint32_t cursor) {
  const auto& steps = program.steps;
  // Plans go to exchanges in program order; exchanges beyond the last plan stay empty. For
  // example, with three exchanges and two plans, the third has no plan, and that fails only if it
  // falls inside a kept run.
  std::vector<std::optional<uint32_t>> plan_of(steps.size());
  size_t k = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (exchange_at(steps, i) && k < plans.size()) plan_of[i] = plans[k++];
  }
  // Surplus plans fail before any run search, even for a program that would form no runs.
  if (k < plans.size())
    return kelm_runtime::fail("unused exchange plan while finding compact compute runs");
  sc::ExchangeComputeRuns out{.runs = {}, .cursor = cursor};
  uint64_t s = 0;
  while (s < steps.size()) {
    // A run may only start at an exchange followed by a call that has no arguments and exactly two
    // inputs.
    const LoweredComputeCommand* first = s + 1 < steps.size() ? call_of(steps[s + 1]) : nullptr;
    if (!exchange_at(steps, s) || first == nullptr || !first->arguments.empty() ||
        first->input_addresses.size() != 2) {
      ++s;
      continue;
    }
    uint64_t pairs = 1;
    // Later pairs are checked only against the first call through same_abi, which also compares
    // inputs and arguments, so they meet the same shape requirement.
    while (exchange_at(steps, s + 2 * pairs) && s + 2 * pairs + 1 < steps.size() &&
           call_of(steps[s + 2 * pairs + 1]) != nullptr &&
           same_abi(*first, *call_of(steps[s + 2 * pairs + 1]))) {
      ++pairs;
    }
    // A single pair is not a run; the scan moves on by one step rather than two.
    if (pairs < 2) {
      ++s;
      continue;
    }
    // Rounds the cursor up to a multiple of 4 in 64 bits; for example, 0x60005 becomes 0x60008,
    // and UINT32_MAX - 1 becomes 0x100000000, which the next check rejects.
    const uint64_t table = (uint64_t{out.cursor} + 3) / 4 * 4;
    if (table > UINT32_MAX) {
      return kelm_runtime::fail(
          fmt::format("compact exchange/compute run table cursor 0x{:x} cannot be rounded up to a "
                      "multiple of 4",
                      out.cursor));
    }
    sc::ExchangeComputeRun run{.start_step = s,
                               .iterations = pairs,
                               .table_address = static_cast<uint32_t>(table),
                               .table_entries = {}};
    for (uint64_t p = 0; p < pairs; ++p) {
      const auto& plan = plan_of[s + 2 * p];
      if (!plan) return kelm_runtime::fail("compact compute run exchange has no plan address");
      // The missing-plan and alignment errors come before the table-end overflow check, so a run
      // that would fail both reports the plan error.
      if (*plan % 4 != 0) return kelm_runtime::fail("exchange plan address is not word aligned");
      const bool active = kelm_compiler::exchange_is_active(
          std::get<LoweredTileStep::Exchange>(steps[s + 2 * p].variant));
      // Alignment leaves the low two bits clear, so only bit 0 can carry the activity flag.
      run.table_entries.push_back(*plan | (active ? 1 : 0));
    }
    if (table + 4 * pairs > UINT32_MAX) {
      return kelm_runtime::fail("compact exchange/compute run table address overflow");
    }
    out.cursor = static_cast<uint32_t>(table + 4 * pairs);
    out.runs.push_back(std::move(run));
    // Skipping the whole run keeps runs from overlapping; the scan resumes at the step after the
    // run's last call.
    s += 2 * pairs;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  kelm_compiler::LoweredTileProgram program;
  // At most 40 steps, so there are at most 20 exchange/compute pairs.
  const size_t step_count = data.ConsumeIntegralInRange<size_t>(0, 40);
  size_t exchanges = 0;
  for (size_t i = 0; i < step_count; ++i) {
    // Mostly exchange, call, exchange, call ...
    const int kind = data.ConsumeIntegralInRange<int>(0, 9) == 0
                         ? data.ConsumeIntegralInRange<int>(0, 2)
                         : static_cast<int>(i % 2);
    if (kind == 0) {
      const uint32_t word =
          kelm_exchange::sans(data.ConsumeIntegralInRange<int>(0, 3) == 0 ? 0 : 1);
      program.steps.push_back({LoweredTileStep::Exchange{
          .phase = i, .epoch = 0, .row = kelm_compiler::make_exchange_row({word})}});
      ++exchanges;
    } else if (kind == 1) {
      LoweredComputeCommand command;
      command.phase = i;
      // A few distinct calls so that runs form and break.
      command.specialization.operation =
          data.ConsumeIntegralInRange<int>(0, 7) == 0 ? "mul_f16" : "add_f16";
      // One call in eight gets a different output address, which breaks same_abi and ends a run.
      command.output_address = data.ConsumeIntegralInRange<int>(0, 7) == 0 ? 0x60100 : 0x60000;
      command.input_addresses = {0x50000, 0x54000};
      // A third input or an argument makes a call unable to start a run and breaks same_abi with
      // its neighbours.
      if (data.ConsumeIntegralInRange<int>(0, 15) == 0) command.input_addresses.push_back(0x58000);
      if (data.ConsumeIntegralInRange<int>(0, 15) == 0) command.arguments.push_back(1);
      command.metadata["label"] = data.ConsumeBool() ? "a" : "b";  // never part of the ABI
      program.steps.push_back(kelm_compiler::make_compute_step(command));
    } else {
      program.steps.push_back({LoweredTileStep::IdleCompute{.op = {}, .phase = i}});
    }
  }
  // Normally there is one plan per exchange; one input in ten draws 0 to exchanges + 1 plans to
  // reach the unused-plan and missing-plan errors.
  size_t plan_count = exchanges;
  if (data.ConsumeIntegralInRange<int>(0, 9) == 0)
    plan_count = data.ConsumeIntegralInRange<size_t>(0, exchanges + 1);
  std::vector<uint32_t> plans(plan_count);
  for (uint32_t& plan : plans) {
    // About one plan in 32 is a random word and is often misaligned; the rest are word-aligned
    // addresses from 0x52000 to 0x52100.
    plan = data.ConsumeIntegralInRange<int>(0, 31) == 0
               ? data.ConsumeIntegral<uint32_t>()
               : 0x52000 + 4 * data.ConsumeIntegralInRange<uint32_t>(0, 64);
  }
  // The cursor is either just above 0x60000, to exercise rounding, or within 40 of UINT32_MAX, to
  // reach both overflow errors.
  const uint32_t cursor = data.ConsumeBool()
                              ? 0x60000 + data.ConsumeIntegralInRange<uint32_t>(0, 7)
                              : UINT32_MAX - data.ConsumeIntegralInRange<uint32_t>(0, 40);
  const bool enabled = data.ConsumeIntegralInRange<int>(0, 7) != 0;

  const auto runs = sc::plan_exchange_compute_runs(program, plans, cursor, enabled);
  if (!enabled) {
    // When disabled, the call must succeed with no runs and an unchanged cursor, even with plan
    // counts that would make the model fail.
    FUZZ_CHECK(runs && runs->runs.empty() && runs->cursor == cursor, "disabled call did something");
    return 0;
  }
  const auto expected = model(program, plans, cursor);
  FUZZ_CHECK(
      runs.has_value() == expected.has_value(),
      runs ? "model failed: " + expected.error().message : "runs failed: " + runs.error().message);
  if (!runs) {
    // Errors are compared whole, not just by success, so the model's messages and check order must
    // match the implementation.
    FUZZ_CHECK(runs.error() == expected.error(),
               runs.error().message + " vs " + expected.error().message);
    return 0;
  }
  FUZZ_CHECK(*runs == *expected, "runs differ from the model");
  // These checks hold independently of the model and catch faults that a model sharing the same
  // mistake would miss.
  uint64_t previous_step_end = 0;
  uint64_t previous_table_end = cursor;
  for (const auto& run : runs->runs) {
    FUZZ_CHECK(run.iterations >= 2 && run.table_entries.size() == run.iterations);
    FUZZ_CHECK(run.start_step >= previous_step_end, "runs overlap");
    FUZZ_CHECK(run.table_address % 4 == 0 && run.table_address >= previous_table_end,
               "tables overlap");
    previous_step_end = run.start_step + 2 * run.iterations;
    // Computed in 64 bits so that a table ending at 2^32 does not wrap back to a small value.
    previous_table_end = run.table_address + 4 * uint64_t{run.iterations};
    // Bit 1 can only be set if a misaligned plan got through or a value other than 0 or 1 was ORed
    // in.
    for (uint32_t entry : run.table_entries) FUZZ_CHECK((entry & 2) == 0, "bit 1 set");
  }
  FUZZ_CHECK(previous_step_end <= program.steps.size());
  // The returned cursor must equal the end of the last table, or the starting cursor when there
  // are no runs.
  FUZZ_CHECK(runs->cursor == previous_table_end, "cursor not after the last table");
  return 0;
}
