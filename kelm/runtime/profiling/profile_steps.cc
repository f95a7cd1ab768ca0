/*
 * Builds profile steps and boundary flags for lowered tile programs, either one program at a time
 * or a whole device at once, and appends single exchange epochs on request. Both whole-program
 * paths start from empty_result, which sizes the boundaries to the program's lowered steps, and
 * then hand a RecordSink over the result's step list to an internal walk that fills in steps and
 * flags. profile_steps builds a ProfileScheduleIndex for the program's own tile alone, or for no
 * tile at Graph, and walks that one program. device_profile_steps routes walk_device's output
 * through RecordOutput, which keeps one result and one sink per program plus idle-step state that
 * every sink shares. append_exchange_profile builds a one-tile index on each call and numbers its
 * new steps from the current end of the list.
 */
#include "kelm/runtime/profiling/profile_steps.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/internal/profile_builders.h"
#include "kelm/runtime/profiling/internal/profile_schedule_index.h"
#include "kelm/runtime/profiling/internal/profile_text.h"
#include "kelm/runtime/profiling/internal/profile_walk.h"
#include "kelm/runtime/profiling/internal/record_sink.h"

namespace kelm_runtime {
namespace {

using internal::ProfileScheduleIndex;
using kelm_compiler::LoweredTileProgram;
using kelm_compiler::LoweredTileStep;
using kelm_compiler::Schedule;
using kelm_package::ProfileStep;

// An empty result for `program`: every boundary clear, room for its steps.
ProfileSteps empty_result(const LoweredTileProgram& program, ProfileGranularity granularity) {
  ProfileSteps result;
  // Value-initialised ProfileBoundary entries leave both flags false, so Graph, which sets
  // nothing, ends with all boundaries clear.
  result.boundaries.resize(program.steps.size());
  // Graph never adds a step, so only the other granularities reserve room in advance.
  if (granularity != ProfileGranularity::Graph) {
    result.steps.reserve(internal::most_profile_steps(program));
  }
  return result;
}

ProfileSteps profile_program(ProfileScheduleIndex& index, const LoweredTileProgram& program,
                             ProfileGranularity granularity) {
  ProfileSteps result = empty_result(program, granularity);
  internal::RecordSink sink(result.steps);
  // The walk writes steps only through the sink and flags only into result.boundaries, so result
  // already holds both when the walk returns.
  internal::walk_program(index, program, granularity, sink, result.boundaries);
  return result;
}

// The output of walk_device (internal/profile_walk.h): the records of every
// program, each written by a sink of its own.
class RecordOutput {
 public:
  RecordOutput(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
               ProfileGranularity granularity)
      : idle_steps_(schedule.phases.size()) {
    results_.reserve(programs.size());
    for (const LoweredTileProgram& program : programs) {
      results_.push_back(empty_result(program, granularity));
    }
    sinks_.reserve(programs.size());
    // Sink t writes into results_[t].steps, so index t means the same program for sink and
    // boundaries. Each sink also holds the address of this object's idle_steps_.
    for (ProfileSteps& result : results_) sinks_.emplace_back(result.steps, &idle_steps_);
  }

  internal::RecordSink& sink(size_t t) { return sinks_[t]; }
  std::span<ProfileBoundary> boundaries(size_t t) { return results_[t].boundaries; }
  void done(size_t) {}
  // Empties every program's steps and clears every flag and idle slot, so the walk can start over
  // from the state the constructor left.
  void restart() {
    for (ProfileSteps& result : results_) {
      result.steps.clear();
      std::ranges::fill(result.boundaries, ProfileBoundary{});
    }
    std::ranges::fill(idle_steps_, std::nullopt);
  }

  // Rvalue-qualified, so the caller must write std::move(output).finish(); this consumes the
  // collected results.
  std::vector<ProfileSteps> finish() && { return std::move(results_); }

 private:
  std::vector<ProfileSteps> results_;
  internal::RecordSink::IdleSteps idle_steps_;
  std::vector<internal::RecordSink> sinks_;  // they point into results_, which never grows
};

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
  // Reached only for a value outside the three enumerators.
  return "ProfileGranularity(?)";
}

std::ostream& operator<<(std::ostream& out, ProfileGranularity granularity) {
  return out << debug_text(granularity);
}

uint64_t lowered_step_phase(const LoweredTileStep& step) { return internal::phase_of_step(step); }

void compact_exchange_profile(ProfileStep& step) {
  // erase_if keeps the surviving entries in their original order.
  std::erase_if(step.metadata, [](const kelm_package::ProfileMetadata& entry) {
    return !internal::kept_by_compact_exchange(entry.name);
  });
}

void append_exchange_profile(const Schedule& schedule, const LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, std::span<ProfileBoundary> boundaries,
                             uint64_t step_index, bool compact) {
  // Checks the index before touching the variant; an index out of range and a step of another kind
  // both yield nullptr and the same error text.
  const LoweredTileStep::Exchange* exchange =
      step_index < program.steps.size()
          ? std::get_if<LoweredTileStep::Exchange>(&program.steps[step_index].variant)
          : nullptr;
  if (exchange == nullptr) internal_error("expected a lowered exchange step");
  // Checked after the step kind, so a call whose index and boundaries are both bad reports the
  // exchange-step text.
  if (step_index >= boundaries.size()) {
    internal_error("boundary list shorter than the lowered program");
  }

  const uint16_t tiles[] = {program.tile};
  ProfileScheduleIndex index(schedule, tiles);
  internal::RecordSink sink(steps);
  // Passing steps.size() as the starting index numbers the appended steps after any existing ones;
  // with three steps present, the sync gets local_index 3 and the exchange 4.
  index.exchange_steps(sink, program.tile, steps.size(), exchange->phase, exchange->epoch,
                       kelm_compiler::exchange_is_active(*exchange), compact);
  // This epoch ends two profile steps: first the sync, then the exchange.
  boundaries[step_index] = ProfileBoundary{.after_sync = true, .after_step = true};
}

ProfileSteps profile_steps(const Schedule& schedule, const LoweredTileProgram& program,
                           ProfileGranularity granularity) {
  const uint16_t tiles[] = {program.tile};
  // At Graph no step is produced, so the index is built over no tiles.
  ProfileScheduleIndex index(schedule, granularity == ProfileGranularity::Graph
                                           ? std::span<const uint16_t>()
                                           : std::span<const uint16_t>(tiles));
  return profile_program(index, program, granularity);
}

std::vector<ProfileSteps> device_profile_steps(const Schedule& schedule,
                                               std::span<const LoweredTileProgram> programs,
                                               ProfileGranularity granularity) {
  RecordOutput output(schedule, programs, granularity);
  internal::walk_device(schedule, programs, granularity, output);
  return std::move(output).finish();
}

}  // namespace kelm_runtime
