// Test-only: the profile steps of one program walked step by step over the
// single-step builders of profile_step.h, which read the schedule afresh for
// every step. The grouped forms (profile_steps, device_profile_steps) must
// give exactly this.
#pragma once

#include <cstdint>
#include <variant>

#include "kelm/compiler/schedule.h"
#include "kelm/runtime/profiling/profile_step.h"
#include "kelm/runtime/profiling/profile_steps.h"

namespace kelm_runtime::profiling_test {

// The profile steps of one program, step by step from the single builders.
inline ProfileSteps reference_profile_steps(const kelm_compiler::Schedule& schedule,
                                            const kelm_compiler::LoweredTileProgram& program,
                                            ProfileGranularity granularity) {
  using kelm_compiler::LoweredTileStep;
  ProfileSteps result;
  result.boundaries.resize(program.steps.size());
  const auto is_exchange = [&](uint64_t i) {
    return std::holds_alternative<LoweredTileStep::Exchange>(program.steps[i].variant);
  };
  if (granularity == ProfileGranularity::Step) {
    for (uint64_t i = 0; i < program.steps.size(); ++i) {
      const LoweredTileStep& step = program.steps[i];
      if (is_exchange(i)) {
        append_exchange_profile(schedule, program, result.steps, result.boundaries, i, false);
        continue;
      }
      if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.variant)) {
        result.steps.push_back(compute_profile_step(result.steps.size(), *compute->command));
      } else {
        const auto& idle = std::get<LoweredTileStep::IdleCompute>(step.variant);
        result.steps.push_back(
            idle_compute_profile_step(schedule, result.steps.size(), idle.op, idle.phase));
      }
      result.boundaries[i].after_step = true;
    }
  } else if (granularity == ProfileGranularity::Phase) {
    uint64_t start = 0;
    while (start < program.steps.size()) {
      const uint64_t phase = lowered_step_phase(program.steps[start]);
      uint64_t end = start + 1;
      while (end < program.steps.size() && lowered_step_phase(program.steps[end]) == phase) ++end;
      if (is_exchange(start)) {
        for (uint64_t i = start; i < end; ++i) {
          append_exchange_profile(schedule, program, result.steps, result.boundaries, i, true);
        }
      } else {
        result.steps.push_back(
            phase_compute_profile_step(schedule, program.tile, result.steps.size(), phase));
        result.boundaries[end - 1].after_step = true;
      }
      start = end;
    }
  }
  return result;
}

}  // namespace kelm_runtime::profiling_test
