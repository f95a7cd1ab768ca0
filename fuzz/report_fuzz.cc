// The report writers under any profile report: wrapped and far-apart
// counters, tiles without samples or listed twice, clocks of 0, 1 Hz or
// 2^64 - 1 Hz, and texts full of quotes, backslashes, control bytes and
// invalid UTF-8.
//
// Each writer returns its documented error (writing nothing where it says
// so) or writes output a reader takes: the trace and the summary as strict
// JSON without repeated keys, the Perfetto trace as a protobuf that decodes
// to the JSON trace's slices, the chart as XML with one bar per phase and
// finite, non-negative geometry. The compact report of the same data gives
// the same bytes and summary, and a stream that fails part-way is reported.
// The tile heat map agrees with the summary phase by phase, and its PNG
// decodes (with libspng) to a row per device tile.
// The critical-path walk ends, its pieces follow one another within the run
// and never add up to more than it, its figures add up, both traces draw it
// with the same slices, and on a run whose barriers release their tiles
// together (drawn apart) it adds up to the run exactly.
#include <fmt/format.h>
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "json_check.h"
#include "kelm/package/profile.h"
#include "kelm/report/perfetto_trace.h"
#include "kelm/report/phase_chart.h"
#include "kelm/report/run_summary.h"
#include "kelm/report/testing/pftrace_reader.h"
#include "kelm/report/testing/test_xml.h"
#include "kelm/report/tile_heatmap.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/profiling/testing/compact_report.h"

namespace {

using kelm_fuzz::json::Value;
using kelm_package::ProfileReport;
__extension__ using uint128 = unsigned __int128;

constexpr std::string_view CLOCK_ZERO =
    "profile clock_hz is 0, so cycles cannot be converted to time";
constexpr std::string_view STREAM_FAILED = "report output stream failed";

// Texts are a few of these pieces: names the writers treat specially, JSON
// and XML markup, control bytes, and valid, truncated, overlong, surrogate
// and out-of-range UTF-8.
constexpr std::string_view PIECES[] = {
    "a",
    "b",
    "phase",
    "start_cycle",
    " #2",
    "\"",
    "\\",
    {"\0", 1},
    "\x01",
    "\n",
    "\x1f",
    "\x7f",
    "<",
    "&",
    "]]>",
    "\xC3\xA9",
    "\xC3",
    "\xA9",
    "\xE2\x82\xAC",
    "\xE2\x82",
    "\xED\xA0\x80",
    "\xF0\x9F\x98\x80",
    "\xF4\x90\x80\x80",
    "\xC0\xAF",
    "\xFF",
    "\xEF\xBF\xBE",
    "\xEF\xBF\xBF",
    "%s{}",
    // Numbers, addresses and transfers, exact or nearly: a record report's
    // values that the compact profile keeps as numbers.
    "0",
    "7",
    "0x",
    "18446744073709551615",
    "65536",
    "tensor=1,source_tile=",
    "tensor=3,destination_tile=65535,bytes=4294967295",
    ",bytes=",
};

std::string draw_text(FuzzedDataProvider& data) {
  std::string text;
  const size_t pieces = data.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < pieces; ++i) text += data.PickValueInArray(PIECES);
  return text;
}

uint32_t draw_counter(FuzzedDataProvider& data, uint32_t previous) {
  switch (data.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return data.ConsumeIntegral<uint32_t>();
    case 1:
      return UINT32_MAX - data.ConsumeIntegralInRange<uint32_t>(0, 16);
    case 2:
      return previous - data.ConsumeIntegralInRange<uint32_t>(0, 16);  // runs backwards
    default:
      return previous + data.ConsumeIntegralInRange<uint32_t>(0, 1000);  // wraps past 2^32 too
  }
}

ProfileReport draw_report(FuzzedDataProvider& data) {
  ProfileReport report;
  constexpr uint64_t CLOCKS[] = {0, 1, 3, 1'000'000'000, 1'330'000'000, UINT64_MAX};
  report.clock_hz =
      data.ConsumeBool() ? data.PickValueInArray(CLOCKS) : data.ConsumeIntegral<uint64_t>();
  constexpr uint32_t TILES[] = {0, 1, 3, 64, 900, UINT32_MAX};
  const size_t tiles = data.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t t = 0; t < tiles; ++t) {
    kelm_package::TileProfile& tile = report.tiles.emplace_back();
    tile.physical_tile =
        data.ConsumeBool() ? data.PickValueInArray(TILES) : data.ConsumeIntegral<uint32_t>();
    uint32_t counter = data.ConsumeBool()
                           ? data.ConsumeIntegral<uint32_t>()
                           : UINT32_MAX - data.ConsumeIntegralInRange<uint32_t>(0, 64);
    const size_t samples = data.ConsumeIntegralInRange<size_t>(0, 6);
    for (size_t s = 0; s < samples; ++s) {
      kelm_package::CycleSample& sample = tile.samples.emplace_back();
      kelm_package::ProfileStep& step = sample.step;
      step.local_index =
          data.ConsumeBool() ? static_cast<uint32_t>(s) : data.ConsumeIntegral<uint32_t>();
      step.phase = data.ConsumeIntegralInRange<int>(0, 7) == 0
                       ? data.ConsumeIntegral<uint32_t>()
                       : data.ConsumeIntegralInRange<uint32_t>(0, 3);
      step.epoch = data.ConsumeIntegralInRange<uint32_t>(0, 2);
      step.kind =
          static_cast<kelm_package::ProfileStepKind>(data.ConsumeIntegralInRange<int>(0, 3));
      step.operation = draw_text(data);
      if (data.ConsumeBool()) step.kernel = draw_text(data);
      const size_t entries = data.ConsumeIntegralInRange<size_t>(0, 3);
      for (size_t e = 0; e < entries; ++e)
        step.metadata.push_back({draw_text(data), draw_text(data)});
      sample.start_cycle = counter = draw_counter(data, counter);
      sample.end_cycle = counter = draw_counter(data, counter);
    }
  }
  return report;
}

