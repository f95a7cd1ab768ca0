// Phase-to-step ranges against a scan of the program.
//
// For a program in phase order, `phase_range_to_step_range` must return
// exactly the block of steps whose phases lie in the range (and fail when
// there is none); for any program a success must name a non-empty block of
// such steps only. `phase_step_ranges` is compared with a walk over the
// phases, and a success must split the steps into one range per phase that
// together cover them in order.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "kelm/runtime/static_codegen/phase_ranges.h"
#include "program_model.h"

namespace {

namespace sc = kelm_runtime::static_codegen;
using kelm_runtime::IndexRange;

uint64_t draw_phase(FuzzedDataProvider& data, uint64_t base) {
  return data.ConsumeIntegralInRange<int>(0, 15) == 0
             ? data.ConsumeIntegral<uint64_t>()
             : base + data.ConsumeIntegralInRange<uint64_t>(0, 12);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  // Near 0 or near 2^64, so phase arithmetic meets its edge.
  const uint64_t base = data.ConsumeBool() ? 0 : UINT64_MAX - 20;
  const bool ordered = data.ConsumeIntegralInRange<int>(0, 3) != 0;
  kelm_compiler::LoweredTileProgram program;
  const size_t step_count = data.ConsumeIntegralInRange<size_t>(0, 24);
  uint64_t phase = base;
  for (size_t i = 0; i < step_count; ++i) {
    if (ordered) {
      const uint64_t step = data.ConsumeIntegralInRange<uint64_t>(0, 2);
      phase = phase > UINT64_MAX - step ? UINT64_MAX : phase + step;
    } else {
      phase = draw_phase(data, base);
    }
    program.steps.push_back(kelm_fuzz::step_of_phase(data, phase));
  }
  std::vector<uint64_t> phases_of;
  for (const auto& step : program.steps) phases_of.push_back(sc::step_phase(step));
  const bool sorted = std::is_sorted(phases_of.begin(), phases_of.end());

  IndexRange phases{draw_phase(data, base), 0};
  phases.end = data.ConsumeIntegralInRange<int>(0, 7) == 0
                   ? data.ConsumeIntegral<uint64_t>()
                   : phases.start + data.ConsumeIntegralInRange<uint64_t>(0, 8);

  const auto range = sc::phase_range_to_step_range(program, phases);
  const auto in_phases = [&](uint64_t p) { return p >= phases.start && p < phases.end; };
  if (phases.empty()) {
    FUZZ_CHECK(!range && range.error().message == "static template phase range is empty");
  } else if (range) {
    FUZZ_CHECK(range->start < range->end && range->end <= program.steps.size(), "bad block");
    for (uint64_t i = range->start; i < range->end; ++i) {
      FUZZ_CHECK(in_phases(phases_of[i]), "block holds a step of another phase");
    }
  } else {
    FUZZ_CHECK(range.error().message ==
                   "static template phase range does not map to contiguous tile steps",
               range.error().message);
  }
  if (sorted && !phases.empty()) {
    std::optional<uint64_t> first, last;
    for (uint64_t i = 0; i < phases_of.size(); ++i) {
      if (!in_phases(phases_of[i])) continue;
      if (!first) first = i;
      last = i + 1;
    }
    FUZZ_CHECK(range.has_value() == first.has_value(), "block found iff steps lie in the range");
    if (range) FUZZ_CHECK(range->start == *first && range->end == *last, "block differs from scan");
  }

  // Splitting a step range (that of the phases, or a drawn one) per phase.
  IndexRange steps = range ? *range : IndexRange{0, program.steps.size()};
  if (data.ConsumeBool()) {
    steps.start = data.ConsumeIntegralInRange<uint64_t>(0, program.steps.size() + 2);
    steps.end = data.ConsumeIntegralInRange<uint64_t>(0, program.steps.size() + 2);
  }
  const auto split = sc::phase_step_ranges(program, steps, phases);
  if (phases.size() > sc::MAX_TEMPLATE_PHASES) {
    FUZZ_CHECK(!split && split.error().message ==
                             fmt::format("static template phase range {}..{} spans more than {} "
                                         "phases",
                                         phases.start, phases.end, sc::MAX_TEMPLATE_PHASES));
    return 0;
  }
  if (!steps.empty() && steps.end > program.steps.size()) {
    FUZZ_CHECK(!split && split.error().message ==
                             fmt::format("static template step range {}..{} lies outside the {} "
                                         "tile steps",
                                         steps.start, steps.end, program.steps.size()));
    return 0;
  }
  // The walk, and whether it consumed every step.
  std::vector<IndexRange> expected;
  expected.reserve(phases.size());
  uint64_t cursor = steps.start;
  for (uint64_t p = phases.start; p < phases.end; ++p) {
    const uint64_t first = cursor;
    while (cursor < steps.end && phases_of[cursor] == p) ++cursor;
    expected.push_back({first, cursor});
  }
  if (cursor < steps.end) {
    FUZZ_CHECK(!split && split.error().message == "static template steps are not ordered by phase",
               split ? "split" : split.error().message);
    return 0;
  }
  FUZZ_CHECK(split.has_value(), split.error().message);
  FUZZ_CHECK(*split == expected, "split differs from the walk");
  FUZZ_CHECK(split->size() == phases.size());
  uint64_t next = steps.start;
  for (size_t i = 0; i < split->size(); ++i) {
    const IndexRange& part = (*split)[i];
    FUZZ_CHECK(part.start == next && part.end >= part.start, "split is not gapless");
    for (uint64_t s = part.start; s < part.end; ++s) {
      FUZZ_CHECK(phases_of[s] == phases.start + i, "a step split into another phase");
    }
    next = part.end;
  }
  if (range && steps == *range) {
    FUZZ_CHECK(next == steps.end, "the phases' own steps are not all split");
  }
  return 0;
}
