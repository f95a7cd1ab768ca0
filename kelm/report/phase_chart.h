// The phases of a run as a picture: a self-contained SVG 1.1 file that any
// browser shows.
//
//   kelm_runtime::Result<kelm_report::RunSummary> summary = kelm_report::summarize(report);
//   std::ofstream file("phases.svg", std::ios::binary);
//   kelm_runtime::Result<void> written = kelm_report::write_phase_chart_svg(*summary, file);
//
//   phases of the run: 101 phases in 304.512 us
//      [##|=======|  ]   [###|=====]  [#|===========] 7    lane 1
//            [#|====]                                      lane 2 (overlaps lane 1)
//   |---------|---------|---------|---------|--------->   time (us)
//     ----               -----                          the critical path's strips
//   legend: compute  exchange  synchronization  idle  critical path
//
// One bar per phase on a time axis from the run's start to its end, from the
// phase's start to its end (at least one pixel wide), split left to right
// into compute, exchange, synchronization and idle in proportion to the
// phase's time in each, summed over tiles. Phases that follow one another
// share a lane, phases that overlap a little alternate between two lanes,
// and phases of tiles that drift apart make a staircase down the picture.
// Lanes are 36 pixels apart, closer when there are many (at least 4).
// Under the bar of a phase on the critical path, a thin dark strip starts
// where the path enters the phase and is as long as the path's time in it.
// Hovering a bar shows its phase number, start, end, duration, critical tile,
// tile and sample counts, category shares, for compute phases the
// imbalance, and the phase's critical-path time, share and path tile and its
// imbalance cost. The ten longest phases carry their number beside the bar (each
// where it covers no longer phase's number) and are listed under the legend
// with their durations.
#pragma once

#include <ostream>

#include "kelm/export.h"
#include "kelm/report/run_summary.h"
#include "kelm/runtime/error.h"

namespace kelm_report {

// The number of phases whose bars are labelled with their number.
inline constexpr size_t PHASE_CHART_LABELS = 10;

// Writes the chart of `summary`; a summary without phases gives a picture
// that says so. Fails with "report output stream failed" when `out` fails.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_phase_chart_svg(
    const RunSummary& summary, std::ostream& out);

}  // namespace kelm_report
