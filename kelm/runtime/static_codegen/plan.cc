#include "kelm/runtime/static_codegen/plan.h"

#include <algorithm>
#include <utility>

#include "fmt/format.h"
#include "kelm/runtime/placement/address.h"
#include "kelm/runtime/static_codegen/compute_step.h"
#include "kelm/runtime/static_codegen/exchange_step.h"
#include "kelm/runtime/static_codegen/phase_ranges.h"

namespace kelm_runtime::static_codegen {
namespace {

using kelm_compiler::LoweredTileProgram;
using kelm_compiler::LoweredTileStep;

bool is_exchange(const LoweredTileStep& step) {
  return std::holds_alternative<LoweredTileStep::Exchange>(step.variant);
}

// Hands the n-th exchange step of the program entry n of each caller list.
Result<std::vector<TemplateExchangeInputs>> distribute_exchange_inputs(
    const LoweredTileProgram& program, std::span<const uint32_t> plan_addresses,
    std::span<const std::vector<uint32_t>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches) {
  std::vector<TemplateExchangeInputs> inputs(program.steps.size());
  size_t exchanges = 0;
  for (size_t i = 0; i < program.steps.size(); ++i) {
    if (!is_exchange(program.steps[i])) continue;
    TemplateExchangeInputs& input = inputs[i];
    if (exchanges < plan_addresses.size()) input.plan_address = plan_addresses[exchanges];
    if (exchanges < plan_rows.size()) input.normalized_row = plan_rows[exchanges];
    if (exchanges < plan_patches.size()) input.sender_patch = plan_patches[exchanges];
    ++exchanges;
  }
  if (plan_addresses.size() > exchanges) {
    return fail("unused exchange plan while planning static templates");
  }
  if (plan_rows.size() > exchanges) {
    return fail("unused exchange plan row while planning static templates");
  }
  if (plan_patches.size() > exchanges) {
    return fail("unused exchange plan patch while planning static templates");
  }
  return inputs;
}

// What the steps of one relative phase hold over all instances.
struct PhaseKind {
  bool all_exchange = true;  // every instance holds exchange steps only, at least one
  bool any_exchange = false;
};

PhaseKind phase_kind(const LoweredTileProgram& program, std::span<const IndexRange> phase_steps) {
  PhaseKind kind;
  for (const IndexRange& range : phase_steps) {
    const auto first = program.steps.begin() + static_cast<ptrdiff_t>(range.start);
    const auto last = program.steps.begin() + static_cast<ptrdiff_t>(range.end);
    const bool holds_exchange = std::any_of(first, last, is_exchange);
    kind.any_exchange = kind.any_exchange || holds_exchange;
    kind.all_exchange =
        kind.all_exchange && !range.empty() && std::all_of(first, last, is_exchange);
  }
  return kind;
}

// An exchange phase: one template step per epoch, the same count in every
// instance.
Result<void> plan_exchange_phase(const LoweredTileProgram& program,
                                 std::span<const IndexRange> phase_steps,
                                 std::span<const TemplateExchangeInputs> inputs,
                                 const std::string& name, uint64_t phase, TemplateRecords& records,
                                 TileTemplateBudget& budget,
                                 std::vector<StaticTemplateStep>& steps) {
  const uint64_t epochs = phase_steps.front().size();
  for (const IndexRange& range : phase_steps) {
    if (range.size() != epochs) {
      return fail(fmt::format("template {} changes exchange epoch count in phase {}", name, phase));
    }
  }
  // The phase's first step is in the budget already (see plan_region).
  if (Result<void> taken = budget.take(epochs - 1, 0); !taken) return taken;
  for (uint64_t epoch = 0; epoch < epochs; ++epoch) {
    Result<StaticTemplateStep::Exchange> step =
        plan_template_exchange_step(program, phase_steps, epoch, inputs, records);
    if (!step) return std::unexpected(step.error());
    steps.push_back(StaticTemplateStep{std::move(*step)});
  }
  return {};
}

// A compute phase: the instances' calls lined up by position, one template
// step per position; idle steps hold no call. The lists are kept from phase
// to phase, so their memory is allocated once per region rather than once
// per phase and instance.
Result<void> plan_compute_phase(const LoweredTileProgram& program,
                                std::span<const IndexRange> phase_steps, const std::string& name,
                                uint64_t phase, TemplateRecords& records,
                                TileTemplateBudget& budget,
                                std::vector<InstanceComputeCalls>& calls,
                                std::vector<StaticTemplateStep>& steps) {
  calls.resize(phase_steps.size());
  for (InstanceComputeCalls& list : calls) list.clear();
  size_t call_count = 0;
  for (size_t instance = 0; instance < phase_steps.size(); ++instance) {
    for (uint64_t index = phase_steps[instance].start; index < phase_steps[instance].end; ++index) {
      if (const auto* compute =
              std::get_if<LoweredTileStep::Compute>(&program.steps[index].variant)) {
        calls[instance].push_back(compute->command.get());
      }
    }
    call_count = std::max(call_count, calls[instance].size());
  }
  if (call_count == 0) {
    steps.push_back(StaticTemplateStep{StaticTemplateStep::Idle{}});
    return {};
  }
  if (Result<void> taken = budget.take(call_count - 1, 0); !taken) return taken;
  for (size_t call = 0; call < call_count; ++call) {
    Result<StaticTemplateStep::Compute> step =
        plan_template_compute_step(calls, call, records, name, phase);
    if (!step) return std::unexpected(step.error());
    steps.push_back(StaticTemplateStep{std::move(*step)});
  }
  return {};
}

// Plans the template steps of relative phase `phase`, given the step range of
// that phase in every instance, and appends them to `steps`.
Result<void> plan_relative_phase(const LoweredTileProgram& program,
                                 std::span<const IndexRange> phase_steps,
                                 std::span<const TemplateExchangeInputs> inputs,
                                 const std::string& name, uint64_t phase, TemplateRecords& records,
                                 TileTemplateBudget& budget,
                                 std::vector<InstanceComputeCalls>& calls,
                                 std::vector<StaticTemplateStep>& steps) {
  const PhaseKind kind = phase_kind(program, phase_steps);
  if (kind.all_exchange) {
    return plan_exchange_phase(program, phase_steps, inputs, name, phase, records, budget, steps);
  }
  if (kind.any_exchange) {
    return fail(fmt::format("template {} changes phase kind in phase {}", name, phase));
  }
  return plan_compute_phase(program, phase_steps, name, phase, records, budget, calls, steps);
}

// Places the record and the patch storage of `plan` from `cursor` on and
// returns the first address after them. Fills the plan's addresses, split and
// patches from its records.
Result<uint32_t> lay_out_records(StaticTemplatePlan& plan, uint32_t cursor) {
  const uint64_t slots = plan.records.front().size();
  const Result<uint16_t> split = checked_cast<uint16_t>((slots + 1) / 2);
  if (!split) return std::unexpected(split.error());
  plan.record_split = *split;

  plan.patches.reserve(plan.records.size());
  plan.patches.emplace_back();
  for (size_t i = 1; i < plan.records.size(); ++i) {
    Result<StaticTemplatePatch> patch = template_record_patch(plan.records[i - 1], plan.records[i]);
    if (!patch) return std::unexpected(patch.error());
    plan.patches.push_back(std::move(*patch));
  }

  const std::optional<uint32_t> record_start = checked_align_up(cursor, 4);
  if (!record_start) {
    return fail(fmt::format(
        "static template record cursor 0x{:x} cannot be rounded up to a multiple of 4", cursor));
  }
  // A record has at most 2^16 slots, so four bytes per slot fit in 32 bits.
  const Result<uint32_t> first_end =
      checked_add(*record_start, uint32_t{4} * *split, "static template record address overflow");
  if (!first_end) return std::unexpected(first_end.error());
  // The first part ends on a word boundary, so the second part follows it directly.
  const uint32_t secondary_start = *first_end;
  const Result<uint32_t> record_end =
      checked_add(secondary_start, static_cast<uint32_t>(4 * (slots - *split)),
                  "static template record address overflow");
  if (!record_end) return std::unexpected(record_end.error());
  cursor = *record_end;

  plan.record_addresses.assign(plan.records.size(), *record_start);
  plan.record_secondary_addresses.assign(plan.records.size(), secondary_start);

  // The record ends on a word boundary and every segment takes whole words,
  // so the cursor stays a multiple of 4 from here on: rounding it up before a
  // segment never moves it, and each segment starts right at the cursor.
  const std::array<IndexRange, 4> segments = template_patch_ranges(slots, *split);
  plan.patch_addresses.reserve(plan.patches.size());
  for (const StaticTemplatePatch& patch : plan.patches) {
    std::vector<uint32_t>& addresses = plan.patch_addresses.emplace_back();
    addresses.reserve(segments.size());
    for (const IndexRange& segment : segments) {
      addresses.push_back(cursor);
      const Result<uint32_t> words =
          checked_cast<uint32_t>(template_patch_storage_words_range(segment, patch));
      if (!words) return std::unexpected(words.error());
      const Result<uint32_t> bytes =
          checked_mul(uint32_t{4}, *words, "static template patch size overflow");
      if (!bytes) return std::unexpected(bytes.error());
      const Result<uint32_t> end =
          checked_add(cursor, *bytes, "static template patch address overflow");
      if (!end) return std::unexpected(end.error());
      cursor = *end;
    }
  }
  return cursor;
}

// The step range of every instance of `region`, which must follow one
// another from `previous_end` on.
Result<std::vector<IndexRange>> instance_step_ranges(std::span<const uint64_t> step_phases,
                                                     const StaticTemplateRegion& region,
                                                     uint64_t previous_end) {
  std::vector<IndexRange> instance_steps;
  instance_steps.reserve(region.phase_instances.size());
  for (const IndexRange& instance : region.phase_instances) {
    Result<IndexRange> steps = phase_range_to_step_range(step_phases, instance);
    if (!steps) return std::unexpected(steps.error());
    // Checked as each instance is mapped: mapping reads every step of the
    // instance, so only instances that follow one another keep the total work
    // linear in the program. Mapping all first would read the whole program
    // once per instance for a region of many overlapping instances.
    const bool ordered = instance_steps.empty() ? steps->start >= previous_end
                                                : steps->start == instance_steps.back().end;
    if (!ordered) {
      return fail(fmt::format(
          "template {} instances must be ordered, contiguous, and non-overlapping", region.name));
    }
    instance_steps.push_back(*steps);
  }
  return instance_steps;
}

// The relative phase count of `region`, the same in every instance and
// within what one template may plan.
Result<uint64_t> template_phase_count(const StaticTemplateRegion& region) {
  const std::string& name = region.name;
  const std::vector<IndexRange>& phases = region.phase_instances;
  // IndexRange::size() reads an inverted range as empty, never as a wrapped
  // difference.
  const uint64_t phase_count = phases.front().size();
  const bool same_length = std::ranges::all_of(
      phases, [&](const IndexRange& instance) { return instance.size() == phase_count; });
  if (phase_count == 0 || !same_length) {
    return fail(fmt::format("template {} instances have different phase counts", name));
  }
  // Every relative phase becomes at least one template step, so the per-phase
  // work below must be bounded by what a tile can hold, not by the width of
  // the ranges (which a caller may set as wide as 2^64).
  if (phase_count > MAX_TEMPLATE_PHASES) {
    return fail(fmt::format("template {} spans {} phases, more than the {} one template may hold",
                            name, phase_count, MAX_TEMPLATE_PHASES));
  }
  // The planner keeps one step range per instance and relative phase, so the
  // product must be bounded too: many narrow instances of a wide template
  // would otherwise take memory far beyond any tile's code.
  uint64_t instance_phases = 0;
  if (__builtin_mul_overflow(uint64_t{phases.size()}, phase_count, &instance_phases) ||
      instance_phases > MAX_TEMPLATE_INSTANCE_PHASES) {
    return fail(fmt::format(
        "template {} has {} instances of {} phases, more than the {} instance phases one template "
        "may plan",
        name, phases.size(), phase_count, MAX_TEMPLATE_INSTANCE_PHASES));
  }
  return phase_count;
}

// The template steps of every relative phase, and the records they fill.
Result<void> plan_phases(const LoweredTileProgram& program,
                         std::span<const TemplateExchangeInputs> inputs,
                         std::span<const uint64_t> step_phases, const StaticTemplateRegion& region,
                         uint64_t phase_count, TileTemplateBudget& budget,
                         StaticTemplatePlan& plan) {
  const std::vector<IndexRange>& phases = region.phase_instances;
  // splits[i][r]: the steps of instance i in its relative phase r.
  std::vector<std::vector<IndexRange>> splits;
  splits.reserve(phases.size());
  for (size_t i = 0; i < phases.size(); ++i) {
    Result<std::vector<IndexRange>> split =
        phase_step_ranges(step_phases, plan.instance_steps[i], phases[i]);
    if (!split) return std::unexpected(split.error());
    splits.push_back(std::move(*split));
  }

  TemplateRecords records = TemplateRecords::create(phases.size());
  records.budget = &budget;
  plan.steps.reserve(phase_count);
  std::vector<IndexRange> phase_steps(phases.size());
  std::vector<InstanceComputeCalls> calls;
  for (uint64_t phase = 0; phase < phase_count; ++phase) {
    for (size_t i = 0; i < phases.size(); ++i) phase_steps[i] = splits[i][phase];
    Result<void> planned = plan_relative_phase(program, phase_steps, inputs, region.name, phase,
                                               records, budget, calls, plan.steps);
    if (!planned) return std::unexpected(planned.error());
  }
  plan.records = std::move(records.rows);
  plan.shared = std::move(records.shared);
  plan.shared_address = 0;
  return {};
}

// Plans one region. `previous_end` is the step where the previous region
// ended; `cursor` the first free tile address. Both advance on success.
Result<StaticTemplatePlan> plan_region(const LoweredTileProgram& program,
                                       std::span<const TemplateExchangeInputs> inputs,
                                       std::span<const uint64_t> step_phases,
                                       const StaticTemplateRegion& region, uint64_t& previous_end,
                                       uint32_t& cursor, TileTemplateBudget& budget) {
  if (region.phase_instances.size() < 2) {
    return fail(fmt::format("template {} requires at least two instances", region.name));
  }
  StaticTemplatePlan plan;
  plan.name = region.name;
  Result<std::vector<IndexRange>> instance_steps =
      instance_step_ranges(step_phases, region, previous_end);
  if (!instance_steps) return std::unexpected(instance_steps.error());
  plan.instance_steps = std::move(*instance_steps);
  const Result<uint64_t> phase_count = template_phase_count(region);
  if (!phase_count) return std::unexpected(phase_count.error());

  // Every relative phase becomes at least one step: counted before anything
  // per phase is built, so a region whose phases alone cannot fit beside the
  // earlier ones fails at once.
  if (Result<void> taken = budget.take(*phase_count, 0); !taken) {
    return std::unexpected(taken.error());
  }
  const Result<void> planned =
      plan_phases(program, inputs, step_phases, region, *phase_count, budget, plan);
  if (!planned) return std::unexpected(planned.error());
  const Result<uint32_t> next_cursor = lay_out_records(plan, cursor);
  if (!next_cursor) return std::unexpected(next_cursor.error());

  previous_end = plan.instance_steps.back().end;
  cursor = *next_cursor;
  return plan;
}

}  // namespace

Result<StaticTemplatePlans> plan_static_templates(
    const LoweredTileProgram& program, std::span<const uint32_t> plan_addresses,
    std::span<const std::vector<uint32_t>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, uint32_t cursor) {
  const Result<std::vector<TemplateExchangeInputs>> inputs =
      distribute_exchange_inputs(program, plan_addresses, plan_rows, plan_patches);
  if (!inputs) return std::unexpected(inputs.error());

  StaticTemplatePlans result{.plans = {}, .cursor = cursor};
  result.plans.reserve(regions.size());
  uint64_t previous_end = 0;
  TileTemplateBudget budget;
  // Every region maps and splits phase ranges; reading each step's phase once
  // spares the repeated visits of the steps (and of their command boxes).
  const std::vector<uint64_t> phases =
      regions.empty() ? std::vector<uint64_t>{} : step_phases(program);
  for (const StaticTemplateRegion& region : regions) {
    Result<StaticTemplatePlan> plan =
        plan_region(program, *inputs, phases, region, previous_end, result.cursor, budget);
    if (!plan) return std::unexpected(plan.error());
    result.plans.push_back(std::move(*plan));
  }
  return result;
}

}  // namespace kelm_runtime::static_codegen
