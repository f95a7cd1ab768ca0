#include "kelm/runtime/profiling/profile_steps.h"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/profile_schedule_index.h"
#include "kelm/runtime/profiling/profile_step.h"

namespace kelm_runtime {
namespace {

using kelm_compiler::LoweredComputeCommand;
using kelm_compiler::LoweredTileProgram;
using kelm_compiler::LoweredTileStep;
using kelm_compiler::Schedule;
using kelm_package::ProfileStep;
using profiling_internal::ProfileScheduleIndex;

bool is_exchange(const LoweredTileStep& step) {
  return std::holds_alternative<LoweredTileStep::Exchange>(step.variant);
}

// The boxed command of a compute step. An empty box is a broken program, not
// a step to describe: stop rather than read through it.
const LoweredComputeCommand& command_of(const LoweredTileStep::Compute& compute) {
  if (compute.command == nullptr) internal_error("lowered compute step without a command");
  return *compute.command;
}

// Every walk below matches the per-step rules of the public builders (their
// results and their internal-error stops, in the same order); the schedule
// is read through `index`, which groups each phase by tile once.
void profile_each_step(ProfileScheduleIndex& index, const LoweredTileProgram& program,
                       ProfileSteps& result) {
  for (uint64_t i = 0; i < program.steps.size(); ++i) {
    const LoweredTileStep& lowered = program.steps[i];
    if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&lowered.variant)) {
      index.append_exchange_steps(program.tile, *exchange, false, result.steps);
      result.boundaries[i].after_sync = true;
    } else if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&lowered.variant)) {
      result.steps.push_back(compute_profile_step(result.steps.size(), command_of(*compute)));
    } else {
      const auto& idle = std::get<LoweredTileStep::IdleCompute>(lowered.variant);
      result.steps.push_back(index.idle_step(result.steps.size(), idle.op, idle.phase));
    }
    result.boundaries[i].after_step = true;
  }
}

// Walks the program in runs of adjacent steps of one phase. A phase whose
// steps are not adjacent forms several runs, each profiled on its own.
void profile_each_phase(ProfileScheduleIndex& index, const LoweredTileProgram& program,
                        ProfileSteps& result) {
  const uint64_t count = program.steps.size();
  uint64_t start = 0;
  while (start < count) {
    const uint64_t phase = lowered_step_phase(program.steps[start]);
    uint64_t end = start + 1;
    while (end < count && lowered_step_phase(program.steps[end]) == phase) ++end;

    if (!is_exchange(program.steps[start])) {
      // One step for the whole run; the timestamp is taken after its last step.
      result.steps.push_back(index.phase_compute_step(program.tile, result.steps.size(), phase));
      result.boundaries[end - 1].after_step = true;
    } else {
      for (uint64_t i = start; i < end; ++i) {
        const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&program.steps[i].variant);
        if (exchange == nullptr) internal_error("one phase lowered to mixed step kinds");
        index.append_exchange_steps(program.tile, *exchange, true, result.steps);
        result.boundaries[i] = ProfileBoundary{.after_sync = true, .after_step = true};
      }
    }
    start = end;
  }
}

ProfileSteps profile_program(ProfileScheduleIndex* index, const LoweredTileProgram& program,
                             ProfileGranularity granularity) {
  ProfileSteps result;
  result.boundaries.resize(program.steps.size());
  switch (granularity) {
    case ProfileGranularity::Graph:
      break;
    case ProfileGranularity::Phase:
      profile_each_phase(*index, program, result);
      break;
    case ProfileGranularity::Step:
      profile_each_step(*index, program, result);
      break;
  }
  return result;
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
  if (granularity == ProfileGranularity::Graph) return profile_program(nullptr, program, granularity);
  const uint16_t tiles[] = {program.tile};
  ProfileScheduleIndex index(schedule, tiles);
  return profile_program(&index, program, granularity);
}

std::vector<ProfileSteps> device_profile_steps(const Schedule& schedule,
                                               std::span<const LoweredTileProgram> programs,
                                               ProfileGranularity granularity) {
  std::vector<ProfileSteps> results;
  results.reserve(programs.size());
  if (granularity == ProfileGranularity::Graph) {
    for (const LoweredTileProgram& program : programs) {
      results.push_back(profile_program(nullptr, program, granularity));
    }
    return results;
  }
  std::vector<uint16_t> tiles;
  tiles.reserve(programs.size());
  for (const LoweredTileProgram& program : programs) tiles.push_back(program.tile);
  ProfileScheduleIndex index(schedule, tiles);
  for (const LoweredTileProgram& program : programs) {
    results.push_back(profile_program(&index, program, granularity));
  }
  return results;
}

}  // namespace kelm_runtime