// A stream buffer that takes `limit` bytes and refuses the rest.
class LimitedBuffer : public std::streambuf {
 public:
  explicit LimitedBuffer(size_t limit) : limit_(limit) {}
  const std::string& text() const { return text_; }

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    const size_t taken = std::min(static_cast<size_t>(count), limit_ - text_.size());
    text_.append(bytes, taken);
    return static_cast<std::streamsize>(taken);
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (text_.size() == limit_) return traits_type::eof();
    text_.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  size_t limit_;
  std::string text_;
};

// `text` as the writers promise to show it: U+FFFD in place of each byte
// that begins no valid UTF-8 sequence (written from the definition, not
// shared with the writers).
std::string repaired(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t lowest = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC0 && lead < 0xE0) {
      length = 2, lowest = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3, lowest = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF8) {
      length = 4, lowest = 0x10000;
    }
    bool valid = length != 0 && i + length <= text.size();
    uint32_t code_point = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (byte(i + k) & 0xC0) == 0x80;
      code_point = code_point << 6 | (byte(i + k) & 0x3Fu);
    }
    valid = valid && code_point >= lowest && code_point <= 0x10FFFF &&
            !(code_point >= 0xD800 && code_point <= 0xDFFF);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// "123.456" microseconds, exactly three decimals, as nanoseconds.
