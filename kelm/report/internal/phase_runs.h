// Internal to the report component: one tile entry's samples in device
// order, split into runs of one phase. A tile entry goes through the
// phases in its own order and may come back to a phase it left; each
// unbroken stretch of samples of one phase is a run.
//
//   for_each_run_sample(source, tile, origin,
//                       [&](const auto& step, uint64_t start, uint64_t end, bool starts_run) {
//                         if (starts_run) open_run(step.phase());
//                         add_to_run(step, clock.nanoseconds(end) - clock.nanoseconds(start));
//                         return true;
//                       });
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelm/report/internal/trace_time.h"

namespace kelm_report::internal {

// Calls `visit(step, start_cycle, end_cycle, starts_run)` for every sample of
// tile entry `tile` of `source` (report_source.h), in device order, with its
// counters unwrapped from `origin` (trace_time.h). `starts_run` is true for
// the entry's first sample and for each sample whose phase differs from the
// one before it. `visit` returns false to stop the walk, and then so does
// this; true when every sample was visited.
template <class Source, class Visit>
bool for_each_run_sample(const Source& source, size_t tile, uint32_t origin, Visit&& visit) {
  CounterReader counters(origin);
  const size_t count = source.sample_count(tile);
  uint32_t phase = 0;
  for (size_t sample = 0; sample < count; ++sample) {
    // Every counter is read, in device order, to follow the wraps.
    const uint64_t start = counters.read(source.start_cycle(tile, sample));
    const uint64_t end = counters.read(source.end_cycle(tile, sample));
    const auto step = source.step(tile, sample);
    const bool starts_run = sample == 0 || step.phase() != phase;
    phase = step.phase();
    if (!visit(step, start, end, starts_run)) return false;
  }
  return true;
}

}  // namespace kelm_report::internal
