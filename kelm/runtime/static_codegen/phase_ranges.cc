#include "kelm/runtime/static_codegen/phase_ranges.h"

#include <algorithm>
#include <span>

#include "fmt/format.h"

namespace kelm_runtime::static_codegen {
namespace {

// Both operations are written once over `phase_at(i)`, the phase of step i of
// `count` steps, so that the forms over a program and over precomputed step
// phases give the same result for every input, unordered programs included.

// The index of the first step for which `below` is false, found by bisection.
// std::partition_point requires steps already partitioned by `below`, which a
// program out of phase order is not; bisecting by hand keeps the answer well
// defined (some index in 0..count) for any step list.
template <typename PhaseAt, typename Below>
uint64_t partition_index(uint64_t count, const PhaseAt& phase_at, Below below) {
  uint64_t low = 0;
  uint64_t high = count;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    if (below(phase_at(middle))) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

template <typename PhaseAt>
Result<IndexRange> step_range_of(uint64_t count, const PhaseAt& phase_at, IndexRange phases) {
  if (phases.empty()) return fail("static template phase range is empty");
  const uint64_t first =
      partition_index(count, phase_at, [&](uint64_t phase) { return phase < phases.start; });
  const uint64_t last =
      partition_index(count, phase_at, [&](uint64_t phase) { return phase < phases.end; });
  // For steps out of phase order the two partition points may cross or
  // enclose foreign steps; both cases end here.
  bool contiguous = first < last;
  for (uint64_t i = first; contiguous && i < last; ++i) {
    const uint64_t phase = phase_at(i);
    contiguous = phase >= phases.start && phase < phases.end;
  }
  if (!contiguous) return fail("static template phase range does not map to contiguous tile steps");
  return IndexRange{first, last};
}

template <typename PhaseAt>
Result<std::vector<IndexRange>> split_by_phase(uint64_t count, const PhaseAt& phase_at,
                                               IndexRange steps, IndexRange phases) {
  if (phases.size() > MAX_TEMPLATE_PHASES) {
    return fail(fmt::format("static template phase range {}..{} spans more than {} phases",
                            phases.start, phases.end, MAX_TEMPLATE_PHASES));
  }
  if (!steps.empty() && steps.end > count) {
    return fail(fmt::format("static template step range {}..{} lies outside the {} tile steps",
                            steps.start, steps.end, count));
  }
  std::vector<IndexRange> ranges;
  ranges.reserve(phases.size());
  // Invariant: every step before `cursor` belongs to a phase already walked.
  uint64_t cursor = steps.start;
  for (uint64_t phase = phases.start; phase < phases.end; ++phase) {
    const uint64_t first = cursor;
    while (cursor < steps.end && phase_at(cursor) == phase) ++cursor;
    ranges.push_back(IndexRange{first, cursor});
  }
  if (cursor < steps.end) return fail("static template steps are not ordered by phase");
  return ranges;
}

}  // namespace

uint64_t step_phase(const kelm_compiler::LoweredTileStep& step) {
  return kelm_compiler::phase_of(step);
}

std::vector<uint64_t> step_phases(const kelm_compiler::LoweredTileProgram& program) {
  std::vector<uint64_t> phases;
  phases.reserve(program.steps.size());
  for (const kelm_compiler::LoweredTileStep& step : program.steps)
    phases.push_back(step_phase(step));
  return phases;
}

Result<IndexRange> phase_range_to_step_range(const kelm_compiler::LoweredTileProgram& program,
                                             IndexRange phases) {
  const auto phase_at = [&](uint64_t i) { return step_phase(program.steps[i]); };
  return step_range_of(program.steps.size(), phase_at, phases);
}

Result<IndexRange> phase_range_to_step_range(std::span<const uint64_t> step_phases,
                                             IndexRange phases) {
  const auto phase_at = [&](uint64_t i) { return step_phases[i]; };
  return step_range_of(step_phases.size(), phase_at, phases);
}

Result<std::vector<IndexRange>> phase_step_ranges(const kelm_compiler::LoweredTileProgram& program,
                                                  IndexRange steps, IndexRange phases) {
  const auto phase_at = [&](uint64_t i) { return step_phase(program.steps[i]); };
  return split_by_phase(program.steps.size(), phase_at, steps, phases);
}

Result<std::vector<IndexRange>> phase_step_ranges(std::span<const uint64_t> step_phases,
                                                  IndexRange steps, IndexRange phases) {
  const auto phase_at = [&](uint64_t i) { return step_phases[i]; };
  return split_by_phase(step_phases.size(), phase_at, steps, phases);
}

}  // namespace kelm_runtime::static_codegen
