// Planning one exchange step of a template.
//
// In an exchange phase every instance runs the same number of exchange steps;
// the k-th step of every instance becomes the k-th exchange step of the
// template. Each instance runs its own precomputed exchange plan, so the
// template step carries where each plan lies, which plan words differ between
// instances, whether the instance takes part, and which sender instruction is
// patched into the plan.
//
//   std::vector<TemplateExchangeInputs> inputs(program.steps.size());
//   inputs[0] = {.plan_address = 0x52000, .normalized_row = row0, .sender_patch = patch0};
//   inputs[3] = {.plan_address = 0x52020, .normalized_row = row1};
//   const IndexRange phase_steps[] = {{0, 1}, {3, 4}};
//   auto step = plan_template_exchange_step(program, phase_steps, 0, inputs, records);
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kelm/compiler/schedule.h"
#include "kelm/export.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/ranges.h"
#include "kelm/runtime/static_codegen/patches.h"
#include "kelm/runtime/static_codegen/template_records.h"
#include "kelm/runtime/static_codegen/template_step.h"

namespace kelm_runtime::static_codegen {

// What the caller supplied for one exchange step of the program. Steps that
// are not exchanges, and exchanges past the end of a caller's list, have
// nothing.
struct TemplateExchangeInputs {
  std::optional<uint32_t> plan_address;
  // Borrowed from the caller's list; its words are compared between instances.
  std::optional<std::span<const uint32_t>> normalized_row;
  std::optional<StaticPlanPatch> sender_patch;
};

// Plans the exchange step at position `position` of `phase_steps` (one step
// range per instance, in instance order, all of equal non-zero length and all
// holding exchange steps). `inputs` has one entry per step of `program`.
// Interns, in this order, the sender address, the sender instruction, the
// differing plan words in ascending index, the plan address and the activity
// into `records`: that order decides the slot numbers.
// Fails with "template exchange has no normalized row" (checked after the
// sender values), "template exchange has no plan address" (checked after the
// plan words), INTEGER_CONVERSION_MESSAGE for a differing plan word beyond
// index 65535, or an error of `records`.
[[nodiscard]] KELM_EXPORT Result<StaticTemplateStep::Exchange> plan_template_exchange_step(
    const kelm_compiler::LoweredTileProgram& program, std::span<const IndexRange> phase_steps,
    uint64_t position, std::span<const TemplateExchangeInputs> inputs, TemplateRecords& records);

}  // namespace kelm_runtime::static_codegen
