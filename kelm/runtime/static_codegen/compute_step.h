// Planning one compute step of a template.
//
// Within one relative phase every instance runs its own list of compute calls;
// the k-th call of every instance becomes the k-th compute step of the
// template. Operand words are, in order: the output address, the two input
// addresses, then up to five arguments (3 to 8 operands).
//
//   // instance 0 runs gemm then add, instance 1 runs add only
//   std::vector<std::vector<const LoweredComputeCommand*>> calls = {{&gemm, &add0}, {&add1}};
//   auto step = plan_template_compute_step(calls, 1, records, "encoder_layer", 1);
//   // step->condition: instance 1 skips call 1; no kernel: both calls are "add_f16"
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelm/compiler/schedule.h"
#include "kelm/export.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/static_codegen/template_records.h"
#include "kelm/runtime/static_codegen/template_step.h"

namespace kelm_runtime::static_codegen {

// The calls of one instance in one relative phase, in step order.
using InstanceComputeCalls = std::vector<const kelm_compiler::LoweredComputeCommand*>;

// The most arguments a templated call may carry.
inline constexpr size_t MAX_TEMPLATE_CALL_ARGUMENTS = 5;

// Plans the compute step for position `command_index` of `commands` (one list
// per instance, in instance order; at least one instance has a call there).
// Interns, in this order, the condition, the kernel and the operands into
// `records`: that order decides the slot numbers.
// Fails with "template {} changes compute ABI in phase {} call {}" when the
// present calls disagree in their number of inputs or arguments, with
// "template {} has unsupported compute ABI in phase {} call {}" for other
// than 2 inputs or more than 5 arguments, or with an error of `records`.
// Columns interned before a failure stay in `records`.
[[nodiscard]] KELM_EXPORT Result<StaticTemplateStep::Compute> plan_template_compute_step(
    std::span<const InstanceComputeCalls> commands, uint64_t command_index,
    TemplateRecords& records, std::string_view template_name, uint64_t relative_phase);

}  // namespace kelm_runtime::static_codegen
