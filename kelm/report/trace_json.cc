#include "kelm/report/trace_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "fmt/format.h"
#include "kelm/report/internal/report_source.h"
#include "kelm/report/internal/trace_time.h"
#include "kelm/report/internal/text_output.h"

namespace kelm_report {
namespace {

using internal::append_json_escaped;
using internal::TextSink;
using kelm_package::CycleSample;
using kelm_package::ProfileMetadata;
using kelm_package::ProfileReport;
using kelm_package::ProfileStepKind;
using kelm_package::TileProfile;
using internal::Clock;
using internal::CounterReader;
using internal::uint128;

constexpr int PID = 1;

// Nanoseconds as microseconds with exactly three decimals.
void append_microseconds(TextSink& out, uint128 nanoseconds) {
  char fraction[4] = {'.', '0', '0', '0'};
  unsigned rest = static_cast<unsigned>(nanoseconds % 1000);
  for (int i = 3; i > 0; --i, rest /= 10) fraction[i] = static_cast<char>('0' + rest % 10);
  const uint128 whole = nanoseconds / 1000;
  if (whole <= std::numeric_limits<uint64_t>::max()) {
    out.append_decimal(static_cast<uint64_t>(whole));
  } else {
    out.format("{}", whole);
  }
  out.append(std::string_view(fraction, 4));
}

// The names of the "args" object that the writer itself adds after the
// metadata, as far as the options keep them.
using ReservedNames = absl::InlinedVector<std::string_view, 5>;

ReservedNames reserved_names(const TraceOptions& options) {
  ReservedNames names;
  if (options.step_position) names.insert(names.end(), {"phase", "epoch", "local_index"});
  if (options.cycle_counters) names.insert(names.end(), {"start_cycle", "end_cycle"});
  return names;
}

void append_quoted(TextSink& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

void append_entry(TextSink& out, bool& first, std::string_view name, std::string_view value) {
  out.append(first ? std::string_view("\"") : std::string_view(",\""));
  first = false;
  append_json_escaped(out, name);
  out.append("\":\"");
  append_json_escaped(out, value);
  out.push_back('"');
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// True when some metadata name repeats an earlier one or a reserved name.
// A cheap key (length and outer bytes) screens the pairs before comparing text.
bool has_repeated_name(const std::vector<ProfileMetadata>& metadata,
                       std::span<const std::string_view> reserved) {
  absl::InlinedVector<uint64_t, 32> keys;
  keys.reserve(metadata.size());
  for (const ProfileMetadata& entry : metadata) {
    const std::string_view name = entry.name;
    const uint64_t key =
        name.empty() ? 0
                     : name.size() << 16 | uint64_t{static_cast<unsigned char>(name.front())} << 8 |
                           static_cast<unsigned char>(name.back());
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] == key && metadata[k].name == name) return true;
    }
    keys.push_back(key);
    if (!reserved.empty() && contains(reserved, name)) return true;
  }
  return false;
}

void append_metadata(TextSink& out, bool& first, const std::vector<ProfileMetadata>& metadata,
                     std::span<const std::string_view> reserved) {
  if (!has_repeated_name(metadata, reserved)) {
    for (const ProfileMetadata& entry : metadata) append_entry(out, first, entry.name, entry.value);
    return;
  }
  // Rare: give every repeat the first free "{name} #{n}", n = 2, 3, ...
  std::vector<std::string> names;
  names.reserve(metadata.size());
  const auto taken = [&](std::string_view name) {
    return contains(reserved, name) || std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const ProfileMetadata& entry : metadata) {
    std::string name = entry.name;
    for (uint64_t n = 2; taken(name); ++n) name = fmt::format("{} #{}", entry.name, n);
    names.push_back(std::move(name));
    append_entry(out, first, names.back(), entry.value);
  }
}

void append_metadata_event(TextSink& out, std::string_view name, uint32_t tid,
                           std::string_view args) {
  out.format(",\n{{\"ph\":\"M\",\"name\":\"{}\",\"pid\":{},\"tid\":{},\"args\":{{{}}}}}", name, PID,
             tid, args);
}

}  // namespace

kelm_runtime::Result<void> write_trace_json(const ProfileReport& report, std::ostream& out,
                                            const TraceOptions& options) {
  if (report.clock_hz == 0) {
    return kelm_runtime::fail("profile clock_hz is 0, so cycles cannot be converted to time");
  }
  const Clock clock(report.clock_hz);
  const uint32_t origin = internal::counter_origin(internal::source_of(report));
  const ReservedNames reserved = reserved_names(options);

  TextSink sink(out);
  sink.format(
      "{{\"traceEvents\":[\n{{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":{},\"tid\":0,"
      "\"args\":{{\"name\":",
      PID);
  append_quoted(sink, options.process_name);
  sink.append("}}");

  // One named, sorted track per profiled tile, even one without samples; a
  // tile listed twice shares its track.
  std::vector<uint32_t> tracks;
  tracks.reserve(report.tiles.size());
  for (const TileProfile& tile : report.tiles) tracks.push_back(tile.physical_tile);
  std::sort(tracks.begin(), tracks.end());
  tracks.erase(std::unique(tracks.begin(), tracks.end()), tracks.end());
  for (uint32_t tid : tracks) {
    append_metadata_event(sink, "thread_name", tid, fmt::format("\"name\":\"tile {}\"", tid));
    append_metadata_event(sink, "thread_sort_index", tid, fmt::format("\"sort_index\":{}", tid));
  }

  // The per-sample path appends pieces directly: no format strings to parse.
  const std::string pid = fmt::format(",\"pid\":{},\"tid\":", PID);
  for (const TileProfile& tile : report.tiles) {
    CounterReader counters(origin);
    const fmt::format_int tid(tile.physical_tile);
    for (const CycleSample& sample : tile.samples) {
      const uint128 start = clock.nanoseconds(counters.read(sample.start_cycle));
      const uint128 end = clock.nanoseconds(counters.read(sample.end_cycle));
      const kelm_package::ProfileStep& step = sample.step;

      sink.append(",\n{\"ph\":\"X\",\"name\":\"");
      append_json_escaped(sink, step.kernel.empty() ? step.operation : step.kernel);
      sink.append("\",\"cat\":\"");
      sink.append(internal::category_name(step.kind));
      sink.push_back('"');
      sink.append(pid);
      sink.append(std::string_view(tid.data(), tid.size()));
      sink.append(",\"ts\":");
      append_microseconds(sink, start);
      sink.append(",\"dur\":");
      append_microseconds(sink, end - start);
      sink.append(",\"args\":{");
      bool first = true;
      if (options.step_metadata) append_metadata(sink, first, step.metadata, reserved);
      if (options.step_position) {
        sink.append(first ? std::string_view("\"phase\":") : std::string_view(",\"phase\":"));
        sink.append_decimal(step.phase);
        sink.append(",\"epoch\":");
        sink.append_decimal(step.epoch);
        sink.append(",\"local_index\":");
        sink.append_decimal(step.local_index);
        first = false;
      }
      if (options.cycle_counters) {
        sink.append(first ? std::string_view("\"start_cycle\":")
                          : std::string_view(",\"start_cycle\":"));
        sink.append_decimal(sample.start_cycle);
        sink.append(",\"end_cycle\":");
        sink.append_decimal(sample.end_cycle);
      }
      sink.append("}}");
    }
  }

  sink.format(
      "\n],\n\"displayTimeUnit\":\"ns\",\"otherData\":{{\"clock_hz\":{},\"origin_cycle\":{}}}}}\n",
      report.clock_hz, origin);
  return sink.finish();
}

}  // namespace kelm_report
