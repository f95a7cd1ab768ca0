/*
 * Turns a cycle-profile report into trace-event JSON, streamed through a TextSink. write_trace
 * first checks the clock, then fixes the shared counter origin and the reserved argument names
 * before any byte is written. append_tracks then writes the process and per-tile thread metadata.
 * The tile loop converts each sample's counters to nanoseconds and hands them to append_sample.
 * The critical-path slices and the closing trailer follow last, and sink.finish reports whether
 * the stream held up.
 */
#include "kelm/report/trace_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "fmt/format.h"
#include "kelm/report/internal/critical_path_track.h"
#include "kelm/report/internal/report_source.h"
#include "kelm/report/internal/text_output.h"
#include "kelm/report/internal/trace_arguments.h"
#include "kelm/report/internal/trace_time.h"

namespace kelm_report {
namespace {

using internal::append_json_escaped;
using internal::Clock;
using internal::CounterReader;
using internal::TextSink;
using internal::uint128;

// Every event, metadata and slice alike, is placed in this one process.
constexpr int PID = 1;

// Nanoseconds as microseconds with exactly three decimals.
void append_microseconds(TextSink& out, uint128 nanoseconds) {
  // The last three decimal digits are filled right to left: 1234567 ns gives rest 567, so the
  // fraction is ".567" after "1234", and 5 ns gives "0.005".
  char fraction[4] = {'.', '0', '0', '0'};
  unsigned rest = static_cast<unsigned>(nanoseconds % 1000);
  for (int i = 3; i > 0; --i, rest /= 10) fraction[i] = static_cast<char>('0' + rest % 10);
  const uint128 whole = nanoseconds / 1000;
  // Values that fit 64 bits take the sink's direct decimal path; only larger ones go through the
  // formatter.
  if (whole <= std::numeric_limits<uint64_t>::max()) {
    out.append_decimal(static_cast<uint64_t>(whole));
  } else {
    out.format("{}", whole);
  }
  out.append(std::string_view(fraction, 4));
}

// `first` is shared by every part of one "args" object, so whichever entry comes first omits the
// comma, whatever section it belongs to.
void append_entry(TextSink& out, bool& first, std::string_view name, std::string_view value) {
  out.append(first ? std::string_view("\"") : std::string_view(",\""));
  first = false;
  append_json_escaped(out, name);
  out.append("\":\"");
  append_json_escaped(out, value);
  out.push_back('"');
}

using Names = absl::InlinedVector<std::string_view, 32>;

// The step's metadata as "args" entries. Names stay valid while the report
// lives; values only during the call that hands them over.
template <typename Step>
void append_metadata(TextSink& out, bool& first, const Step& step,
                     std::span<const std::string_view> reserved) {
  // Names are compared as readers see them: different bytes that are not
  // UTF-8 all read as U+FFFD, so such names can repeat one another.
  Names names;
  // First pass: collect the names and note whether any needed repair, which shows when valid_utf8
  // returns a view into other storage than the name itself.
  bool repaired = false;
  std::string scratch;
  step.for_each_metadata([&](std::string_view name, std::string_view) {
    names.push_back(name);
    repaired = repaired || internal::valid_utf8(name, scratch).data() != name.data();
  });
  std::vector<std::string> valid_names;  // only when some name needs repair (rare)
  if (repaired) {
    valid_names.reserve(names.size());  // so the views into it stay put
    for (std::string_view& name : names) {
      // Each repaired name is copied out, because `scratch` is reused on the next call and would
      // overwrite the previous result.
      name = valid_names.emplace_back(internal::valid_utf8(name, scratch));
    }
  }
  // Common case: no repeats among the names or with the reserved ones, so the step's own names are
  // written as they come.
  if (!internal::has_repeated_name(names, reserved)) {
    step.for_each_metadata([&](std::string_view name, std::string_view value) {
      append_entry(out, first, name, value);
    });
    return;
  }
  // The second and third passes assume for_each_metadata yields the same entries in the same order
  // each time, since `k` pairs the numbered names with the values by position.
  std::vector<std::string> numbered(names.begin(), names.end());  // rare
  internal::numbered_names(numbered, reserved);
  size_t k = 0;
  step.for_each_metadata([&](std::string_view, std::string_view value) {
    append_entry(out, first, numbered[k++], value);
  });
}

// `args` is inserted as raw JSON text, unescaped; callers build it themselves. The doubled braces
// in the format string print single braces.
void append_metadata_event(TextSink& out, std::string_view name, uint32_t tid,
                           std::string_view args) {
  out.format(",\n{{\"ph\":\"M\",\"name\":\"{}\",\"pid\":{},\"tid\":{},\"args\":{{{}}}}}", name, PID,
             tid, args);
}

// The critical path's thread: after the tiles', and numbered past them so
// that no tile has its tid.
uint64_t critical_path_tid(const std::vector<uint32_t>& tracks) {
  // With tracks ending at 64, the path gets tid 65; this relies on the last track being the
  // largest.
  return tracks.empty() ? 0 : uint64_t{tracks.back()} + 1;
}

// The device's process and one named, sorted track per profiled tile, even
// one without samples; a tile listed twice shares its track. Returns the
// critical path's tid.
template <typename Source>
uint64_t append_tracks(TextSink& sink, const Source& source, const TraceOptions& options) {
  // The process event is the only one written without a leading ",\n"; every later event starts
  // with one.
  sink.format(
      "{{\"traceEvents\":[\n{{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":{},\"tid\":0,"
      "\"args\":{{\"name\":",
      PID);
  internal::append_json_string(sink, options.process_name);
  // A plain append, not a format call, so "}}" is written literally and closes both "args" and the
  // event.
  sink.append("}}");
  const std::vector<uint32_t> tracks = internal::physical_tiles_in_order(source);
  for (uint32_t tid : tracks) {
    append_metadata_event(sink, "thread_name", tid, fmt::format("\"name\":\"tile {}\"", tid));
    append_metadata_event(sink, "thread_sort_index", tid, fmt::format("\"sort_index\":{}", tid));
  }
  // Computed even without a critical path; the caller then ignores it.
  const uint64_t path_tid = critical_path_tid(tracks);
  if (options.critical_path != nullptr) {
    sink.format(
        ",\n{{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":{},\"tid\":{},\"args\":{{\"name\":\"{}"
        "\"}}}}",
        PID, path_tid, internal::CRITICAL_PATH_TRACK);
    sink.format(
        ",\n{{\"ph\":\"M\",\"name\":\"thread_sort_index\",\"pid\":{},\"tid\":{},\"args\":{{"
        "\"sort_index\":{}}}}}",
        PID, path_tid, path_tid);
  }
  return path_tid;
}

// The critical path's track: one slice per piece (critical_path_track.h).
void append_critical_path(TextSink& sink, const CriticalPath& path, uint64_t tid) {
  // Built once for the whole path rather than once per piece.
  const std::string pid_and_tid = fmt::format(",\"pid\":{},\"tid\":{}", PID, tid);
  for (const CriticalPathPiece& piece : path.pieces) {
    sink.append(",\n{\"ph\":\"X\",\"name\":\"");
    append_json_escaped(sink, internal::piece_name(piece));
    sink.append("\",\"cat\":\"");
    // Unlike the name, the category is appended without escaping.
    sink.append(internal::piece_category(piece));
    sink.push_back('"');
    sink.append(pid_and_tid);
    sink.append(",\"ts\":");
    append_microseconds(sink, piece.start_ns);
    sink.append(",\"dur\":");
    append_microseconds(sink, piece.end_ns - piece.start_ns);
    const auto& names = internal::CRITICAL_PATH_ARGUMENTS;
    // The format string's "}}}}" yields two braces, closing "args" and the event.
    sink.format(",\"args\":{{\"{}\":{},\"{}\":{},\"{}\":{}}}}}", names[0], piece.tile, names[1],
                piece.phase, names[2], piece.epoch);
  }
}

// One complete event. The per-sample path appends pieces directly: no format
// strings to parse.
template <typename Step>
void append_sample(TextSink& sink, const Step& step, std::string_view pid_and_tid, uint128 start,
                   uint128 end, uint32_t start_cycle, uint32_t end_cycle,
                   const TraceOptions& options, std::span<const std::string_view> reserved) {
  sink.append(",\n{\"ph\":\"X\",\"name\":\"");
  // An empty kernel falls back to the operation name.
  append_json_escaped(sink, step.kernel().empty() ? step.operation() : step.kernel());
  sink.append("\",\"cat\":\"");
  sink.append(internal::category_name(step.kind()));
  sink.push_back('"');
  sink.append(pid_and_tid);
  sink.append(",\"ts\":");
  append_microseconds(sink, start);
  sink.append(",\"dur\":");
  append_microseconds(sink, end - start);
  sink.append(",\"args\":{");
  // Each optional section sets `first` when it writes, so with all three options off the result is
  // an empty "args":{}.
  bool first = true;
  if (options.step_metadata) append_metadata(sink, first, step, reserved);
  if (options.step_position) {
    sink.append(first ? std::string_view("\"phase\":") : std::string_view(",\"phase\":"));
    sink.append_decimal(step.phase());
    sink.append(",\"epoch\":");
    sink.append_decimal(step.epoch());
    sink.append(",\"local_index\":");
    sink.append_decimal(step.local_index());
    first = false;
  }
  if (options.cycle_counters) {
    sink.append(first ? std::string_view("\"start_cycle\":")
                      : std::string_view(",\"start_cycle\":"));
    sink.append_decimal(start_cycle);
    sink.append(",\"end_cycle\":");
    sink.append_decimal(end_cycle);
  }
  sink.append("}}");
}

template <typename Source>
kelm_runtime::Result<void> write_trace(const Source& source, std::ostream& out,
                                       const TraceOptions& options) {
  // A failing clock returns before the sink is created, so nothing reaches `out`.
  const kelm_runtime::Result<Clock> checked_clock = internal::report_clock(source.clock_hz());
  if (!checked_clock) return std::unexpected(checked_clock.error());
  const Clock& clock = *checked_clock;
  // Computed from the whole source up front, so every tile measures from the same origin.
  const uint32_t origin = internal::counter_origin(source);
  const internal::ReservedNames reserved = internal::reserved_names(options);

  TextSink sink(out);
  const uint64_t path_tid = append_tracks(sink, source, options);
  for (size_t tile = 0; tile < source.tile_count(); ++tile) {
    // A fresh reader per tile: its unwrapping state carries only within one tile. Its reads must
    // follow device order, start then end for each sample in turn.
    CounterReader counters(origin);
    // The tid is the physical tile number, not the loop index, so it matches the metadata written
    // by append_tracks.
    const std::string pid_and_tid =
        fmt::format(",\"pid\":{},\"tid\":{}", PID, source.physical_tile(tile));
    for (size_t sample = 0; sample < source.sample_count(tile); ++sample) {
      const uint32_t start_cycle = source.start_cycle(tile, sample);
      const uint32_t end_cycle = source.end_cycle(tile, sample);
      const uint128 start = clock.nanoseconds(counters.read(start_cycle));
      const uint128 end = clock.nanoseconds(counters.read(end_cycle));
      append_sample(sink, source.step(tile, sample), pid_and_tid, start, end, start_cycle,
                    end_cycle, options, reserved);
    }
  }
  // Written after all tile events, using the tid that append_tracks already named.
  if (options.critical_path != nullptr)
    append_critical_path(sink, *options.critical_path, path_tid);
  // Closes the event array and the top-level object, recording the clock and origin so that "ts"
  // can be mapped back to counters.
  sink.format(
      "\n],\n\"displayTimeUnit\":\"ns\",\"otherData\":{{\"clock_hz\":{},\"origin_cycle\":{}}}}}\n",
      source.clock_hz(), origin);
  // A stream failure surfaces only here, after whatever partial output already went out.
  return sink.finish();
}

}  // namespace

// Both overloads feed the same template through source_of, so equal data yields the same bytes.
kelm_runtime::Result<void> write_trace_json(const kelm_package::ProfileReport& report,
                                            std::ostream& out, const TraceOptions& options) {
  return write_trace(internal::source_of(report), out, options);
}

kelm_runtime::Result<void> write_trace_json(const kelm_runtime::DeviceProfileReport& report,
                                            std::ostream& out, const TraceOptions& options) {
  return write_trace(internal::source_of(report), out, options);
}

}  // namespace kelm_report
