#include "kelm/runtime/profiling/profile_steps.h"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/profile_step.h"

namespace kelm_runtime {
namespace {

using kelm_compiler::LoweredComputeCommand;
using kelm_compiler::LoweredTileProgram;
using kelm_compiler::LoweredTileStep;
using kelm_compiler::Schedule;
using kelm_package::ProfileStep;

bool is_exchange(const LoweredTileStep& step) {
  return std::holds_alternative<LoweredTileStep::Exchange>(step.variant);
}

// The boxed command of a compute step. An empty box is a broken program, not
// a step to describe: stop rather than read through it.
const LoweredComputeCommand& command_of(const LoweredTileStep::Compute& compute) {
  if (compute.command == nullptr) internal_error("lowered compute step without a command");
  return *compute.command;
}

void profile_each_step(const Schedule& schedule, const LoweredTileProgram& program,
                       ProfileSteps& result) {
  for (uint64_t index = 0; index < program.steps.size(); ++index) {
    const LoweredTileStep& lowered = program.steps[index];
    if (is_exchange(lowered)) {
      append_exchange_profile(schedule, program, result.steps, result.boundaries, index, false);
    } else if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&lowered.variant)) {
      result.steps.push_back(compute_profile_step(result.steps.size(), command_of(*compute)));
      result.boundaries[index].after_step = true;
    } else {
      const auto& idle = std::get<LoweredTileStep::IdleCompute>(lowered.variant);
      result.steps.push_back(
          idle_compute_profile_step(schedule, result.steps.size(), idle.op, idle.phase));
      result.boundaries[index].after_step = true;
    }
  }
}

// Walks the program in runs of adjacent steps of one phase. A phase whose
// steps are not adjacent forms several runs, each profiled on its own.
void profile_each_phase(const Schedule& schedule, const LoweredTileProgram& program,
                        ProfileSteps& result) {
  const uint64_t count = program.steps.size();
  uint64_t start = 0;
  while (start < count) {
    const uint64_t phase = lowered_step_phase(program.steps[start]);
    uint64_t end = start + 1;
    while (end < count && lowered_step_phase(program.steps[end]) == phase) ++end;

    if (!is_exchange(program.steps[start])) {
      // One step for the whole run; the timestamp is taken after its last step.
      result.steps.push_back(
          phase_compute_profile_step(schedule, program.tile, result.steps.size(), phase));
      result.boundaries[end - 1].after_step = true;
    } else {
      for (uint64_t index = start; index < end; ++index) {
        if (!is_exchange(program.steps[index])) {
          internal_error("one phase lowered to mixed step kinds");
        }
        append_exchange_profile(schedule, program, result.steps, result.boundaries, index, true);
      }
    }
    start = end;
  }
}

}  // namespace

std::string_view debug_text(ProfileGranularity granularity) {
  switch (granularity) {
    case ProfileGranularity::Graph:
      return "Graph";
    case ProfileGranularity::Phase:
      return "Phase";
    case ProfileGranularity::Step:
      return "Step";
  }
  return "ProfileGranularity(?)";
}

std::ostream& operator<<(std::ostream& out, ProfileGranularity granularity) {
  return out << debug_text(granularity);
}

uint64_t lowered_step_phase(const LoweredTileStep& step) {
  if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.variant)) {
    return command_of(*compute).phase;
  }
  return kelm_compiler::phase_of(step);
}

void compact_exchange_profile(ProfileStep& step) {
  std::erase_if(step.metadata, [](const kelm_package::ProfileMetadata& entry) {
    const std::string_view name = entry.name;
    const bool kept = name == "active" || name == "send_count" || name == "receive_count" ||
                      name == "send_bytes" || name == "receive_bytes" || name.starts_with("next_");
    return !kept;
  });
}

void append_exchange_profile(const Schedule& schedule, const LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, std::span<ProfileBoundary> boundaries,
                             uint64_t step_index, bool compact) {
  const LoweredTileStep::Exchange* exchange =
      step_index < program.steps.size()
          ? std::get_if<LoweredTileStep::Exchange>(&program.steps[step_index].variant)
          : nullptr;
  if (exchange == nullptr) internal_error("expected a lowered exchange step");
  if (step_index >= boundaries.size()) {
    internal_error("boundary list shorter than the lowered program");
  }

  const bool active = kelm_compiler::exchange_is_active(*exchange);
  const uint64_t local_index = steps.size();
  steps.push_back(synchronization_profile_step(schedule, program.tile, local_index, exchange->phase,
                                               exchange->epoch, active));
  boundaries[step_index].after_sync = true;

  ProfileStep step = exchange_profile_step(schedule, program.tile, local_index + 1, exchange->phase,
                                           exchange->epoch, active);
  if (compact) compact_exchange_profile(step);
  steps.push_back(std::move(step));
  boundaries[step_index].after_step = true;
}

ProfileSteps profile_steps(const Schedule& schedule, const LoweredTileProgram& program,
                           ProfileGranularity granularity) {
  ProfileSteps result;
  result.boundaries.resize(program.steps.size());
  switch (granularity) {
    case ProfileGranularity::Graph:
      break;
    case ProfileGranularity::Phase:
      profile_each_phase(schedule, program, result);
      break;
    case ProfileGranularity::Step:
      profile_each_step(schedule, program, result);
      break;
  }
  return result;
}

}  // namespace kelm_runtime
