// Descriptions of single profiled steps (one step each; profile_steps.h
// gives whole programs: their steps and where they end).
//
// Before a profiled run every step that the device will time is described as
// a `kelm_package::ProfileStep`: a display name, the kernel it runs, its kind
// and indices, and name/value annotations that travel with the timing into the
// profile report. One builder per kind of step:
//
//   compute_profile_step          one kernel call, in full detail
//   phase_compute_profile_step    a tile's whole compute work in one phase
//   idle_compute_profile_step     a tile with nothing to do in a compute phase
//   exchange_profile_step         one exchange epoch as one tile sees it
//   synchronization_profile_step  the synchronisation before that epoch
//
//   kelm_package::ProfileStep step = kelm_runtime::compute_profile_step(8, command);
//   step.operation;    // the command's "label", else "kernel (role)", else "kernel"
//   step.metadata[0];  // {"role", ...}
//
// Every annotation is made by `profile_metadata`, which owns the text forms:
// unsigned numbers in decimal, booleans "true"/"false", tile addresses as
// "0x" + lower-case hexadecimal ("0x0" for zero), shapes as sizes joined by
// "x" (empty shape: empty text), text unchanged.
//
// Indices arrive as 64-bit values; a ProfileStep keeps their low 32 bits.
// The builders never fail. A `phase` beyond the schedule reads as a phase
// without commands or transfers, except in `phase_compute_profile_step`, whose
// caller must name a compute phase.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "kelm/compiler/schedule.h"
#include "kelm/export.h"
#include "kelm/package/profile.h"

namespace kelm_runtime {

// A tile memory address, rendered as "0x" and lower-case hexadecimal. A type
// of its own so that an address cannot be rendered as a plain number by mistake.
struct TileAddress {
  uint32_t value = 0;
};

// Text: the value unchanged.
KELM_EXPORT kelm_package::ProfileMetadata profile_metadata(std::string_view name,
                                                           std::string_view value);

// Unsigned integers of any width: decimal, no sign, padding or separators.
// (bool has an overload of its own; signed values are not annotations.)
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
kelm_package::ProfileMetadata profile_metadata(std::string_view name, T value) {
  return {std::string(name), fmt::format_int(static_cast<uint64_t>(value)).str()};
}

// Booleans: "true" or "false". A template so that a string literal never
// prefers the built-in pointer-to-bool conversion over the text overload.
template <std::same_as<bool> T>
KELM_EXPORT kelm_package::ProfileMetadata profile_metadata(std::string_view name, T value) {
  return {std::string(name), value ? "true" : "false"};
}

// Tile addresses: "0x" and lower-case hexadecimal without leading zeros.
KELM_EXPORT kelm_package::ProfileMetadata profile_metadata(std::string_view name,
                                                           TileAddress address);

// Shapes: the decimal sizes joined by "x"; empty text for an empty shape.
KELM_EXPORT kelm_package::ProfileMetadata profile_metadata(std::string_view name,
                                                           std::span<const uint64_t> shape);

// Tensor and operation identifiers: their number in decimal.
KELM_EXPORT kelm_package::ProfileMetadata profile_metadata(std::string_view name,
                                                           kelm_compiler::TensorId id);
KELM_EXPORT kelm_package::ProfileMetadata profile_metadata(std::string_view name,
                                                           kelm_compiler::OpId id);

// One kernel call, kind Compute, epoch 0, phase = the command's phase.
// Operation: the "label" metadata value, else the kernel when the role is
// empty, else "{kernel} ({role})". Metadata in order: role, shape,
// worker_count, alignment, output_tensor, output_address, then per input i
// input_{i}_tensor and input_{i}_address (as many as the shorter of the two
// lists), argument_{i} per argument, then all command metadata ("label"
// included) in ascending key order.
KELM_EXPORT kelm_package::ProfileStep compute_profile_step(
    uint64_t local_index, const kelm_compiler::LoweredComputeCommand& command);

// The compact description of `tile`'s work in compute phase `phase`: only the
// tile's first command is described, the others are counted. Operation: its
// "label", else the kernel (never the role). Metadata: role, shape,
// worker_count, active_commands, then the command's metadata without "label".
// When the tile has no command in the phase this is the phase's idle
// description. `phase` must index a compute phase of `schedule`; anything else
// is a programming error that stops the process ("expected a compute phase").
KELM_EXPORT kelm_package::ProfileStep phase_compute_profile_step(
    const kelm_compiler::Schedule& schedule, uint16_t tile, uint64_t local_index, uint64_t phase);

// A tile that idles through compute phase `phase` of operation `op`; kind Idle,
// empty kernel. When the phase has commands (on any tile) the first of them
// names the step "idle during {kernel} ({role})" and the metadata is active =
// false, scheduled_kernel, scheduled_role, scheduled_shape and the first
// command's non-label entries on which every command of the phase agrees.
// Otherwise the step is "idle compute op {op}" with the single entry active =
// false.
KELM_EXPORT kelm_package::ProfileStep idle_compute_profile_step(
    const kelm_compiler::Schedule& schedule, uint64_t local_index, kelm_compiler::OpId op,
    uint64_t phase);

// Exchange epoch `epoch` of phase `phase` as `tile` sees it; kind Exchange,
// empty kernel. Metadata: active, send_count, receive_count, send_bytes,
// receive_bytes, send_{i} and receive_{i} per transfer, and, when the next
// phase is a compute phase with commands, next_kernel, next_role and
// next_{key} for the next command's non-label metadata. The next command is the
// tile's first command of phase `phase` + 1, else that phase's first command.
// The step is named "exchange for {kernel} ({role})" after it, or
// "exchange phase {phase}" when there is none. A phase of 2^64 - 1 has no
// next phase.
KELM_EXPORT kelm_package::ProfileStep exchange_profile_step(const kelm_compiler::Schedule& schedule,
                                                            uint16_t tile, uint64_t local_index,
                                                            uint64_t phase, uint64_t epoch,
                                                            bool active);

// The synchronisation before the same exchange epoch; kind Synchronization.
// Named "sync before " + the exchange's name; keeps, in order, only the
// exchange's entries active, next_kernel, next_role and next_layer*.
KELM_EXPORT kelm_package::ProfileStep synchronization_profile_step(
    const kelm_compiler::Schedule& schedule, uint16_t tile, uint64_t local_index, uint64_t phase,
    uint64_t epoch, bool active);

}  // namespace kelm_runtime
