#include "kelm/runtime/static_codegen/phase_ranges.h"

#include <algorithm>
#include <span>

#include "fmt/format.h"

namespace kelm_runtime::static_codegen {
namespace {

// The index of the first step for which `below` is false, found by bisection.
// std::partition_point requires steps already partitioned by `below`, which a
// program out of phase order is not; bisecting by hand keeps the answer well
// defined (some index in 0..steps.size()) for any step list.
template <typename Below>
uint64_t partition_index(std::span<const kelm_compiler::LoweredTileStep> steps, Below below) {
  uint64_t low = 0;
  uint64_t high = steps.size();
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    if (below(steps[middle])) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

}  // namespace

uint64_t step_phase(const kelm_compiler::LoweredTileStep& step) {
  return kelm_compiler::phase_of(step);
}

Result<IndexRange> phase_range_to_step_range(const kelm_compiler::LoweredTileProgram& program,
                                             IndexRange phases) {
  if (phases.empty()) return fail("static template phase range is empty");
  const std::span<const kelm_compiler::LoweredTileStep> steps = program.steps;
  const uint64_t first = partition_index(
      steps, [&](const auto& step) { return step_phase(step) < phases.start; });
  const uint64_t last =
      partition_index(steps, [&](const auto& step) { return step_phase(step) < phases.end; });
  // For steps out of phase order the two partition points may cross or
  // enclose foreign steps; both cases end here.
  const auto inside = [&](const kelm_compiler::LoweredTileStep& step) {
    const uint64_t phase = step_phase(step);
    return phase >= phases.start && phase < phases.end;
  };
  const bool contiguous =
      first < last && std::ranges::all_of(steps.subspan(first, last - first), inside);
  if (!contiguous) return fail("static template phase range does not map to contiguous tile steps");
  return IndexRange{first, last};
}

Result<std::vector<IndexRange>> phase_step_ranges(const kelm_compiler::LoweredTileProgram& program,
                                                  IndexRange steps, IndexRange phases) {
  if (phases.size() > MAX_TEMPLATE_PHASES) {
    return fail(fmt::format("static template phase range {}..{} spans more than {} phases",
                            phases.start, phases.end, MAX_TEMPLATE_PHASES));
  }
  if (!steps.empty() && steps.end > program.steps.size()) {
    return fail(fmt::format("static template step range {}..{} lies outside the {} tile steps",
                            steps.start, steps.end, program.steps.size()));
  }
  std::vector<IndexRange> ranges;
  ranges.reserve(phases.size());
  // Invariant: every step before `cursor` belongs to a phase already walked.
  uint64_t cursor = steps.start;
  for (uint64_t phase = phases.start; phase < phases.end; ++phase) {
    const uint64_t first = cursor;
    while (cursor < steps.end && step_phase(program.steps[cursor]) == phase) ++cursor;
    ranges.push_back(IndexRange{first, cursor});
  }
  if (cursor < steps.end) return fail("static template steps are not ordered by phase");
  return ranges;
}

}  // namespace kelm_runtime::static_codegen
