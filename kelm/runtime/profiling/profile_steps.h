// A tile's profile steps and where on its lowered steps they end (whole
// programs; profile_step.h builds single steps).
//
// `profile_steps` turns one tile's lowered program into the profile steps the
// device will time, at a chosen granularity, plus one `ProfileBoundary` per
// lowered step saying after which part of that step a profile step ends:
//
//   Graph  no profile steps at all; every boundary stays clear
//   Phase  one step per run of compute/idle steps of one phase (compact form),
//          two per exchange epoch (sync + exchange, compact exchange metadata)
//   Step   one step per lowered compute or idle step, two per exchange epoch,
//          all in full detail
//
//   const kelm_runtime::ProfileSteps result = kelm_runtime::profile_steps(
//       schedule, program, kelm_runtime::ProfileGranularity::Phase);
//   result.boundaries.size() == program.steps.size();  // always
//
// At every granularity two invariants hold: the number of set flags equals the
// number of profile steps (reading boundaries in lowered-step order, after_sync
// before after_step, the n-th set flag ends the n-th profile step), and each
// step's local_index is its position in the list.
//
// The program must match its schedule: every phase it names exists, compute and
// idle steps name compute phases, exchange steps exchange phases, no phase
// mixes the two, and every compute step carries its command. A program that
// breaks this is a programming error that stops the process with an
// internal-error text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelm/compiler/schedule.h"
#include "kelm/export.h"
#include "kelm/package/profile.h"
#include "kelm/runtime/profiling/profile_granularity.h"

namespace kelm_runtime {

// What `profile_steps` returns: the tile's profile steps and its boundaries.
struct ProfileSteps {
  std::vector<kelm_package::ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries;  // one per lowered step, same index

  bool operator==(const ProfileSteps&) const = default;
};

// The profile steps of `program` at `granularity` and their boundaries. Never
// fails; a program that does not match `schedule` stops the process with one
// of the internal-error texts "one phase lowered to mixed step kinds",
// "expected a lowered exchange step", "expected a compute phase" or
// "lowered compute step without a command".
KELM_EXPORT ProfileSteps profile_steps(const kelm_compiler::Schedule& schedule,
                                       const kelm_compiler::LoweredTileProgram& program,
                                       ProfileGranularity granularity);

// The profile steps of every program of a device at `granularity`: one
// ProfileSteps per program, in the same order, each equal to
// `profile_steps(schedule, program, granularity)`. The schedule is read once
// for all programs rather than once per program, so this is the form to use
// for many tiles. A program that does not match `schedule` stops the process
// with the same internal-error text as `profile_steps` would for the first
// such program.
KELM_EXPORT std::vector<ProfileSteps> device_profile_steps(
    const kelm_compiler::Schedule& schedule,
    std::span<const kelm_compiler::LoweredTileProgram> programs, ProfileGranularity granularity);

// Appends the sync and the exchange step of the lowered exchange step at
// `step_index` to `steps` and sets both flags of `boundaries[step_index]`.
// The exchange is inactive when its row starts with the selector-0 exchange
// word; `compact` applies `compact_exchange_profile` to the exchange step.
// A step_index that is not a lowered exchange step stops the process
// ("expected a lowered exchange step"); `boundaries` must cover step_index.
KELM_EXPORT void append_exchange_profile(const kelm_compiler::Schedule& schedule,
                                         const kelm_compiler::LoweredTileProgram& program,
                                         std::vector<kelm_package::ProfileStep>& steps,
                                         std::span<ProfileBoundary> boundaries, uint64_t step_index,
                                         bool compact);

// Keeps, in order, only the totals (active, send_count, receive_count,
// send_bytes, receive_bytes) and the next_* entries of an exchange step.
KELM_EXPORT void compact_exchange_profile(kelm_package::ProfileStep& step);

// The phase of a lowered step: an exchange's or idle step's own phase, a
// compute step's command phase. A compute step without a command stops the
// process ("lowered compute step without a command").
KELM_EXPORT uint64_t lowered_step_phase(const kelm_compiler::LoweredTileStep& step);

}  // namespace kelm_runtime