std::optional<uint128> nanoseconds(const Value& microseconds) {
  const std::string& text = microseconds.text;
  const size_t dot = text.find('.');
  if (microseconds.kind != Value::Kind::Number || dot == std::string::npos ||
      text.size() - dot != 4 || text[0] == '-') {
    return std::nullopt;
  }
  uint128 value = 0;
  for (const char c : text) {
    if (c != '.') value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

const Value& member(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  FUZZ_CHECK(value != nullptr, fmt::format("no \"{}\" in a JSON object", key));
  return *value;
}

// The time a JSON trace covers: the latest end of any slice, and the spans
// of the tiles' listings (first start to last end) added up.
struct TraceTimes {
  uint128 latest_end_ns = 0;
  uint128 summed_span_ns = 0;
  // Per (phase, epoch): the start and physical tile of each synchronization
  // sample, its arrivals at a barrier.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<std::pair<uint128, uint32_t>>> arrivals;
};

// A phase's barrier wait and critical tile, from the definitions: per
// (phase, epoch) the sum of (latest arrival - arrival), and the last arrival
// (lowest tile on a tie) at the barrier with the largest wait (lowest tile on
// a tie).
struct BarrierModel {
  uint128 wait_ns = 0;
  uint128 largest_wait_ns = 0;
  uint32_t critical_tile = 0;
};

std::map<uint32_t, BarrierModel> barrier_model(const TraceTimes& times) {
  std::map<uint32_t, BarrierModel> phases;
  for (const auto& [key, arrivals] : times.arrivals) {
    uint128 latest = 0;
    for (const auto& [start, tile] : arrivals) latest = std::max(latest, start);
    uint128 wait = 0;
    uint32_t last = UINT32_MAX;
    for (const auto& [start, tile] : arrivals) {
      wait += latest - start;
      if (start == latest) last = std::min(last, tile);
    }
    const bool first = !phases.contains(key.first);
    BarrierModel& phase = phases[key.first];
    phase.wait_ns += wait;
    if (first || wait > phase.largest_wait_ns ||
        (wait == phase.largest_wait_ns && last < phase.critical_tile)) {
      phase.largest_wait_ns = wait;
      phase.critical_tile = last;
    }
  }
  return phases;
}

// The JSON trace's events against the report: the process name and, per
// sample in report order, the name shown and the argument count.
TraceTimes check_json_trace(const Value& trace, const ProfileReport& report,
                            const kelm_report::TraceOptions& options) {
  TraceTimes times;
  const Value& events = member(trace, "traceEvents");
  FUZZ_CHECK(!events.items.empty(), "no process event");
  FUZZ_CHECK(member(member(events.items[0], "args"), "name").text == repaired(options.process_name),
             "process name");
  size_t at = 0;
  for (const kelm_package::TileProfile& tile : report.tiles) {
    uint128 first_start = 0;
    uint128 last_end = 0;
    for (const kelm_package::CycleSample& sample : tile.samples) {
      while (at < events.items.size() && member(events.items[at], "ph").text != "X") ++at;
      FUZZ_CHECK(at < events.items.size(), "fewer slices than samples");
      const Value& event = events.items[at++];
      const std::string& shown =
          sample.step.kernel.empty() ? sample.step.operation : sample.step.kernel;
      FUZZ_CHECK(member(event, "name").text == repaired(shown), "slice name");
      const std::optional<uint128> start = nanoseconds(member(event, "ts"));
      const std::optional<uint128> duration = nanoseconds(member(event, "dur"));
      FUZZ_CHECK(start && duration && *start >= last_end,
                 "times are not microseconds with three decimals after the tile's previous end");
      if (&sample == &tile.samples.front()) first_start = *start;
      if (sample.step.kind == kelm_package::ProfileStepKind::Synchronization) {
        times.arrivals[{sample.step.phase, sample.step.epoch}].emplace_back(*start,
                                                                            tile.physical_tile);
      }
      last_end = *start + *duration;
      times.latest_end_ns = std::max(times.latest_end_ns, last_end);
      FUZZ_CHECK(member(event, "args").items.size() ==
                     (options.step_metadata ? sample.step.metadata.size() : 0) +
                         (options.step_position ? 3 : 0) + (options.cycle_counters ? 2 : 0),
                 "argument count");
    }
    times.summed_span_ns += last_end - first_start;
  }
  return times;
}

// The decoded Perfetto trace against the JSON trace: the same slices on the
// same tracks, to the nanosecond.
void check_same_slices(const kelm_report::pftrace::Decoded& decoded, const Value& json) {
  const Value& events = member(json, "traceEvents");
  FUZZ_CHECK(!decoded.tracks.empty() &&
                 decoded.tracks[0].name == member(member(events.items[0], "args"), "name").text,
             "device track name");
  // Threads named in the trace (the critical path); tiles' are "tile {tid}".
  std::map<std::string, std::string> thread_names;
  for (const Value& event : events.items) {
    if (member(event, "ph").text == "M" && member(event, "name").text == "thread_name") {
      thread_names[member(event, "tid").text] = member(member(event, "args"), "name").text;
    }
  }
  size_t next = 0;
  for (const Value& event : events.items) {
    if (member(event, "ph").text != "X") continue;
    FUZZ_CHECK(next < decoded.slices.size(), "the JSON trace has more slices");
    const kelm_report::pftrace::Slice& slice = decoded.slices[next++];
    std::string track;
    for (const auto& candidate : decoded.tracks) {
      if (candidate.uuid == slice.track_uuid) track = candidate.name;
    }
    const auto named = thread_names.find(member(event, "tid").text);
    FUZZ_CHECK(named != thread_names.end() && track == named->second,
               fmt::format("track of slice {}", next));
    FUZZ_CHECK(slice.name == member(event, "name").text, fmt::format("name of slice {}", next));
    FUZZ_CHECK(slice.categories == std::vector<std::string>{member(event, "cat").text},
               fmt::format("category of slice {}", next));
    FUZZ_CHECK(slice.start_ns == *nanoseconds(member(event, "ts")) &&
                   slice.end_ns - slice.start_ns == *nanoseconds(member(event, "dur")),
               fmt::format("time of slice {}", next));
    const Value& args = member(event, "args");
    FUZZ_CHECK(args.items.size() == slice.arguments.size(),
               fmt::format("argument count of slice {}", next));
    for (size_t i = 0; i < args.items.size(); ++i) {
      const std::string& name = args.keys[i];
      const Value& value = args.items[i];
      const kelm_report::pftrace::Argument& argument = slice.arguments[i];
      const bool same =
          argument.name == name &&
          (value.kind == Value::Kind::String
               ? std::holds_alternative<std::string>(argument.value) &&
                     std::get<std::string>(argument.value) == value.text
               : std::holds_alternative<uint64_t>(argument.value) &&
                     std::to_string(std::get<uint64_t>(argument.value)) == value.text);
      FUZZ_CHECK(same, fmt::format("argument {} of slice {}", i, next));
    }
  }
  FUZZ_CHECK(next == decoded.slices.size(), "the protobuf trace has more slices");
}

void check_summary(const kelm_report::RunSummary& summary, const ProfileReport& report) {
  uint64_t samples = 0;
  for (const auto& tile : report.tiles) samples += tile.samples.size();
  FUZZ_CHECK(summary.samples == samples, "summary sample count");
  FUZZ_CHECK(summary.start_ns <= summary.end_ns &&
                 summary.duration_ns == summary.end_ns - summary.start_ns,
             "run times");
  for (size_t i = 0; i < summary.phases.size(); ++i) {
    const kelm_report::PhaseSummary& phase = summary.phases[i];
    FUZZ_CHECK(i == 0 || summary.phases[i - 1].phase < phase.phase, "phase order");
    FUZZ_CHECK(summary.start_ns <= phase.start_ns && phase.start_ns <= phase.end_ns &&
                   phase.end_ns <= summary.end_ns &&
                   phase.duration_ns == phase.end_ns - phase.start_ns,
               fmt::format("times of phase {}", phase.phase));
  }
  for (size_t i = 1; i < summary.tiles.size(); ++i) {
    FUZZ_CHECK(summary.tiles[i - 1].physical_tile < summary.tiles[i].physical_tile, "tile order");
  }
  for (const kelm_report::KernelSummary& kernel : summary.kernels) {
    FUZZ_CHECK(kernel.count > 0 && kernel.max_ns <= kernel.total_ns && kernel.share >= 0 &&
                   kernel.share <= 1,
               "kernel " + kernel.name);
  }
}

void check_chart(const std::string& svg, const kelm_report::RunSummary& summary) {
  const kelm_report::test_xml::ParsedXml parsed(svg);
  FUZZ_CHECK(parsed.ok(), parsed.error());
  FUZZ_CHECK(parsed.count("//svg:rect[@class='bar']") == summary.phases.size(),
             "one bar per phase");
  for (const char* coordinates : {"//@x", "//@y", "//@x1", "//@x2", "//@y1", "//@y2"}) {
    for (const std::string& value : parsed.values(coordinates)) {
      char* end = nullptr;
      const double number = std::strtod(value.c_str(), &end);
      FUZZ_CHECK(*end == '\0' && std::isfinite(number), fmt::format("coordinate \"{}\"", value));
    }
  }
  for (const char* extent : {"//@width", "//@height"}) {
    for (const std::string& value : parsed.values(extent)) {
      char* end = nullptr;
      const double number = std::strtod(value.c_str(), &end);
      FUZZ_CHECK(*end == '\0' && std::isfinite(number) && number >= 0,
                 fmt::format("extent \"{}\"", value));
    }
  }
}

// True when two listings with samples name the same physical tile.
bool shares_track_with_samples(const ProfileReport& report) {
  for (size_t i = 0; i < report.tiles.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      if (report.tiles[i].physical_tile == report.tiles[k].physical_tile &&
          !report.tiles[i].samples.empty() && !report.tiles[k].samples.empty()) {
        return true;
      }
    }
  }
  return false;
}

// The writers, by a number, over the records.
std::string write_with(int writer, const ProfileReport& report,
                       const kelm_report::TraceOptions& options,
                       const kelm_report::RunSummary* summary,
                       const kelm_report::SummaryTextOptions& text_options, std::ostream& out,
                       kelm_runtime::Result<void>& result) {
  switch (writer) {
    case 0:
      result = kelm_report::write_trace_json(report, out, options);
      return "trace json";
    case 1:
      result = kelm_report::write_perfetto_trace(report, out, options);
      return "perfetto";
    case 2:
      result = kelm_report::write_summary_text(*summary, out, text_options);
      return "summary text";
    case 3:
      result = kelm_report::write_summary_json(*summary, out);
      return "summary json";
    default:
      result = kelm_report::write_phase_chart_svg(*summary, out);
      return "phase chart";
  }
}

// One input: a report, its compact form and the writers' options.
struct Input {
  ProfileReport report;
  std::unique_ptr<kelm_runtime::profiling_test::CompactReport> compact;
  kelm_report::TraceOptions options;
  kelm_report::SummaryTextOptions text_options;
};

Input draw_input(FuzzedDataProvider& data) {
  Input in;
  in.report = draw_report(data);
  in.options = kelm_report::TraceOptions{.process_name = draw_text(data),
                                         .step_metadata = data.ConsumeBool(),
                                         .step_position = data.ConsumeBool(),
                                         .cycle_counters = data.ConsumeBool()};
  in.text_options = kelm_report::SummaryTextOptions{
      .top_rows = data.ConsumeBool() ? data.ConsumeIntegralInRange<size_t>(0, 3) : SIZE_MAX};
  in.compact = kelm_runtime::profiling_test::compact_report_of(in.report);
  return in;
}

// Writes the records with `write` to `out`, then the compact report of the
// same data, which must give the same result and the same bytes.
template <typename Write>
kelm_runtime::Result<void> write_both_reports(const Input& in, std::ostringstream& out,
                                              const char* difference, Write write) {
  const kelm_runtime::Result<void> written = write(in.report, out);
  std::ostringstream compact_out;
  FUZZ_CHECK(write(in.compact->report, compact_out) == written && compact_out.str() == out.str(),
             difference);
  return written;
}

// The JSON trace: clock 0 fails before writing, everything else opens and
// reads back as the report's slices. Returns the parsed trace, if written.
std::optional<Value> check_trace_json(const Input& in, TraceTimes& times) {
  std::ostringstream json_out;
  const kelm_runtime::Result<void> written = write_both_reports(
      in, json_out, "compact JSON trace differs", [&](const auto& report, std::ostream& out) {
        return kelm_report::write_trace_json(report, out, in.options);
      });
  if (in.report.clock_hz == 0) {
    FUZZ_CHECK(!written && written.error().message == CLOCK_ZERO && json_out.str().empty(),
               "JSON trace at clock 0");
    return std::nullopt;
  }
  FUZZ_CHECK(written.has_value(), written.error().message);
  kelm_fuzz::json::Parsed parsed = kelm_fuzz::json::parse(json_out.str());
  FUZZ_CHECK(parsed.error.empty(), "JSON trace: " + parsed.error);
  times = check_json_trace(parsed.value, in.report, in.options);
  return std::move(parsed.value);
}

// The summary: clock 0 and times beyond 64 bits fail with their messages;
// otherwise its figures agree with the report and the JSON trace.
kelm_runtime::Result<kelm_report::RunSummary> check_summarize(const Input& in,
                                                              const TraceTimes& times) {
  kelm_runtime::Result<kelm_report::RunSummary> summary = kelm_report::summarize(in.report);
  FUZZ_CHECK(kelm_report::summarize(in.compact->report) == summary, "compact summary differs");
  if (in.report.clock_hz == 0) {
    FUZZ_CHECK(!summary && summary.error().message == CLOCK_ZERO, "summary at clock 0");
    return summary;
  }
  constexpr uint128 SUMMARY_LIMIT = std::numeric_limits<uint64_t>::max();
  const std::map<uint32_t, BarrierModel> barriers = barrier_model(times);
  uint128 barrier_wait_ns = 0;
  for (const auto& [phase, model] : barriers) barrier_wait_ns += model.wait_ns;
  const bool summable = times.latest_end_ns <= SUMMARY_LIMIT &&
                        times.summed_span_ns <= SUMMARY_LIMIT && barrier_wait_ns <= SUMMARY_LIMIT;
  FUZZ_CHECK(summary.has_value() == summable &&
                 (summable ||
                  summary.error().message == "profile time exceeds the summary's nanosecond range"),
             summary ? "summary of an unsummable time" : summary.error().message);
  if (summary) {
    FUZZ_CHECK(summary->end_ns == times.latest_end_ns || summary->samples == 0, "summary end");
    FUZZ_CHECK(summary->barrier_wait_ns == barrier_wait_ns, "run barrier wait");
    for (const kelm_report::PhaseSummary& phase : summary->phases) {
      const auto model = barriers.find(phase.phase);
      if (model == barriers.end()) {
        FUZZ_CHECK(phase.barrier_wait_ns == 0, fmt::format("wait of phase {}", phase.phase));
        continue;
      }
      FUZZ_CHECK(phase.barrier_wait_ns == model->second.wait_ns &&
                     phase.critical_tile == model->second.critical_tile,
                 fmt::format("barrier wait or critical tile of phase {}", phase.phase));
    }
    check_summary(*summary, in.report);
  }
  return summary;
}

// The Perfetto trace: its error writes nothing; otherwise it decodes to the
// JSON trace's slices.
void check_perfetto_trace(const Input& in, const TraceTimes& times,
                          const std::optional<Value>& json_trace) {
  std::optional<std::string_view> expected_error;
  if (in.report.clock_hz == 0) {
    expected_error = CLOCK_ZERO;
  } else if (times.latest_end_ns > uint128{INT64_MAX}) {
    expected_error = "profile time exceeds the trace's nanosecond range";
  }
  std::ostringstream out;
  const kelm_runtime::Result<void> written = write_both_reports(
      in, out, "compact Perfetto trace differs", [&](const auto& report, std::ostream& stream) {
        return kelm_report::write_perfetto_trace(report, stream, in.options);
      });
  if (expected_error) {
    FUZZ_CHECK(!written && written.error().message == *expected_error && out.str().empty(),
               written ? "Perfetto trace written" : written.error().message);
    return;
  }
  FUZZ_CHECK(written.has_value(), written.error().message);
  const kelm_report::pftrace::Decoded decoded = kelm_report::pftrace::read(out.str());
  // A tile listed twice shares its track, so a later listing that ran
  // earlier puts events out of time order there: the one break allowed.
  const bool out_of_order = shares_track_with_samples(in.report) &&
                            decoded.error.find(" after one at ") != std::string::npos;
  FUZZ_CHECK(decoded.error.empty() || out_of_order, "Perfetto trace: " + decoded.error);
  if (decoded.error.empty()) check_same_slices(decoded, *json_trace);
}

// The summary's files: text, strict JSON, and a chart that parses.
void check_summary_files(const Input& in, const kelm_report::RunSummary& summary) {
  std::ostringstream text_out;
  const kelm_runtime::Result<void> text_written =
      kelm_report::write_summary_text(summary, text_out, in.text_options);
  FUZZ_CHECK(text_written.has_value() && !text_out.str().empty(), "summary text");
  std::ostringstream summary_json;
  FUZZ_CHECK(kelm_report::write_summary_json(summary, summary_json).has_value(), "summary JSON");
  const kelm_fuzz::json::Parsed parsed = kelm_fuzz::json::parse(summary_json.str());
  FUZZ_CHECK(parsed.error.empty(), "summary JSON: " + parsed.error);
  std::ostringstream chart;
  FUZZ_CHECK(kelm_report::write_phase_chart_svg(summary, chart).has_value(), "phase chart");
  check_chart(chart.str(), summary);
}

// The critical path's figures: pieces in time order, meeting end to start
// (a jump may leave time out, even at the run's end, where the last arrival's
// synchronization ends before the latest sample does) within the run; their time by phase, by
// category and by tile adds up to the total, which never passes the run.
// A tile listed twice adds up the compute of both listings, which may
// overlap: only then can its compute pass the run's duration.
void check_critical_path(const kelm_report::RunSummary& summary, bool repeated_tiles) {
  const kelm_report::CriticalPath& path = summary.critical_path;
  uint64_t total = 0;
  uint64_t previous_end = summary.start_ns;
  for (const kelm_report::CriticalPathPiece& piece : path.pieces) {
    FUZZ_CHECK(previous_end <= piece.start_ns && piece.start_ns <= piece.end_ns &&
                   piece.end_ns <= summary.end_ns,
               "critical path pieces out of order or outside the run");
    FUZZ_CHECK(piece.kind.has_value() || piece.name.empty(), "a gap with a name");
    previous_end = piece.end_ns;
    total += piece.end_ns - piece.start_ns;
  }
  FUZZ_CHECK(total == path.total_ns && total <= summary.duration_ns,
             fmt::format("critical path of {} ns in a run of {} ns", total, summary.duration_ns));
  FUZZ_CHECK(path.time.total_ns() + path.between_samples_ns == total, "path time by category");
  uint64_t by_phase = 0;
  uint64_t cost = 0;
  for (const kelm_report::PhaseSummary& phase : summary.phases) {
    by_phase += phase.critical_path_ns;
    cost += phase.imbalance_cost_ns;
    FUZZ_CHECK(phase.imbalance_cost_ns == 0 || phase.imbalance.has_value(),
               "imbalance cost of a phase without compute");
  }
  FUZZ_CHECK(by_phase == total, "path time by phase");
  FUZZ_CHECK(cost == summary.imbalance_cost_ns && cost <= path.time.compute_ns,
             "imbalance cost over phases");
  uint64_t by_tile = 0;
  for (const kelm_report::CriticalPathTile& tile : path.tiles) by_tile += tile.time_ns;
  FUZZ_CHECK(by_tile == total, "path time by tile");
  const kelm_report::Efficiency& e = summary.efficiency;
  FUZZ_CHECK(e.parallel == e.load_balance * e.communication && e.load_balance >= 0 &&
                 e.load_balance <= 1 && e.communication >= 0 &&
                 (e.communication <= 1 || repeated_tiles),
             "efficiency figures");
}

// Both traces with the critical path: the same slices, and the path's track
// holds the path's time.
void check_traces_with_path(const Input& in, const TraceTimes& times,
                            const kelm_report::RunSummary& summary) {
  kelm_report::TraceOptions options = in.options;
  options.critical_path = &summary.critical_path;
  std::ostringstream json_out;
  FUZZ_CHECK(kelm_report::write_trace_json(in.report, json_out, options).has_value(),
             "JSON trace with the critical path");
  const kelm_fuzz::json::Parsed json = kelm_fuzz::json::parse(json_out.str());
  FUZZ_CHECK(json.error.empty(), "JSON trace with the critical path: " + json.error);
  if (times.latest_end_ns > uint128{INT64_MAX}) return;
  std::ostringstream out;
  FUZZ_CHECK(kelm_report::write_perfetto_trace(in.report, out, options).has_value(),
             "Perfetto trace with the critical path");
  const kelm_report::pftrace::Decoded decoded = kelm_report::pftrace::read(out.str());
  if (!decoded.error.empty() && shares_track_with_samples(in.report)) return;
  FUZZ_CHECK(decoded.error.empty(), "Perfetto trace with the critical path: " + decoded.error);
  check_same_slices(decoded, json.value);
  uint64_t on_path = 0;
  for (const kelm_report::pftrace::Slice& slice : decoded.slices) {
    if (slice.track_uuid == decoded.tracks.back().uuid) on_path += slice.end_ns - slice.start_ns;
  }
  FUZZ_CHECK(
      decoded.tracks.back().name == "critical path" && on_path == summary.critical_path.total_ns,
      "the critical path's track");
}

// A run whose every barrier releases its tiles at once: phases that compute
// (each tile for its own time, with gaps), and phases of one or two epochs
// whose arriving tiles wait for the last and then exchange in lockstep.
ProfileReport draw_aligned_report(FuzzedDataProvider& data) {
  using kelm_package::ProfileStepKind;
  constexpr uint64_t CLOCKS[] = {1, 3, 1'000'000'000, 1'330'000'000};
  constexpr uint32_t ORIGIN = UINT32_MAX - 40;  // counters wrap early on
  ProfileReport report{.clock_hz = data.PickValueInArray(CLOCKS), .tiles = {}};
  const size_t tiles = data.ConsumeIntegralInRange<size_t>(1, 4);
  std::vector<uint64_t> now(tiles);  // cycles since ORIGIN
  for (size_t t = 0; t < tiles; ++t) {
    report.tiles.push_back(
        {.physical_tile = data.ConsumeIntegralInRange<uint32_t>(0, 5), .samples = {}});
    now[t] = data.ConsumeIntegralInRange<uint64_t>(0, 50);
  }
  const auto add = [&](size_t t, uint32_t phase, uint32_t epoch, ProfileStepKind kind,
                       uint64_t start, uint64_t end) {
    std::vector<kelm_package::CycleSample>& samples = report.tiles[t].samples;
    samples.push_back(
        {kelm_package::ProfileStep{.local_index = static_cast<uint32_t>(samples.size()),
                                   .phase = phase,
                                   .epoch = epoch,
                                   .operation = kind == ProfileStepKind::Compute ? "k" : "s",
                                   .kind = kind,
                                   .kernel = "",
                                   .metadata = {}},
         static_cast<uint32_t>(ORIGIN + start), static_cast<uint32_t>(ORIGIN + end)});
    now[t] = end;
  };
  const uint32_t phases = data.ConsumeIntegralInRange<uint32_t>(1, 6);
  for (uint32_t phase = 0; phase < phases; ++phase) {
    if (data.ConsumeBool()) {
      for (size_t t = 0; t < tiles; ++t) {
        const size_t samples = data.ConsumeIntegralInRange<size_t>(0, 2);
        for (size_t i = 0; i < samples; ++i) {
          const uint64_t start = now[t] + data.ConsumeIntegralInRange<uint64_t>(0, 3);
          add(t, phase, 0, data.ConsumeBool() ? ProfileStepKind::Compute : ProfileStepKind::Idle,
              start, start + data.ConsumeIntegralInRange<uint64_t>(0, 100));
        }
      }
      continue;
    }
    const uint32_t epochs = data.ConsumeIntegralInRange<uint32_t>(1, 2);
    for (uint32_t epoch = 0; epoch < epochs; ++epoch) {
      std::vector<std::optional<uint64_t>> arrivals(tiles);
      uint64_t release = 0;
      for (size_t t = 0; t < tiles; ++t) {
        if (data.ConsumeIntegralInRange<int>(0, 3) == 0) continue;  // not at this barrier
        arrivals[t] = now[t] + data.ConsumeIntegralInRange<uint64_t>(0, 3);
        release = std::max(release, *arrivals[t]);
      }
      release += data.ConsumeIntegralInRange<uint64_t>(0, 10);
      const uint64_t exchange = data.ConsumeIntegralInRange<uint64_t>(0, 20);
      for (size_t t = 0; t < tiles; ++t) {
        if (!arrivals[t]) continue;
        add(t, phase, epoch, ProfileStepKind::Synchronization, *arrivals[t], release);
        add(t, phase, epoch, ProfileStepKind::Exchange, release, release + exchange);
      }
    }
  }
  return report;
}

void check_aligned_run(FuzzedDataProvider& data) {
  const ProfileReport report = draw_aligned_report(data);
  const kelm_runtime::Result<kelm_report::RunSummary> summary = kelm_report::summarize(report);
  FUZZ_CHECK(summary.has_value(), "summary of an aligned run");
  check_critical_path(*summary, shares_track_with_samples(report));
  FUZZ_CHECK(summary->critical_path.total_ns == summary->duration_ns,
             fmt::format("critical path of {} ns in an aligned run of {} ns",
                         summary->critical_path.total_ns, summary->duration_ns));
}

// A stream that takes only part of one writer's output: the writer says so.
void check_failing_stream(FuzzedDataProvider& data, const Input& in,
                          const kelm_report::RunSummary& summary) {
  const int writer = data.ConsumeIntegralInRange<int>(0, 4);
  std::ostringstream whole;
  kelm_runtime::Result<void> result;
  write_with(writer, in.report, in.options, &summary, in.text_options, whole, result);
  if (!result) return;  // the Perfetto trace's range error
  LimitedBuffer buffer(data.ConsumeIntegralInRange<size_t>(0, whole.str().size()));
  std::ostream limited(&buffer);
  const std::string name =
      write_with(writer, in.report, in.options, &summary, in.text_options, limited, result);
  if (buffer.text().size() == whole.str().size()) {
    FUZZ_CHECK(result && buffer.text() == whole.str(), name + " into a stream that took it all");
  } else {
    FUZZ_CHECK(!result && result.error().message == STREAM_FAILED,
               name + " into a failing stream reported success");
  }
}

// The heat map: the errors it documents, in their order, or a matrix that
// agrees with the summary phase by phase, a PNG that libspng decodes to a row
// per device tile and an SVG that parses; the compact report gives the same
// matrix, and a stream that fails part-way is reported.
void check_heatmap(FuzzedDataProvider& data, const Input& in, const TraceTimes& times,
                   const kelm_runtime::Result<kelm_report::RunSummary>& summary) {
  const kelm_runtime::Result<kelm_report::TileHeatmap> heatmap =
      kelm_report::tile_heatmap(in.report);
  FUZZ_CHECK(kelm_report::tile_heatmap(in.compact->report) == heatmap, "compact heat map differs");
  std::optional<std::string> expected;
  uint64_t samples = 0;
  for (const kelm_package::TileProfile& tile : in.report.tiles) {
    samples += tile.samples.size();
    if (!expected && in.report.clock_hz != 0 &&
        tile.physical_tile >= kelm_report::TILE_HEATMAP_ROWS) {
      expected =
          fmt::format("physical tile {} is not one of the device's 1472 tiles", tile.physical_tile);
    }
  }
  if (in.report.clock_hz == 0) expected = std::string(CLOCK_ZERO);
  if (!expected && samples == 0) {
    expected = "profile has no samples, so the heat map has no phases to show";
  }
  if (expected) {
    FUZZ_CHECK(!heatmap && heatmap.error().message == *expected,
               heatmap ? "heat map of an undrawable report" : heatmap.error().message);
    return;
  }
  if (!heatmap) {
    // A cell's sum stays below the summary's total, so only a report the
    // summary cannot take either may be out of range.
    FUZZ_CHECK(heatmap.error().message == "profile time exceeds the heat map's nanosecond range" &&
                   (times.latest_end_ns > std::numeric_limits<uint64_t>::max() || !summary),
               heatmap.error().message);
    return;
  }
  const kelm_report::TileHeatmap& map = *heatmap;
  const size_t columns = map.phases.size();
  FUZZ_CHECK(
      map.samples == samples && map.compute_ns.size() == columns * kelm_report::TILE_HEATMAP_ROWS &&
          map.median_ns.size() == columns && map.profiled.size() == kelm_report::TILE_HEATMAP_ROWS,
      "heat map shape");
  for (size_t column = 0; column < columns; ++column) {
    FUZZ_CHECK(column == 0 || map.phases[column - 1] < map.phases[column], "heat map phase order");
    std::vector<uint64_t> cells;
    uint128 total = 0;
    for (uint32_t tile = 0; tile < kelm_report::TILE_HEATMAP_ROWS; ++tile) {
      if (const std::optional<uint64_t>& cell = map.cell(tile, column)) {
        FUZZ_CHECK(map.profiled[tile], fmt::format("a cell of unprofiled tile {}", tile));
        cells.push_back(*cell);
        total += *cell;
      }
    }
    std::sort(cells.begin(), cells.end());
    FUZZ_CHECK(cells.empty() ? !map.median_ns[column]
                             : map.median_ns[column] == cells[(cells.size() - 1) / 2],
               fmt::format("median of phase {}", map.phases[column]));
    if (!summary) continue;
    FUZZ_CHECK(
        columns == summary->phases.size() && summary->phases[column].phase == map.phases[column],
        "heat map phases against the summary's");
    const kelm_report::PhaseSummary& phase = summary->phases[column];
    FUZZ_CHECK(total == phase.time.compute_ns &&
                   cells.size() == (phase.imbalance ? phase.imbalance->computing_tiles : 0) &&
                   (cells.empty() || cells.back() == phase.imbalance->slowest_compute_ns),
               fmt::format("compute of phase {} against the summary", phase.phase));
  }

  std::ostringstream png;
  FUZZ_CHECK(kelm_report::write_tile_heatmap(map, png).has_value(), "heat map PNG");
  {
    const std::string bytes = png.str();
    spng_ctx* context = spng_ctx_new(0);
    spng_ihdr header{};
    size_t size = 0;
    const bool decoded = spng_set_png_buffer(context, bytes.data(), bytes.size()) == 0 &&
                         spng_get_ihdr(context, &header) == 0 &&
                         spng_decoded_image_size(context, SPNG_FMT_RGB8, &size) == 0;
    std::vector<uint8_t> pixels(decoded ? size : 0);
    const bool read =
        decoded && spng_decode_image(context, pixels.data(), size, SPNG_FMT_RGB8, 0) == 0;
    spng_ctx_free(context);
    FUZZ_CHECK(read && header.height == kelm_report::TILE_HEATMAP_ROWS &&
                   header.width == columns * kelm_report::tile_heatmap_column_width(columns),
               "heat map PNG does not decode to a row per tile and its columns");
  }
  std::ostringstream svg;
  FUZZ_CHECK(kelm_report::write_tile_heatmap_svg(map, svg).has_value(), "heat map SVG");
  const kelm_report::test_xml::ParsedXml parsed(svg.str());
  FUZZ_CHECK(parsed.ok(), "heat map SVG: " + parsed.error());
  FUZZ_CHECK(parsed.count("//svg:rect[svg:title]") == columns, "a tooltip per heat map column");
  std::ostringstream png_file;
  std::ostringstream svg_file;
  FUZZ_CHECK(kelm_report::write_tile_heatmap_files(map, png_file, svg_file).has_value() &&
                 png_file.str() == png.str() && svg_file.str() == svg.str(),
             "both heat map files at once differ from each alone");

  const bool as_svg = data.ConsumeBool();
  const std::string whole = as_svg ? svg.str() : png.str();
  LimitedBuffer buffer(data.ConsumeIntegralInRange<size_t>(0, whole.size() - 1));
  std::ostream limited(&buffer);
  const kelm_runtime::Result<void> result = as_svg
                                                ? kelm_report::write_tile_heatmap_svg(map, limited)
                                                : kelm_report::write_tile_heatmap(map, limited);
  FUZZ_CHECK(!result && result.error().message == STREAM_FAILED,
             "heat map into a failing stream reported success");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  const Input in = draw_input(data);
  TraceTimes times;
  const std::optional<Value> json_trace = check_trace_json(in, times);
  const kelm_runtime::Result<kelm_report::RunSummary> summary = check_summarize(in, times);
  check_perfetto_trace(in, times, json_trace);
  check_heatmap(data, in, times, summary);
  if (summary) {
    check_critical_path(*summary, shares_track_with_samples(in.report));
    check_traces_with_path(in, times, *summary);
    check_summary_files(in, *summary);
    check_failing_stream(data, in, *summary);
  }
  check_aligned_run(data);
  return 0;
}
