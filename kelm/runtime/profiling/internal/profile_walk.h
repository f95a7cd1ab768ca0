// Internal to the profiling component: the walk over one lowered program that
// decides which profile steps it has and where they end, written once for
// every sink (see profile_schedule_index.h).
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "kelm/compiler/schedule.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/internal/profile_schedule_index.h"
#include "kelm/runtime/profiling/profile_steps.h"

namespace kelm_runtime::internal {

inline bool is_exchange(const kelm_compiler::LoweredTileStep& step) {
  return std::holds_alternative<kelm_compiler::LoweredTileStep::Exchange>(step.variant);
}

// The boxed command of a compute step. An empty box is a broken program, not
// a step to describe: stop rather than read through it.
inline const kelm_compiler::LoweredComputeCommand& command_of(
    const kelm_compiler::LoweredTileStep::Compute& compute) {
  if (compute.command == nullptr) internal_error("lowered compute step without a command");
  return *compute.command;
}

// Writes the profile steps of `program` at `granularity` to `sink`, whose
// current list must be empty, and sets `boundaries` (one per lowered step,
// all clear on entry). A program that does not match the schedule stops the
// process with the text of its first fault in program order.
template <typename Sink>
void walk_program(ProfileScheduleIndex& index, const kelm_compiler::LoweredTileProgram& program,
                  ProfileGranularity granularity, Sink& sink,
                  std::span<ProfileBoundary> boundaries) {
  using kelm_compiler::LoweredTileStep;
  const std::span<const LoweredTileStep> steps = program.steps;
  if (granularity == ProfileGranularity::Step) {
    for (size_t i = 0; i < steps.size(); ++i) {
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
    size_t start = 0;
    while (start < steps.size()) {
      const uint64_t phase = lowered_step_phase(steps[start]);
      size_t end = start + 1;
      while (end < steps.size() && lowered_step_phase(steps[end]) == phase) ++end;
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

}  // namespace kelm_runtime::internal
