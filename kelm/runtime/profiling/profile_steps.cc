#include "kelm/runtime/profiling/profile_steps.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/internal/profile_schedule_index.h"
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
// is read through `index`, which groups each phase by tile once. A walk
// covers the lowered steps [begin, end) of the program and appends to
// `result`, so a program can be walked in pieces that start and end where
// its phase changes.
void profile_each_step(ProfileScheduleIndex& index, const LoweredTileProgram& program,
                       uint64_t begin, uint64_t end, ProfileSteps& result) {
  for (uint64_t i = begin; i < end; ++i) {
    const LoweredTileStep& lowered = program.steps[i];
    if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&lowered.variant)) {
      const auto* previous =
          i > begin ? std::get_if<LoweredTileStep::Exchange>(&program.steps[i - 1].variant)
                    : nullptr;
      if (previous != nullptr && previous->phase == exchange->phase) {
        index.repeat_exchange_steps(*exchange, result.steps);
      } else {
        index.append_exchange_steps(program.tile, *exchange, false, result.steps);
      }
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

// Walks the steps in runs of adjacent steps of one phase. A phase whose
// steps are not adjacent forms several runs, each profiled on its own.
void profile_each_phase(ProfileScheduleIndex& index, const LoweredTileProgram& program,
                        uint64_t begin, uint64_t end, ProfileSteps& result) {
  uint64_t start = begin;
  while (start < end) {
    const uint64_t phase = lowered_step_phase(program.steps[start]);
    uint64_t run_end = start + 1;
    while (run_end < end && lowered_step_phase(program.steps[run_end]) == phase) ++run_end;

    if (!is_exchange(program.steps[start])) {
      // One step for the whole run; the timestamp is taken after its last step.
      result.steps.push_back(index.phase_compute_step(program.tile, result.steps.size(), phase));
      result.boundaries[run_end - 1].after_step = true;
    } else {
      for (uint64_t i = start; i < run_end; ++i) {
        const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&program.steps[i].variant);
        if (exchange == nullptr) internal_error("one phase lowered to mixed step kinds");
        if (i == start) {
          index.append_exchange_steps(program.tile, *exchange, true, result.steps);
        } else {
          index.repeat_exchange_steps(*exchange, result.steps);
        }
        result.boundaries[i] = ProfileBoundary{.after_sync = true, .after_step = true};
      }
    }
    start = run_end;
  }
}

void profile_range(ProfileScheduleIndex& index, const LoweredTileProgram& program,
                   ProfileGranularity granularity, uint64_t begin, uint64_t end,
                   ProfileSteps& result) {
  if (granularity == ProfileGranularity::Phase) {
    profile_each_phase(index, program, begin, end, result);
  } else if (granularity == ProfileGranularity::Step) {
    profile_each_step(index, program, begin, end, result);
  }
}

// An empty result for `program`: every boundary clear, room for its steps.
ProfileSteps empty_result(const LoweredTileProgram& program, ProfileGranularity granularity) {
  ProfileSteps result;
  result.boundaries.resize(program.steps.size());
  if (granularity != ProfileGranularity::Graph) {
    // At most one profile step per lowered step, plus a sync per exchange.
    size_t exchanges = 0;
    for (const LoweredTileStep& step : program.steps) exchanges += is_exchange(step) ? 1 : 0;
    result.steps.reserve(program.steps.size() + exchanges);
  }
  return result;
}

ProfileSteps profile_program(ProfileScheduleIndex* index, const LoweredTileProgram& program,
                             ProfileGranularity granularity) {
  ProfileSteps result = empty_result(program, granularity);
  if (granularity != ProfileGranularity::Graph) {
    profile_range(*index, program, granularity, 0, program.steps.size(), result);
  }
  return result;
}

// The phase of a lowered step, or nothing for a compute step without its
// command (which the walks stop on).
std::optional<uint64_t> checked_phase(const LoweredTileStep& step) {
  if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.variant)) {
    if (compute->command == nullptr) return std::nullopt;
    return compute->command->phase;
  }
  return kelm_compiler::phase_of(step);
}

