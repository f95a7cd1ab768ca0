// The cycle profile of a run as a trace-event JSON file, the format that
// timeline viewers open (Perfetto's UI, speedscope, the browser's trace viewer).
//
//   std::ofstream file("trace.json", std::ios::binary);
//   kelm_runtime::Result<void> written = kelm_report::write_trace_json(report, file);
//   if (!written) std::cerr << written.error().message << "\n";
//
// The output is one JSON object:
//
//   {"traceEvents":[
//   {"ph":"M","name":"process_name","pid":1,"tid":0,"args":{"name":"kelm device"}},
//   {"ph":"M","name":"thread_name","pid":1,"tid":64,"args":{"name":"tile 64"}},
//   {"ph":"M","name":"thread_sort_index","pid":1,"tid":64,"args":{"sort_index":64}},
//   {"ph":"X","name":"add_u32","cat":"compute","pid":1,"tid":64,"ts":0.000,"dur":0.008,
//    "args":{"role":"elementwise",...,"phase":1,"epoch":0,"local_index":0,
//            "start_cycle":11,"end_cycle":23}},
//   ...],
//   "displayTimeUnit":"ns","otherData":{"clock_hz":1500000000,"origin_cycle":11}}
//
// - One process (pid 1) for the device and one thread per profiled tile: tid
//   is the physical tile, named "tile {physical}" and sorted by that number.
// - One complete event ("ph":"X") per cycle sample: named by the step's kernel,
//   or by its operation when it runs none; "cat" is "compute", "exchange",
//   "synchronization" or "idle"; "args" holds the step's metadata in its own
//   order, then "phase", "epoch", "local_index", "start_cycle" and "end_cycle"
//   (the counters as the device wrote them). A metadata name that repeats an
//   earlier name of the same event gets " #2", " #3", ... appended, because
//   JSON readers keep only one value per key.
// - With `TraceOptions::critical_path`, one more thread after the tiles':
//   named "critical path", its tid and sort index one past the largest
//   physical tile (0 without tiles), holding one complete event per piece of
//   the path after all the tiles' events. A sample's piece is named and
//   categorised like its sample; a gap or the lead-in is named "between
//   samples", in the category "between samples". "args" holds "tile",
//   "phase" and "epoch". The pieces meet end to start, so in a viewer the
//   path is one chain that jumps from tile to tile at the barriers.
//
// Time. The counters are the low 32 bits of the device clock and wrap.
//   - All tiles share one origin: the first counter of each tile is placed on
//     the 32-bit circle, and the origin is the first of them after the widest
//     empty stretch of the circle. A run that starts just before the counter
//     wraps thus stays in one piece; "otherData.origin_cycle" records it.
//   - Per tile, counters are read in device order (start, end, next start,
//     ...) and each is taken as the first value at or after the previous one
//     that matches it modulo 2^32. So a long run stays monotonic, and a sample
//     whose end counter is below its start counter is read as the counter
//     wrapping during the step: its duration is (end - start) mod 2^32 cycles
//     and the tile's later counters continue from its end.
//   - Every counter is converted to nanoseconds since the origin, rounded to
//     the nearest nanosecond (halves up), with exact integer arithmetic; "ts"
//     is the rounded start and "dur" the rounded end minus the rounded start,
//     both printed in microseconds with exactly three decimals. Steps that
//     share a boundary counter therefore meet exactly.
//
// Texts are escaped for JSON; bytes that are not valid UTF-8 become U+FFFD.
// The writer streams: it formats into a chunk-sized local buffer, so memory
// beyond the report stays small whatever its size.
#pragma once

#include <ostream>
#include <string>

#include "kelm/export.h"
#include "kelm/package/profile.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/device_profile_report.h"

namespace kelm_report {

struct CriticalPath;  // kelm/report/run_summary.h

// What the trace carries besides the events themselves.
struct TraceOptions {
  std::string process_name = "kelm device";  // the name of the device's process
  bool step_metadata = true;                 // the step's own metadata entries
  bool step_position = true;                 // "phase", "epoch" and "local_index"
  bool cycle_counters = true;  // "start_cycle" and "end_cycle", as written by the device
  // When set, one more track after the tiles shows this critical path (from
  // `summarize` of the same report; it must outlive the call). Without it
  // the trace is as before, byte for byte.
  const CriticalPath* critical_path = nullptr;

  bool operator==(const TraceOptions&) const = default;
};

// Writes `report` to `out` as described above. Fails with
// "profile clock_hz is 0, so cycles cannot be converted to time" before
// writing anything, and with "report output stream failed" when `out` fails
// (what reached it may then be incomplete).
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_trace_json(
    const kelm_package::ProfileReport& report, std::ostream& out, const TraceOptions& options = {});

// The same for a report decoded against a compact device profile: the same
// bytes as for `report.to_profile_report()`, without materialising it.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_trace_json(
    const kelm_runtime::DeviceProfileReport& report, std::ostream& out,
    const TraceOptions& options = {});

}  // namespace kelm_report
