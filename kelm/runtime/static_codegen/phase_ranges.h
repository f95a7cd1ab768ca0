// Translation between global phases and one tile's step indices.
//
// A tile's lowered program is a flat step list, each step tagged with its
// global phase, in nondecreasing phase order. All ranges are half-open
// [start, end) ranges of 64-bit indices; a range with start >= end is empty.
//
//   // steps with the phases 0, 0, 1, 2, 2
//   phase_range_to_step_range(program, {1, 3});      // steps 2..5
//   phase_step_ranges(program, {2, 5}, {1, 3});      // {2..3, 3..5}
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kelm/compiler/schedule.h"
#include "kelm/export.h"
#include "kelm/package/memory_window.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/ranges.h"

namespace kelm_runtime::static_codegen {

// The most phases one template instance may span. Every relative phase of a
// template becomes at least one template step, and every template step needs
// at least one 32-bit instruction of tile code, so a template of more phases
// than the tile memory holds words can never be loaded. The limit keeps the
// work and the result size of splitting one instance bounded by the memory of
// a tile instead of by the width of a phase range, which a caller can set to
// anything up to 2^64.
inline constexpr uint64_t MAX_TEMPLATE_PHASES = kelm_package::TILE_MEMORY_SIZE / 4;  // 159744

// The most (instance, relative phase) pairs one template may plan: 2^22, that
// is 26 instances of the widest template, or 4096 instances of 1024 phases.
// Planning holds one step range per pair (64 MiB at the limit), so the bound
// keeps a region of many narrow instances from exhausting memory; real
// programs repeat a layer tens to hundreds of times over far fewer phases.
inline constexpr uint64_t MAX_TEMPLATE_INSTANCE_PHASES = uint64_t{1} << 22;

// The global phase of a step (the command's phase for a compute step).
KELM_EXPORT uint64_t step_phase(const kelm_compiler::LoweredTileStep& step);

// The steps that hold exactly the phases of `phases`.
// Fails with "static template phase range is empty" for an empty range, and
// with "static template phase range does not map to contiguous tile steps"
// when no step lies in the range or a step between the two ends lies outside.
[[nodiscard]] KELM_EXPORT Result<IndexRange> phase_range_to_step_range(
    const kelm_compiler::LoweredTileProgram& program, IndexRange phases);

// Splits `steps` into one step range per phase of `phases`, in ascending
// phase order, in one forward pass; a phase without steps gets an empty range
// at the point the walk has reached. An empty `phases` gives an empty list.
// Fails with "static template steps are not ordered by phase" when the walk
// leaves steps of `steps` unconsumed. Before any work it fails with
// "static template phase range {}..{} spans more than {} phases" when
// `phases` is wider than MAX_TEMPLATE_PHASES, and with "static template step
// range {}..{} lies outside the {} tile steps" when a non-empty `steps`
// reaches past the program.
[[nodiscard]] KELM_EXPORT Result<std::vector<IndexRange>> phase_step_ranges(
    const kelm_compiler::LoweredTileProgram& program, IndexRange steps, IndexRange phases);

// The phase of every step of `program`, in step order. A caller that maps
// many ranges of one program reads each step's phase once this way and then
// uses the forms below, which give exactly the results and errors of the
// forms over the program for the program the phases came from.
KELM_EXPORT std::vector<uint64_t> step_phases(const kelm_compiler::LoweredTileProgram& program);

[[nodiscard]] KELM_EXPORT Result<IndexRange> phase_range_to_step_range(
    std::span<const uint64_t> step_phases, IndexRange phases);
[[nodiscard]] KELM_EXPORT Result<std::vector<IndexRange>> phase_step_ranges(
    std::span<const uint64_t> step_phases, IndexRange steps, IndexRange phases);

}  // namespace kelm_runtime::static_codegen