// True when the walk of `granularity` over the run [begin, end) of `phase`
// (adjacent steps, all of that phase) would not stop the process.
bool run_is_sound(const Schedule& schedule, const LoweredTileProgram& program,
                  ProfileGranularity granularity, uint64_t begin, uint64_t end, uint64_t phase) {
  if (granularity != ProfileGranularity::Phase) return true;
  if (!is_exchange(program.steps[begin])) {
    return std::holds_alternative<kelm_compiler::Phase::Compute>(schedule.phases[phase].variant);
  }
  for (uint64_t i = begin + 1; i < end; ++i) {
    if (!is_exchange(program.steps[i])) return false;
  }
  return true;
}

// Prefetching for the phase-by-phase walk. The walk jumps from tile to tile,
// and what a step reads hangs off pointers (the step list, the command box
// or exchange row, the strings and metadata nodes of the command), each a
// cache miss the processor cannot foresee. Asking for them a few tiles ahead,
// one level of pointers per tile, lets the misses overlap with useful work.
// Each level only reads what the previous level asked for.
constexpr uint64_t PREFETCHED_STEPS = 6;  // steps of one run asked for per tile

void prefetch_address(const void* address) { __builtin_prefetch(address, 0, 3); }

// Level 1: the lowered steps themselves.
void prefetch_step_list(const LoweredTileProgram& program, uint64_t begin) {
  const uint64_t end = std::min<uint64_t>(program.steps.size(), begin + PREFETCHED_STEPS);
  for (uint64_t i = begin; i < end; ++i) prefetch_address(&program.steps[i]);
}

// Level 2: the command boxes and exchange rows the steps point to.
void prefetch_boxes(const LoweredTileProgram& program, uint64_t begin) {
  const uint64_t end = std::min<uint64_t>(program.steps.size(), begin + PREFETCHED_STEPS);
  for (uint64_t i = begin; i < end; ++i) {
    const LoweredTileStep& step = program.steps[i];
    if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.variant)) {
      const auto* box = reinterpret_cast<const char*>(compute->command.get());
      if (box == nullptr) continue;
      for (size_t offset = 0; offset < sizeof(kelm_compiler::LoweredComputeCommand); offset += 64) {
        prefetch_address(box + offset);
      }
    } else if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.variant)) {
      if (exchange->row != nullptr) prefetch_address(exchange->row.get());
    }
  }
}

// Level 3: the row words, and the heap parts of a command.
void prefetch_contents(const LoweredTileProgram& program, uint64_t begin) {
  const uint64_t end = std::min<uint64_t>(program.steps.size(), begin + PREFETCHED_STEPS);
  for (uint64_t i = begin; i < end; ++i) {
    const LoweredTileStep& step = program.steps[i];
    if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.variant)) {
      const LoweredComputeCommand* command = compute->command.get();
      if (command == nullptr) continue;
      prefetch_address(command->specialization.operation.data());
      prefetch_address(command->specialization.shape.data());
      // The first metadata node only: walking the tree would wait for each node.
      if (!command->metadata.empty()) prefetch_address(&*command->metadata.begin());
    } else if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.variant)) {
      if (exchange->row != nullptr) prefetch_address(exchange->row->data());
    }
  }
}

// The output: the slots the next steps of a tile will be written to. The
// walk writes each tile's list a few steps at a time, so every tile is a new
// place to write to.
void prefetch_output(const ProfileSteps& result) {
  constexpr int LINES = 8;  // the first few steps of a run
  const auto* slot = reinterpret_cast<const char*>(result.steps.data() + result.steps.size());
  for (int line = 0; line < LINES; ++line) __builtin_prefetch(slot + 64 * line, 1, 3);
}

// Where the phase-by-phase walk stands: per program, the next lowered step
// to walk and its phase.
struct PhaseWalk {
  static constexpr uint64_t NO_PHASE = UINT64_MAX;

  std::vector<uint64_t> cursor;
  std::vector<uint64_t> cursor_phase;  // the phase of steps[cursor], NO_PHASE past the end
  bool broken = false;  // some program would stop the process
};

// Tiles walked phase by phase together. Each tile brings its own step list,
// boxes and output list to the walk; a block small enough keeps the pages of
// all of them in the address translation cache while the block goes through
// every phase, and large enough keeps one phase's part of the schedule hot.
constexpr size_t TILES_PER_BLOCK = 256;

