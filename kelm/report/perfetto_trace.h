// The cycle profile of a run as a Perfetto protobuf trace: the format that
// Perfetto's UI (https://ui.perfetto.dev) and its trace processor read
// natively: 38% of the size of the trace-event JSON of the same profile (the
// 48-layer device workload) and much faster to open.
//
//   std::ofstream file("trace.pftrace", std::ios::binary);
//   kelm_runtime::Result<void> written = kelm_report::write_perfetto_trace(report, file);
//   if (!written) std::cerr << written.error().message << "\n";
//
// What a viewer shows is what `write_trace_json` writes for the same report
// and options: one slice per cycle sample with the same name, category,
// arguments and nanosecond start and end (kelm/report/trace_json.h describes
// them, the unwrapping of the 32-bit counters included), on one track per
// profiled tile named "tile {physical}", ordered by physical tile, under one
// track named after `TraceOptions::process_name`.
//
// The file is a `Trace` message: a stream of `TracePacket`s in field 1, all on
// one packet sequence (trusted_packet_sequence_id 1), written as they are
// built:
//
//   1. incremental state cleared; packet defaults: timestamps on clock 64;
//   2. the device track (uuid 1, children in explicit order), then one track
//      per distinct physical tile (uuid 2, 3, ... in physical order, parent 1,
//      sibling_order_rank 0, 1, ...);
//   3. per tile in report order, when it has samples: a clock snapshot that
//      sets clock 64 (sequence-scoped, incremental) and the builtin BOOTTIME
//      clock (6) both to 0, then per sample a TYPE_SLICE_BEGIN and a
//      TYPE_SLICE_END event on the tile's track. Each packet's timestamp is
//      the nanoseconds since the previous packet of the tile (the first since
//      the snapshot), so every time is the trace's nanoseconds since the
//      profile's origin;
//   4. with `TraceOptions::critical_path`: its track, named "critical
//      path", is described after the tiles' (the next uuid and rank), and
//      its slices follow the tiles', timed the same way from a snapshot of
//      their own: the JSON trace's slices of the path, with "tile", "phase"
//      and "epoch" as unsigned integers.
//
// Interning (InternedData, emitted in the packet that first refers to an
// entry): event names, the four categories and argument names always; an
// argument's string value from its second appearance on (its first is
// written inline), unless it is no longer than its id's varint (one or two
// bytes, say), which is as short inline. The arguments are debug
// annotations in the JSON trace's order: metadata values as strings,
// "phase", "epoch", "local_index", "start_cycle" and "end_cycle" as unsigned
// integers. Texts that are not valid UTF-8 carry U+FFFD in place of each byte
// that begins no valid sequence, as in the JSON trace.
//
// Size. Per sample (two packets) the 48-layer workload takes about 153 bytes,
// against 407 in JSON: about 100 for the arguments (12 debug annotations of
// 2 bytes of framing and 2 of name each, then the value), about 40 for the
// two packets' framing, timestamps, sequence, flags, type, track, category
// and name, and the interned entries.
#pragma once

#include <ostream>

#include "kelm/export.h"
#include "kelm/package/profile.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/device_profile_report.h"

namespace kelm_report {

// Writes `report` to `out` as described above. Fails before writing anything
// with "profile clock_hz is 0, so cycles cannot be converted to time", or
// with "profile time exceeds the trace's nanosecond range" when a sample ends
// more than 2^63 - 1 nanoseconds after the origin (the trace stores signed
// 64-bit nanoseconds); fails with "report output stream failed" when `out`
// fails (what reached it may then be incomplete). A report without samples
// gives a valid trace with its tracks and no events. The steps are first
// taken into a compact profile (kelm_runtime::device_profile_of_samples), so
// a report of more than 65536 tiles fails with "a Perfetto trace of a
// record report holds at most 65536 tiles". A critical path whose pieces
// are not in time order, or end past 2^63 - 1 nanoseconds, fails before
// writing with "a critical path in a Perfetto trace needs its pieces in time
// order within the trace's nanosecond range".
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_perfetto_trace(
    const kelm_package::ProfileReport& report, std::ostream& out, const TraceOptions& options = {});

// The same for a report decoded against a compact device profile, without
// materialising it: the same slices, names, times and arguments as for
// `report.to_profile_report()`. The bytes may differ where the profile keeps
// a value as a number (a number and an equal text, or two equal wide values,
// are interned apart): 0.2% larger on the device workload at 12 layers.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_perfetto_trace(
    const kelm_runtime::DeviceProfileReport& report, std::ostream& out,
    const TraceOptions& options = {});

}  // namespace kelm_report
