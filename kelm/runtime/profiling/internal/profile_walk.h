// Internal to the profiling component: the walk over one lowered program that
// decides which profile steps it has and where they end, written once for
// every sink (see profile_sink.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kelm/compiler/schedule.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/internal/profile_builders.h"
#include "kelm/runtime/profiling/internal/profile_schedule_index.h"
#include "kelm/runtime/profiling/internal/profile_sink.h"
#include "kelm/runtime/profiling/profile_granularity.h"

namespace kelm_runtime::internal {

inline bool is_exchange(const kelm_compiler::LoweredTileStep& step) {
  return std::holds_alternative<kelm_compiler::LoweredTileStep::Exchange>(step.variant);
}

// The most profile steps `program` can have, at any granularity: one per
// lowered step, plus a synchronisation per exchange step.
inline size_t most_profile_steps(const kelm_compiler::LoweredTileProgram& program) {
  size_t steps = program.steps.size();
  for (const kelm_compiler::LoweredTileStep& step : program.steps) steps += is_exchange(step);
  return steps;
}

// The boxed command of a compute step. An empty box is a broken program, not
// a step to describe: stop rather than read through it.
inline const kelm_compiler::LoweredComputeCommand& command_of(
    const kelm_compiler::LoweredTileStep::Compute& compute) {
  if (compute.command == nullptr) internal_error("lowered compute step without a command");
  return *compute.command;
}

// The phase of a lowered step (lowered_step_phase of profile_steps.h).
inline uint64_t phase_of_step(const kelm_compiler::LoweredTileStep& step) {
  if (const auto* compute = std::get_if<kelm_compiler::LoweredTileStep::Compute>(&step.variant)) {
    return command_of(*compute).phase;
  }
  return kelm_compiler::phase_of(step);
}

// Writes the profile steps of the lowered steps [begin, end) of `program` at
// `granularity` to `sink` and sets their `boundaries` (one per lowered step
// of the program, all clear on entry). The sink's current list must hold
// exactly the profile steps of the lowered steps before `begin`, and `begin`
// must start a run of steps of one phase (the program's start, or a step
// whose phase differs from the one before). A program that does not match the
// schedule stops the process with the text of its first fault in the range.
template <ProfileSink Sink>
void walk_steps(ProfileScheduleIndex& index, const kelm_compiler::LoweredTileProgram& program,
                ProfileGranularity granularity, Sink& sink, std::span<ProfileBoundary> boundaries,
                size_t begin, size_t end) {
  using kelm_compiler::LoweredTileStep;
  const std::span<const LoweredTileStep> steps = std::span(program.steps).first(end);
  if (granularity == ProfileGranularity::Step) {
    for (size_t i = begin; i < steps.size(); ++i) {
      if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&steps[i].variant)) {
        const bool active = kelm_compiler::exchange_is_active(*exchange);
        const auto* previous =
            i > 0 ? std::get_if<LoweredTileStep::Exchange>(&steps[i - 1].variant) : nullptr;
        // A later epoch of the same exchange differs from the one before only
        // in its epoch, local indices and "active": copy rather than rebuild.
        if (previous != nullptr && previous->phase == exchange->phase) {
          sink.repeat_previous_pair(exchange->epoch, active);
        } else {
          index.exchange_steps(sink, program.tile, sink.size(), exchange->phase, exchange->epoch,
                               active, false);
        }
        boundaries[i].after_sync = true;
      } else if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&steps[i].variant)) {
        build_compute_step(sink, sink.size(), command_of(*compute));
      } else {
        const auto& idle = std::get<LoweredTileStep::IdleCompute>(steps[i].variant);
        index.idle_step(sink, sink.size(), idle.op, idle.phase);
      }
      boundaries[i].after_step = true;
    }
  } else if (granularity == ProfileGranularity::Phase) {
    // Runs of adjacent steps of one phase; a phase whose steps are not
    // adjacent forms several runs, each profiled on its own.
    size_t start = begin;
    while (start < steps.size()) {
      const uint64_t phase = phase_of_step(steps[start]);
      size_t end = start + 1;
      while (end < steps.size() && phase_of_step(steps[end]) == phase) ++end;
      if (!is_exchange(steps[start])) {
        // One step for the whole run; the timestamp is taken after its last step.
        index.phase_compute_step(sink, program.tile, sink.size(), phase);
        boundaries[end - 1].after_step = true;
      } else {
        for (size_t i = start; i < end; ++i) {
          const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&steps[i].variant);
          if (exchange == nullptr) internal_error("one phase lowered to mixed step kinds");
          const bool active = kelm_compiler::exchange_is_active(*exchange);
          if (i == start) {
            index.exchange_steps(sink, program.tile, sink.size(), phase, exchange->epoch, active,
                                 true);
          } else {
            sink.repeat_previous_pair(exchange->epoch, active);
          }
          boundaries[i] = ProfileBoundary{.after_sync = true, .after_step = true};
        }
      }
      start = end;
    }
  }
}