// Walks the run of `phase` at the cursor of every program of [begin, end)
// whose cursor is at that phase.
void walk_phase(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                ProfileGranularity granularity, ProfileScheduleIndex& index, uint64_t phase,
                size_t begin, size_t end, std::vector<ProfileSteps>& results, PhaseWalk& walk) {
  const auto at_phase = [&](size_t t) { return t < end && walk.cursor_phase[t] == phase; };
  for (size_t t = begin; t < end; ++t) {
    // The tiles to come, one level of pointers each.
    if (at_phase(t + 3)) prefetch_step_list(programs[t + 3], walk.cursor[t + 3]);
    if (at_phase(t + 2)) prefetch_boxes(programs[t + 2], walk.cursor[t + 2]);
    if (at_phase(t + 1)) {
      prefetch_contents(programs[t + 1], walk.cursor[t + 1]);
      prefetch_output(results[t + 1]);
    }
    if (!at_phase(t)) continue;

    const LoweredTileProgram& program = programs[t];
    const uint64_t run_begin = walk.cursor[t];
    uint64_t run_end = run_begin + 1;
    uint64_t next_phase = PhaseWalk::NO_PHASE;
    for (; run_end < program.steps.size(); ++run_end) {
      const std::optional<uint64_t> step_phase = checked_phase(program.steps[run_end]);
      if (!step_phase) {
        walk.broken = true;
        return;
      }
      if (*step_phase != phase) {
        next_phase = *step_phase;
        break;
      }
    }
    if (!run_is_sound(schedule, program, granularity, run_begin, run_end, phase)) {
      walk.broken = true;
      return;
    }
    profile_range(index, program, granularity, run_begin, run_end, results[t]);
    walk.cursor[t] = run_end;
    walk.cursor_phase[t] = next_phase;
  }
}

// Walks every program phase by phase, a block of tiles at a time: the
// block's steps of phase 0, then of phase 1, and so on, so that each phase of
// the schedule, its grouping in the index and the steps lowered from it are
// read while they are hot. A program's steps keep their order; whatever does
// not follow the schedule's phase order (a phase revisited, a phase beyond
// the schedule) is walked afterwards, program by program. Fills `results`
// and returns true, or returns false without stopping when some program
// would stop the process in the phase-by-phase part; the caller then walks
// program by program, which stops with the text of the first broken program.
bool profile_phase_by_phase(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                            ProfileGranularity granularity, ProfileScheduleIndex& index,
                            std::vector<ProfileSteps>& results) {
  const size_t count = programs.size();
  PhaseWalk walk{.cursor = std::vector<uint64_t>(count, 0),
                 .cursor_phase = std::vector<uint64_t>(count, PhaseWalk::NO_PHASE)};
  for (size_t t = 0; t < count; ++t) {
    results.push_back(empty_result(programs[t], granularity));
    if (programs[t].steps.empty()) continue;
    const std::optional<uint64_t> phase = checked_phase(programs[t].steps.front());
    if (!phase) return false;
    walk.cursor_phase[t] = *phase;
  }
  for (size_t block = 0; block < count; block += TILES_PER_BLOCK) {
    const size_t block_end = std::min(count, block + TILES_PER_BLOCK);
    for (uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
      walk_phase(schedule, programs, granularity, index, phase, block, block_end, results, walk);
      if (walk.broken) return false;
    }
  }
  for (size_t t = 0; t < count; ++t) {
    profile_range(index, programs[t], granularity, walk.cursor[t], programs[t].steps.size(),
                  results[t]);
  }
  return true;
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
  {
    ProfileScheduleIndex index(schedule, tiles);
    if (profile_phase_by_phase(schedule, programs, granularity, index, results)) return results;
  }
  // Some program is broken: walk program by program, so that the first
  // broken program stops the process with its own text.
  results.clear();
  ProfileScheduleIndex index(schedule, tiles);
  for (const LoweredTileProgram& program : programs) {
    results.push_back(profile_program(&index, program, granularity));
  }
  return results;
}

}  // namespace kelm_runtime
