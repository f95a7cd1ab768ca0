/*
 * Finds stretches of alternating exchange and compute steps that repeat one call, and gives each
 * stretch a table with one word per pair at the tile cursor. plan_exchange_compute_runs first
 * pairs plan addresses with exchange steps through exchange_plans, then scans the steps with
 * run_end. add_run lays out each accepted run and moves the cursor held in the shared result past
 * its table. Runs never overlap, because the scan resumes at the end of each run it adds.
 */
#include "kelm/runtime/static_codegen/run_tables.h"

#include <optional>
#include <utility>

#include "fmt/format.h"
#include "kelm/runtime/placement/address.h"

namespace kelm_runtime::static_codegen {
namespace {

using kelm_compiler::LoweredComputeCommand;
using kelm_compiler::LoweredTileStep;

const LoweredTileStep::Exchange* as_exchange(const LoweredTileStep& step) {
  return std::get_if<LoweredTileStep::Exchange>(&step.variant);
}

// Null both for steps that are not compute steps and for compute steps whose command pointer is
// null.
const LoweredComputeCommand* as_compute(const LoweredTileStep& step) {
  const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.variant);
  return compute != nullptr ? compute->command.get() : nullptr;
}

// plan_of[i]: the plan address of exchange step i, if it received one; the
// n-th exchange step takes the n-th address.
Result<std::vector<std::optional<uint32_t>>> exchange_plans(
    const std::vector<LoweredTileStep>& steps, std::span<const uint32_t> plan_addresses) {
  // Indexed by step, not by exchange. Non-exchange steps, and exchange steps past the end of the
  // address list, stay nullopt.
  std::vector<std::optional<uint32_t>> plan_of(steps.size());
  size_t given = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (as_exchange(steps[i]) != nullptr && given < plan_addresses.size()) {
      plan_of[i] = plan_addresses[given++];
    }
  }
  // More addresses than exchange steps is an error. Fewer only leaves steps without a plan, which
  // fails later if such a step lands in a run.
  if (given < plan_addresses.size()) {
    return fail("unused exchange plan while finding compact compute runs");
  }
  return plan_of;
}

// The end of the run of (exchange, compute) pairs from step `s` on, whose
// calls all match the first call's ABI; `s` itself when no run starts there.
uint64_t run_end(const std::vector<LoweredTileStep>& steps, uint64_t s) {
  const uint64_t count = steps.size();
  // Reads steps[s + 1], so it needs s + 1 < steps.size(); the caller's loop bound guarantees it.
  const LoweredComputeCommand* first = as_compute(steps[s + 1]);
  // Only the first call is checked for two inputs and no arguments. Later calls must match it
  // through same_compute_abi, which compares inputs and arguments, so they meet the same
  // condition.
  const bool qualifies = as_exchange(steps[s]) != nullptr && first != nullptr &&
                         first->arguments.empty() && first->input_addresses.size() == 2;
  if (!qualifies) return s;
  // Every pair of the run is compared with the run's first call.
  uint64_t e = s + 2;
  // e + 1 < count keeps a trailing exchange with no compute after it out of the run. For example,
  // with exchange, call, exchange, equal call, exchange, other call from s, the loop stops at e =
  // s + 4.
  while (e + 1 < count && as_exchange(steps[e]) != nullptr) {
    const LoweredComputeCommand* next = as_compute(steps[e + 1]);
    if (next == nullptr || !same_compute_abi(*first, *next)) break;
    e += 2;
  }
  return e;
}

// Appends the run of steps [s, e) with its table at the cursor, which moves
// past the table.
Result<void> add_run(const std::vector<LoweredTileStep>& steps,
                     std::span<const std::optional<uint32_t>> plan_of, uint64_t s, uint64_t e,
                     ExchangeComputeRuns& result) {
  // The table starts at the cursor rounded up to 4. A cursor with no multiple of 4 at or above it
  // in 32 bits fails here.
  const std::optional<uint32_t> table_address = checked_align_up(result.cursor, 4);
  if (!table_address) {
    return fail(
        fmt::format("compact exchange/compute run table cursor 0x{:x} cannot be rounded up to a "
                    "multiple of 4",
                    result.cursor));
  }
  // e - s is always even, since run_end adds steps two at a time.
  const uint64_t pairs = (e - s) / 2;
  ExchangeComputeRun run{
      .start_step = s, .iterations = pairs, .table_address = *table_address, .table_entries = {}};
  run.table_entries.reserve(pairs);
  for (uint64_t i = s; i < e; i += 2) {
    if (!plan_of[i]) return fail("compact compute run exchange has no plan address");
    const uint32_t plan = *plan_of[i];
    // The low two bits of a table word carry flags, so the address must have them clear.
    if (plan % 4 != 0) return fail("exchange plan address is not word aligned");
    const bool active = kelm_compiler::exchange_is_active(*as_exchange(steps[i]));
    // For example, plan 0x52020 on an active exchange gives 0x52021, and on an inactive one
    // 0x52020.
    run.table_entries.push_back(plan | (active ? 1u : 0u));
  }
  // Size and end are checked in 32 bits, so a table that would pass 2^32 fails instead of
  // wrapping.
  const Result<uint32_t> entries = checked_cast<uint32_t>(run.table_entries.size());
  if (!entries) return std::unexpected(entries.error());
  const Result<uint32_t> size =
      checked_mul(*entries, uint32_t{4}, "compact exchange/compute run table size overflow");
  if (!size) return std::unexpected(size.error());
  const Result<uint32_t> end =
      checked_add(*table_address, *size, "compact exchange/compute run table address overflow");
  if (!end) return std::unexpected(end.error());

  // The cursor and the run list change only once every check has passed.
  result.cursor = *end;
  result.runs.push_back(std::move(run));
  return {};
}

}  // namespace

// Compares the operation name, output address, input addresses and arguments.
bool same_compute_abi(const LoweredComputeCommand& left, const LoweredComputeCommand& right) {
  return left.specialization.operation == right.specialization.operation &&
         left.output_address == right.output_address &&
         left.input_addresses == right.input_addresses && left.arguments == right.arguments;
}

Result<ExchangeComputeRuns> plan_exchange_compute_runs(
    const kelm_compiler::LoweredTileProgram& program, std::span<const uint32_t> plan_addresses,
    uint32_t cursor, bool enabled) {
  ExchangeComputeRuns result{.runs = {}, .cursor = cursor};
  // Returns before mapping the plan addresses, so even a spare address is not reported when
  // disabled.
  if (!enabled) return result;

  const std::vector<LoweredTileStep>& steps = program.steps;
  const Result<std::vector<std::optional<uint32_t>>> plan_of =
      exchange_plans(steps, plan_addresses);
  if (!plan_of) return std::unexpected(plan_of.error());
  uint64_t s = 0;
  // Two pairs need four steps, s through s + 3, so a run cannot start any later than this.
  while (s + 3 < steps.size()) {
    const uint64_t e = run_end(steps, s);
    // A run needs two pairs at least.
    if ((e - s) / 2 < 2) {
      ++s;
      continue;
    }
    if (Result<void> added = add_run(steps, *plan_of, s, e, result); !added) {
      return std::unexpected(added.error());
    }
    // Skips past the run so its steps cannot start or join another run.
    s = e;
  }
  return result;
}

}  // namespace kelm_runtime::static_codegen
