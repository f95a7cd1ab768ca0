#include "kelm/runtime/profiling/profile_steps.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/internal/profile_builders.h"
#include "kelm/runtime/profiling/internal/profile_schedule_index.h"
#include "kelm/runtime/profiling/internal/record_sink.h"
#include "kelm/runtime/profiling/internal/profile_walk.h"

namespace kelm_runtime {
namespace {

using kelm_compiler::LoweredTileProgram;
using kelm_compiler::LoweredTileStep;
using kelm_compiler::Schedule;
using kelm_package::ProfileStep;
using internal::ProfileScheduleIndex;

// An empty result for `program`: every boundary clear, room for its steps.
ProfileSteps empty_result(const LoweredTileProgram& program, ProfileGranularity granularity) {
  ProfileSteps result;
  result.boundaries.resize(program.steps.size());
  if (granularity != ProfileGranularity::Graph) {
    // At most one profile step per lowered step, plus a sync per exchange.
    size_t exchanges = 0;
    for (const LoweredTileStep& step : program.steps) exchanges += internal::is_exchange(step);
    result.steps.reserve(program.steps.size() + exchanges);
  }
  return result;
}

ProfileSteps profile_program(ProfileScheduleIndex& index, const LoweredTileProgram& program,
                             ProfileGranularity granularity) {
  ProfileSteps result = empty_result(program, granularity);
  internal::RecordSink sink(result.steps);
  internal::walk_program(index, program, granularity, sink, result.boundaries);
  return result;
}

// Programs walked phase by phase together: few enough that the pages of all
// their step lists, boxes and results stay in the address translation cache
// while the block goes through every phase.
constexpr size_t TILES_PER_BLOCK = 256;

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
    return internal::command_of(*compute).phase;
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

  const uint16_t tiles[] = {program.tile};
  ProfileScheduleIndex index(schedule, tiles);
  internal::RecordSink sink(steps);
  index.exchange_steps(sink, program.tile, steps.size(), exchange->phase, exchange->epoch,
                       kelm_compiler::exchange_is_active(*exchange), compact);
  boundaries[step_index] = ProfileBoundary{.after_sync = true, .after_step = true};
}

ProfileSteps profile_steps(const Schedule& schedule, const LoweredTileProgram& program,
                           ProfileGranularity granularity) {
  const uint16_t tiles[] = {program.tile};
  ProfileScheduleIndex index(schedule, granularity == ProfileGranularity::Graph
                                           ? std::span<const uint16_t>()
                                           : std::span<const uint16_t>(tiles));
  return profile_program(index, program, granularity);
}

std::vector<ProfileSteps> device_profile_steps(const Schedule& schedule,
                                               std::span<const LoweredTileProgram> programs,
                                               ProfileGranularity granularity) {
  std::vector<uint16_t> tiles;
  if (granularity != ProfileGranularity::Graph) {
    tiles.reserve(programs.size());
    for (const LoweredTileProgram& program : programs) tiles.push_back(program.tile);
  }
  ProfileScheduleIndex index(schedule, tiles);
  std::vector<ProfileSteps> results;
  results.reserve(programs.size());
  for (const LoweredTileProgram& program : programs) {
    results.push_back(empty_result(program, granularity));
  }
  internal::RecordSink::IdleSteps idle_steps(schedule.phases.size());
  std::vector<internal::RecordSink> sinks;
  sinks.reserve(programs.size());
  for (ProfileSteps& result : results) sinks.emplace_back(result.steps, &idle_steps);
  bool walked = true;
  for (size_t first = 0; walked && first < programs.size(); first += TILES_PER_BLOCK) {
    const size_t count = std::min(TILES_PER_BLOCK, programs.size() - first);
    walked = internal::walk_phase_by_phase(
        index, schedule, programs.subspan(first, count), granularity,
        [&](size_t t) -> internal::RecordSink& { return sinks[first + t]; },
        [&](size_t t) { return std::span<ProfileBoundary>(results[first + t].boundaries); });
  }
  if (walked) return results;
  // Some program is broken: walk program by program, so that the first
  // broken program stops the process with its own text.
  results.clear();
  for (const LoweredTileProgram& program : programs) {
    results.push_back(profile_program(index, program, granularity));
  }
  return results;
}

}  // namespace kelm_runtime