// All of `program`, from an empty list.
template <ProfileSink Sink>
void walk_program(ProfileScheduleIndex& index, const kelm_compiler::LoweredTileProgram& program,
                  ProfileGranularity granularity, Sink& sink,
                  std::span<ProfileBoundary> boundaries) {
  walk_steps(index, program, granularity, sink, boundaries, 0, program.steps.size());
}

// The phase of a lowered step, or nothing for a compute step without its
// command (which the walks stop on).
inline std::optional<uint64_t> checked_phase(const kelm_compiler::LoweredTileStep& step) {
  if (const auto* compute = std::get_if<kelm_compiler::LoweredTileStep::Compute>(&step.variant)) {
    if (compute->command == nullptr) return std::nullopt;
    return compute->command->phase;
  }
  return kelm_compiler::phase_of(step);
}

// Prefetching for the phase-by-phase walk below. It jumps from tile to tile,
// and what a step reads hangs off pointers (the step list, the command box or
// exchange row, the strings and metadata nodes of the command), each a cache
// miss the processor cannot foresee. Asking for them a few tiles ahead, one
// level of pointers per tile, lets the misses overlap with useful work; each
// level only reads what the previous level asked for. Measured at 48 layers
// (kelm_device_bench, the fastest of 12 runs against the fastest deep copy
// of the same processes): device_profile_steps walked by these blocks
// without the prefetches took 1.12x (Phase) and 1.45x (Step) the deep copy,
// with them 0.97x and 1.38x. The distances, three, two and one tile ahead
// for the three levels, against all three levels one tile ahead (48 layers,
// fastest of 4 runs of each side by side): device_profile_steps at Step
// granularity 339 ms against 365, device_profile the same (206 and 207 ms).
// Four, three and two tiles ahead measured no better.
inline constexpr size_t PREFETCHED_STEPS = 6;  // of one run, per tile

// Level 1 (three tiles ahead): the lowered steps themselves.
inline void prefetch_step_list(std::span<const kelm_compiler::LoweredTileStep> steps,
                               size_t begin) {
  const size_t end = std::min(steps.size(), begin + PREFETCHED_STEPS);
  for (size_t i = begin; i < end; ++i) __builtin_prefetch(&steps[i]);
}

// Level 2 (two tiles ahead): the command boxes and exchange rows.
inline void prefetch_boxes(std::span<const kelm_compiler::LoweredTileStep> steps, size_t begin) {
  using kelm_compiler::LoweredTileStep;
  const size_t end = std::min(steps.size(), begin + PREFETCHED_STEPS);
  for (size_t i = begin; i < end; ++i) {
    if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&steps[i].variant)) {
      const auto* box = reinterpret_cast<const char*>(compute->command.get());
      if (box == nullptr) continue;
      for (size_t offset = 0; offset < sizeof(kelm_compiler::LoweredComputeCommand); offset += 64) {
        __builtin_prefetch(box + offset);
      }
    } else if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&steps[i].variant)) {
      if (exchange->row != nullptr) __builtin_prefetch(exchange->row.get());
    }
  }
}

// Level 3 (the next tile): the row words, and the heap parts of a command.
inline void prefetch_contents(std::span<const kelm_compiler::LoweredTileStep> steps, size_t begin) {
  using kelm_compiler::LoweredTileStep;
  const size_t end = std::min(steps.size(), begin + PREFETCHED_STEPS);
  for (size_t i = begin; i < end; ++i) {
    if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&steps[i].variant)) {
      const kelm_compiler::LoweredComputeCommand* command = compute->command.get();
      if (command == nullptr) continue;
      __builtin_prefetch(command->specialization.operation.data());
      __builtin_prefetch(command->specialization.shape.data());
      // The first metadata node only: walking the tree would wait for each node.
      if (!command->metadata.empty()) __builtin_prefetch(&*command->metadata.begin());
    } else if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&steps[i].variant)) {
      if (exchange->row != nullptr) __builtin_prefetch(exchange->row->data());
    }
  }
}

