#include "kelm/runtime/static_codegen/compute_step.h"

#include <algorithm>

#include "absl/container/inlined_vector.h"
#include "fmt/format.h"

namespace kelm_runtime::static_codegen {
namespace {

// Per-instance scratch lists: up to 64 instances (most templates) they stay
// on the stack, so planning a step allocates only what it returns.
template <typename T>
using Small = absl::InlinedVector<T, 64>;

using kelm_compiler::LoweredComputeCommand;

// The number of operand words of a call: output, inputs, arguments.
size_t operand_count(const LoweredComputeCommand& call) {
  return 1 + call.input_addresses.size() + call.arguments.size();
}

// Operand word `position` of a call; position < operand_count(call).
uint32_t operand_word(const LoweredComputeCommand& call, size_t position) {
  if (position == 0) return call.output_address;
  position -= 1;
  if (position < call.input_addresses.size()) return call.input_addresses[position];
  return call.arguments[position - call.input_addresses.size()];
}

// The call of every instance at one position: null where an instance has
// none.
using PresentCalls = Small<const LoweredComputeCommand*>;

// Every present call takes as many inputs and arguments as `reference`, and
// that shape is one a template can run.
Result<void> check_call_abi(const PresentCalls& present, const LoweredComputeCommand& reference,
                            std::string_view template_name, uint64_t relative_phase,
                            uint64_t command_index) {
  for (const LoweredComputeCommand* call : present) {
    if (call != nullptr && (call->input_addresses.size() != reference.input_addresses.size() ||
                            call->arguments.size() != reference.arguments.size())) {
      return fail(fmt::format("template {} changes compute ABI in phase {} call {}", template_name,
                              relative_phase, command_index));
    }
  }
  if (reference.input_addresses.size() != 2 ||
      reference.arguments.size() > MAX_TEMPLATE_CALL_ARGUMENTS) {
    return fail(fmt::format("template {} has unsupported compute ABI in phase {} call {}",
                            template_name, relative_phase, command_index));
  }
  return {};
}

// The step's condition, when some instance skips the call: 1 where the call
// runs, 0 where it does not.
Result<void> plan_condition(const PresentCalls& present, TemplateRecords& records,
                            StaticTemplateStep::Compute& step) {
  if (std::ranges::none_of(present, [](const auto* c) { return !c; })) return {};
  Small<uint32_t> runs;
  runs.reserve(present.size());
  for (const auto* call : present) runs.push_back(call != nullptr ? 1 : 0);
  Result<TemplateValue> condition = records.values(std::span<const uint32_t>(runs));
  if (!condition) return std::unexpected(condition.error());
  step.condition = *condition;
  return {};
}

// The step's kernel, when the instances call different ones: a symbol per
// instance, 0 where it skips the call.
Result<void> plan_kernel(const PresentCalls& present, const LoweredComputeCommand& reference,
                         TemplateRecords& records, StaticTemplateStep::Compute& step) {
  const bool one_kernel = std::ranges::all_of(present, [&](const auto* call) {
    return call == nullptr || call->specialization.operation == reference.specialization.operation;
  });
  if (one_kernel) return {};
  TemplateRecords::Column kernels;
  kernels.reserve(present.size());
  for (const auto* call : present) {
    kernels.push_back(call != nullptr ? symbol_word("kelm_stack_" + call->specialization.operation)
                                      : value_word(0));
  }
  Result<TemplateValue> kernel = records.words(std::move(kernels));
  if (!kernel) return std::unexpected(kernel.error());
  step.kernel = *kernel;
  return {};
}

// One value per operand word of the reference call.
Result<void> plan_operands(const PresentCalls& present, const LoweredComputeCommand& reference,
                           TemplateRecords& records, StaticTemplateStep::Compute& step) {
  const size_t operands = operand_count(reference);
  step.operands.reserve(operands);
  Small<uint32_t> column;  // one buffer for every operand's column
  column.reserve(present.size());
  for (size_t position = 0; position < operands; ++position) {
    // An instance that skips the call repeats the reference value, so it adds
    // no difference of its own to the column.
    column.clear();
    for (const auto* call : present) {
      column.push_back(operand_word(call != nullptr ? *call : reference, position));
    }
    Result<TemplateValue> operand = records.values(std::span<const uint32_t>(column));
    if (!operand) return std::unexpected(operand.error());
    step.operands.push_back(*operand);
  }
  return {};
}

}  // namespace

Result<StaticTemplateStep::Compute> plan_template_compute_step(
    std::span<const InstanceComputeCalls> commands, uint64_t command_index,
    TemplateRecords& records, std::string_view template_name, uint64_t relative_phase) {
  PresentCalls present;
  present.reserve(commands.size());
  for (const InstanceComputeCalls& calls : commands) {
    present.push_back(command_index < calls.size() ? calls[command_index] : nullptr);
  }
  const auto reference_it = std::find_if(present.begin(), present.end(),
                                         [](const auto* call) { return call != nullptr; });
  if (reference_it == present.end()) {
    internal_error(fmt::format("template {} has no compute call {} in phase {}", template_name,
                               command_index, relative_phase));
  }
  const LoweredComputeCommand& reference = **reference_it;
  if (Result<void> checked =
          check_call_abi(present, reference, template_name, relative_phase, command_index);
      !checked) {
    return std::unexpected(checked.error());
  }

  StaticTemplateStep::Compute step;
  step.operation = reference.specialization.operation;
  if (Result<void> planned = plan_condition(present, records, step); !planned) {
    return std::unexpected(planned.error());
  }
  if (Result<void> planned = plan_kernel(present, reference, records, step); !planned) {
    return std::unexpected(planned.error());
  }
  if (Result<void> planned = plan_operands(present, reference, records, step); !planned) {
    return std::unexpected(planned.error());
  }
  return step;
}

}  // namespace kelm_runtime::static_codegen