// Walks programs phase by phase together: the run of phase 0 of every
// program, then of phase 1, and so on; then, program by program, whatever
// does not follow the schedule's phase order. `sink_of(t)` is the sink of
// program t, `boundaries_of(t)` its boundaries. The compiler writes the
// commands and rows of all tiles phase by phase, so this reads them in about
// the order they lie in memory. Returns false, with the sinks partly
// written, when some program would stop the process in the phase-by-phase
// part; walking program by program then stops with the text of the first
// broken program.
template <typename SinkOf, typename BoundariesOf>
bool walk_phase_by_phase(ProfileScheduleIndex& index, const kelm_compiler::Schedule& schedule,
                         std::span<const kelm_compiler::LoweredTileProgram> programs,
                         ProfileGranularity granularity, SinkOf sink_of,
                         BoundariesOf boundaries_of) {
  constexpr uint64_t NO_PHASE = UINT64_MAX;
  const size_t count = programs.size();
  std::vector<size_t> cursor(count, 0);
  std::vector<uint64_t> cursor_phase(count, NO_PHASE);
  for (size_t t = 0; t < count; ++t) {
    if (programs[t].steps.empty()) continue;
    const std::optional<uint64_t> phase = checked_phase(programs[t].steps.front());
    if (!phase) return false;
    cursor_phase[t] = *phase;
  }
  for (uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const bool compute_phase =
        std::holds_alternative<kelm_compiler::Phase::Compute>(schedule.phases[phase].variant);
    const auto at_phase = [&](size_t t) { return t < count && cursor_phase[t] == phase; };
    for (size_t t = 0; t < count; ++t) {
      // The tiles to come, one level of pointers each.
      if (at_phase(t + 3)) prefetch_step_list(programs[t + 3].steps, cursor[t + 3]);
      if (at_phase(t + 2)) prefetch_boxes(programs[t + 2].steps, cursor[t + 2]);
      if (at_phase(t + 1)) {
        prefetch_contents(programs[t + 1].steps, cursor[t + 1]);
        sink_of(t + 1).prefetch_output();
      }
      if (!at_phase(t)) continue;
      const std::span<const kelm_compiler::LoweredTileStep> steps = programs[t].steps;
      const size_t begin = cursor[t];
      const bool starts_with_exchange = is_exchange(steps[begin]);
      bool exchanges_only = starts_with_exchange;
      size_t end = begin + 1;
      uint64_t next_phase = NO_PHASE;
      for (; end < steps.size(); ++end) {
        const std::optional<uint64_t> step_phase = checked_phase(steps[end]);
        if (!step_phase) return false;
        if (*step_phase != phase) {
          next_phase = *step_phase;
          break;
        }
        exchanges_only = exchanges_only && is_exchange(steps[end]);
      }
      // At Phase granularity a run of compute steps must name a compute
      // phase, and a run that starts with an exchange must hold only exchanges.
      if (granularity == ProfileGranularity::Phase &&
          (starts_with_exchange ? !exchanges_only : !compute_phase)) {
        return false;
      }
      walk_steps(index, programs[t], granularity, sink_of(t), boundaries_of(t), begin, end);
      cursor[t] = end;
      cursor_phase[t] = next_phase;
    }
  }
  for (size_t t = 0; t < count; ++t) {
    walk_steps(index, programs[t], granularity, sink_of(t), boundaries_of(t), cursor[t],
               programs[t].steps.size());
  }
  return true;
}

// Programs walked phase by phase together by walk_device: few enough that
// the pages of their step lists, boxes and outputs stay in the address
// translation cache while the block goes through every phase. All 1472
// tiles of the device in one block took 1.22x as long, device_profile and
// device_profile_steps alike at Step granularity (48 layers, fastest of 4
// runs of each side by side: 273 ms against 223, and 467 against 383).
inline constexpr size_t TILES_PER_BLOCK = 256;

// The profile steps of every program of a device, walked phase by phase in
// blocks of TILES_PER_BLOCK programs, into `output`, which offers:
//   sink(t)        the sink of program t (ProfileSink)
//   boundaries(t)  program t's boundaries, all clear
//   done(t)        program t is written; called in program order
//   restart()      forget every program written: all are walked again, one
//                  by one
// When some program does not match the schedule, the programs are walked
// again one by one, so that the first broken program stops the process with
// the text profile_steps gives for it.
template <typename Output>
void walk_device(const kelm_compiler::Schedule& schedule,
                 std::span<const kelm_compiler::LoweredTileProgram> programs,
                 ProfileGranularity granularity, Output& output) {
  std::vector<uint16_t> tiles;
  if (granularity != ProfileGranularity::Graph) {
    tiles.reserve(programs.size());
    for (const kelm_compiler::LoweredTileProgram& program : programs) {
      tiles.push_back(program.tile);
    }
  }
  ProfileScheduleIndex index(schedule, tiles);
  for (size_t first = 0; first < programs.size(); first += TILES_PER_BLOCK) {
    const size_t count = std::min(TILES_PER_BLOCK, programs.size() - first);
    const bool walked = walk_phase_by_phase(
        index, schedule, programs.subspan(first, count), granularity,
        [&](size_t t) -> decltype(auto) { return output.sink(first + t); },
        [&](size_t t) { return output.boundaries(first + t); });
    if (!walked) {
      output.restart();
      for (size_t t = 0; t < programs.size(); ++t) {
        walk_program(index, programs[t], granularity, output.sink(t), output.boundaries(t));
        output.done(t);
      }
      return;
    }
    for (size_t t = first; t < first + count; ++t) output.done(t);
  }
}

}  // namespace kelm_runtime::internal
