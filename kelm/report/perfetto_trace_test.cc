/*
 * Tests the Perfetto trace writer against the JSON trace writer as the reference. A test reader
 * decodes each trace and compares it with the parsed JSON, and most tests also require the record
 * report and its compact form to give identical bytes. Other tests check wire details directly:
 * track layout and order, time unwrapping across the 32-bit counter wrap, interning of names and
 * repeated values, and the critical-path track. The rest cover long and invalid texts and failures
 * that must leave the stream untouched.
 */
#include "kelm/report/perfetto_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kelm/report/run_summary.h"
#include "kelm/report/testing/both_reports.h"
#include "kelm/report/testing/pftrace_json.h"
#include "kelm/report/testing/pftrace_reader.h"
#include "kelm/report/testing/pftrace_subset.pb.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/profiling/testing/compact_report.h"
#include "nlohmann/json.hpp"

namespace kelm_report {
namespace {

using kelm_package::CycleSample;
using kelm_package::ProfileMetadata;
using kelm_package::ProfileReport;
using kelm_package::ProfileStep;
using kelm_package::ProfileStepKind;
using kelm_package::TileProfile;
using ::testing::ElementsAre;

// Exchange steps get epoch 1 and all others 0, so the epoch argument varies within one tile's
// samples.
ProfileStep step(uint32_t index, uint32_t phase, ProfileStepKind kind, std::string operation,
                 std::string kernel, std::vector<ProfileMetadata> metadata = {}) {
  return ProfileStep{.local_index = index,
                     .phase = phase,
                     .epoch = kind == ProfileStepKind::Exchange ? 1u : 0u,
                     .operation = std::move(operation),
                     .kind = kind,
                     .kernel = std::move(kernel),
                     .metadata = std::move(metadata)};
}

// Two tiles that run the same three steps (the second starting just before
// the counter wraps), a tile without samples, and a tile listed twice.
ProfileReport device_report() {
  // Counters are added in uint32 arithmetic and wrap: starting at 0xFFFFFFC0, the compute sample
  // ends at start + 90, which wraps to 0x1A, below its start.
  const auto tile = [](uint32_t physical, uint32_t start) {
    TileProfile out{.physical_tile = physical, .samples = {}};
    out.samples.push_back({step(0, 4, ProfileStepKind::Synchronization, "sync before exchange", "",
                                {{"active", "true"}}),
                           start, start + 10});
    out.samples.push_back({step(1, 4, ProfileStepKind::Exchange, "exchange", "",
                                {{"active", "true"}, {"send_0", fmt::format("to {}", physical)}}),
                           start + 12, start + 40});
    out.samples.push_back({step(2, 5, ProfileStepKind::Compute, "layer 0 gemm", "gemm_f16",
                                {{"role", "matmul"}, {"shape", "64x768"}}),
                           start + 41, start + 90});
    return out;
  };
  ProfileReport report{.clock_hz = 1'330'000'000, .tiles = {}};
  report.tiles.push_back(tile(64, 0xFFFFFFC0));
  // Starting at 0xFFFFFFF0, tile 3's exchange runs from 0xFFFFFFFC to 0x18 after the wrap.
  report.tiles.push_back(tile(3, 0xFFFFFFF0));
  // A tile without samples still gets a track, "tile 900", and holds the highest physical number,
  // which the critical-path test relies on.
  report.tiles.push_back({.physical_tile = 900, .samples = {}});
  // Tile 64 appears again with counters that do not wrap, and its last step becomes idle without a
  // kernel while keeping its metadata.
  report.tiles.push_back(tile(64, 200));
  report.tiles.back().samples[2].step.kind = ProfileStepKind::Idle;
  report.tiles.back().samples[2].step.kernel = "";
  return report;
}

// The trace of `report`: the same bytes for both report types.
std::string written(const ProfileReport& report, const TraceOptions& options = {}) {
  // The generic lambda lets one callable reach both overloads of write_perfetto_trace.
  return report_test::written_both_ways(
      [](const auto& r, std::ostream& out, const TraceOptions& o) {
        return write_perfetto_trace(r, out, o);
      },
      report, options);
}

pftrace::Decoded decoded(const ProfileReport& report, const TraceOptions& options = {}) {
  pftrace::Decoded trace = pftrace::read(written(report, options));
  EXPECT_EQ(trace.error, "");
  return trace;
}

// The writer's promise: what a reader resolves is exactly the JSON trace.
void expect_same_as_json(const ProfileReport& report, const TraceOptions& options) {
  const pftrace::Decoded trace = decoded(report, options);
  std::ostringstream json;
  ASSERT_TRUE(write_trace_json(report, json, options).has_value());
  // difference returns a description of a mismatch, or nothing when the decoded trace matches the
  // JSON events; *problem is streamed only on failure, so it is read only when set.
  const std::optional<std::string> problem =
      pftrace::difference(trace, nlohmann::ordered_json::parse(json.str()));
  EXPECT_FALSE(problem.has_value()) << *problem;
}

TEST(PerfettoTraceTest, EverySliceRoundTripsAsInTheJsonTrace) {
  struct Case {
    const char* name;
    TraceOptions options;
  };
  // Besides the defaults, three cases turn off step position and keep only metadata, only counters
  // or no arguments, so each argument group is checked alone.
  const Case cases[] = {
      {"everything", {}},
      {"metadata only",
       {.process_name = "d",
        .step_metadata = true,
        .step_position = false,
        .cycle_counters = false}},
      {"counters only",
       {.process_name = "d",
        .step_metadata = false,
        .step_position = false,
        .cycle_counters = true}},
      {"no arguments",
       {.process_name = "d",
        .step_metadata = false,
        .step_position = false,
        .cycle_counters = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_as_json(device_report(), c.options);
  }
}

// The writer keeps only the step descriptions it met lately: more distinct
// steps than it keeps, each coming back after all the others, and again
// after one other, still give the JSON trace's slices.
TEST(PerfettoTraceTest, DescriptionsThatComeBackLateGiveTheSameSlices) {
  constexpr uint32_t DISTINCT = 10'000;
  TileProfile tile{.physical_tile = 7, .samples = {}};
  uint32_t cycle = 0;
  const auto add = [&](uint32_t i) {
    tile.samples.push_back(
        {step(i, i % 3, ProfileStepKind::Compute, "op", fmt::format("k{}", i % 7),
              {{"value", fmt::format("value {}", i)}, {"count", "12345"}}),
         cycle, cycle + 5});
    // Each sample lasts 5 cycles and the next starts one cycle later: at 1 GHz, 5 ns slices with 1
    // ns gaps.
    cycle += 6;
  };
  for (int round = 0; round < 2; ++round) {
    // In the second round each step returns only after all 9,999 others; the final loop alternates
    // steps from both ends of the range.
    for (uint32_t i = 0; i < DISTINCT; ++i) add(i);
  }
  for (uint32_t i = 0; i < 16; ++i) {
    add(i);
    add(DISTINCT - 1 - i);
  }
  const ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {std::move(tile)}};
  expect_same_as_json(report, {});
}

// The writer reads the compact report by the profile's ids; repeated names
// and texts that are not valid UTF-8 resolve as they do in the JSON trace.
TEST(PerfettoTraceTest, CompactReportGivesTheSameSlices) {
  ProfileReport report = device_report();
  // Duplicate names, a name equal to a built-in argument and invalid UTF-8 exercise the compact
  // profile's lookup by id.
  report.tiles[1].samples[0].step.metadata = {{"role", "a"}, {"role", "b"}, {"phase", "c"}};
  report.tiles[1].samples[1].step.operation = "bad \xC0 utf-8";
  report.tiles[1].samples[1].step.metadata.push_back({"caf\xC3\xA9", "va\xFFlue"});
  const auto compact = kelm_runtime::profiling_test::compact_report_of(report);
  std::ostringstream json;
  ASSERT_TRUE(write_trace_json(report, json).has_value());
  const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(json.str());
  std::ostringstream out;
  // Only the compact report is written here; its trace is checked against the JSON of the record
  // report it came from.
  ASSERT_TRUE(write_perfetto_trace(compact->report, out).has_value());
  const pftrace::Decoded trace = pftrace::read(out.str());
  ASSERT_EQ(trace.error, "");
  const std::optional<std::string> problem = pftrace::difference(trace, expected);
  EXPECT_FALSE(problem.has_value()) << *problem;
}

TEST(PerfettoTraceTest, TimesAreNanosecondsSinceTheSharedOriginAcrossTheWrap) {
  // At 1 GHz a cycle is a nanosecond. Tile 5's counters begin 0x100 after
  // the wrap, tile 3's 0x100 before it: the origin is tile 3's first counter.
  const auto tile = [](uint32_t physical, std::vector<std::pair<uint32_t, uint32_t>> counters) {
    TileProfile out{.physical_tile = physical, .samples = {}};
    for (uint32_t i = 0; i < counters.size(); ++i) {
      out.samples.push_back(
          {step(i, 0, ProfileStepKind::Compute, "op", "k"), counters[i].first, counters[i].second});
    }
    return out;
  };
  // The origin is tile 3's 0xFFFFFF00. Tile 5's 0x100 is 0x200 after it. Its second sample ends at
  // 0x80, below its start 0x180, so one period is added: 0x80 + 2^32 + 0x100 = 0x100000180. Tile
  // 3's end at 0x10 is 0x110 after the origin.
  const ProfileReport report{
      .clock_hz = 1'000'000'000,
      .tiles = {tile(5, {{0x100, 0x180}, {0x180, 0x80}}), tile(3, {{0xFFFFFF00, 0x10}})}};
  const pftrace::Decoded trace = decoded(report);
  std::vector<std::pair<uint64_t, uint64_t>> times;
  // Slices come in report order, tile 5's before tile 3's.
  for (const pftrace::Slice& slice : trace.slices) times.emplace_back(slice.start_ns, slice.end_ns);
  // The second sample of tile 5 ends below its start: the counter wrapped.
  EXPECT_THAT(times, ElementsAre(std::pair<uint64_t, uint64_t>{0x200, 0x280},
                                 std::pair<uint64_t, uint64_t>{0x280, 0x100000180},
                                 std::pair<uint64_t, uint64_t>{0, 0x110}));
}

TEST(PerfettoTraceTest, OneTrackPerPhysicalTileInPhysicalOrderUnderTheDeviceTrack) {
  const pftrace::Decoded trace = decoded(device_report(), {.process_name = "my \"device\""});
  std::vector<std::string> names;
  for (const pftrace::Track& track : trace.tracks) names.push_back(track.name);
  // Tracks follow physical number, not report order, and the duplicate 64 gives only one track.
  EXPECT_THAT(names, ElementsAre("my \"device\"", "tile 3", "tile 64", "tile 900"));
  const pftrace::Track& device = trace.tracks[0];
  EXPECT_EQ(device.parent_uuid, 0u);
  EXPECT_EQ(device.child_ordering, pftrace::TrackDescriptor::EXPLICIT);
  for (size_t i = 1; i < trace.tracks.size(); ++i) {
    EXPECT_EQ(trace.tracks[i].parent_uuid, device.uuid);
    EXPECT_EQ(trace.tracks[i].sibling_order_rank, static_cast<int32_t>(i - 1));
  }
  // Tile 64 is listed twice: its six samples share one track.
  size_t on_64 = 0;
  // Entry 2 is "tile 64" in the sorted list; its six slices come from both report entries, three
  // each.
  for (const pftrace::Slice& slice : trace.slices)
    on_64 += slice.track_uuid == trace.tracks[2].uuid;
  EXPECT_EQ(on_64, 6u);
}

// The critical path's track follows the tiles' in both traces, with the
// same slices: one per piece, adding up to the run, on a thread that no
// tile uses.
TEST(PerfettoTraceTest, TheCriticalPathTrackHasTheSameSlicesInBothTraces) {
  const ProfileReport report = device_report();
  const kelm_runtime::Result<RunSummary> summary = summarize(report);
  ASSERT_TRUE(summary.has_value());
  const CriticalPath& path = summary->critical_path;
  ASSERT_GT(path.pieces.size(), 2u);
  for (const TraceOptions& options :
       {TraceOptions{.critical_path = &path},
        TraceOptions{.step_metadata = false, .step_position = false, .critical_path = &path}}) {
    expect_same_as_json(report, options);
  }

  const pftrace::Decoded trace = decoded(report, {.critical_path = &path});
  // The five tracks are the device, tiles 3, 64 and 900, then the path, ranked 3 after the three
  // tiles.
  ASSERT_EQ(trace.tracks.size(), 5u);
  const pftrace::Track& track = trace.tracks.back();
  EXPECT_EQ(track.name, "critical path");
  EXPECT_EQ(track.parent_uuid, trace.tracks[0].uuid);
  EXPECT_EQ(track.sibling_order_rank, 3);
  uint64_t on_path_ns = 0;
  uint64_t gaps = 0;
  for (const pftrace::Slice& slice : trace.slices) {
    if (slice.track_uuid != track.uuid) continue;
    on_path_ns += slice.end_ns - slice.start_ns;
    // Gaps between samples are slices of their own, so the path's durations add up to the whole
    // run.
    gaps += slice.name == "between samples";
  }
  EXPECT_EQ(on_path_ns, summary->duration_ns);
  EXPECT_GT(gaps, 0u);

  std::ostringstream json;
  ASSERT_TRUE(write_trace_json(report, json, {.critical_path = &path}).has_value());
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(json.str());
  uint64_t path_tid = 0;
  // The JSON trace names threads through thread_name events, found here by the name in their args.
  for (const nlohmann::ordered_json& event : parsed.at("traceEvents")) {
    if (event.at("name") == "thread_name" && event.at("args").at("name") == "critical path") {
      path_tid = event.at("tid");
    }
  }
  EXPECT_EQ(path_tid, 901u);  // past the last tile, 900
}

TEST(PerfettoTraceTest, InternsNamesAndRepeatedValuesAndWritesOnceOnlyValuesInline) {
  pftrace::Trace trace;
  // The generated message classes expose the raw fields, so an inline string_value and an interned
  // string_value_iid can be told apart.
  ASSERT_TRUE(trace.ParseFromString(written(device_report())));
  // "to 64" appears twice (tile 64 is listed twice), "to 3" once.
  std::vector<std::string> inline_values;
  uint64_t interned_values = 0;
  uint64_t events = 0;
  for (const pftrace::TracePacket& packet : trace.packet()) {
    if (!packet.has_track_event()) continue;
    ++events;
    const pftrace::TrackEvent& event = packet.track_event();
    if (event.type() != pftrace::TrackEvent::TYPE_SLICE_BEGIN) continue;
    EXPECT_TRUE(event.has_name_iid());
    EXPECT_EQ(event.category_iids_size(), 1);
    for (const pftrace::DebugAnnotation& annotation : event.debug_annotations()) {
      EXPECT_TRUE(annotation.has_name_iid());
      if (annotation.has_string_value()) inline_values.push_back(annotation.string_value());
      interned_values += annotation.has_string_value_iid();
    }
  }
  // Nine slices, three for each sampled tile entry, each give a begin and an end packet.
  EXPECT_EQ(events, 18u);
  // "true" is inline once and interned in its other five uses, "to 64" once each way, and "matmul"
  // and "64x768" inline once and interned twice each. "to 3" occurs only once, inline. That makes
  // 5 + 1 + 2 + 2 = 10 interned values.
  EXPECT_THAT(inline_values, ElementsAre("true", "to 64", "matmul", "64x768", "to 3"));
  EXPECT_EQ(interned_values, 10u);
}

TEST(PerfettoTraceTest, RepeatedAndInvalidNamesAreSpelledAsInTheJsonTrace) {
  ProfileReport report = device_report();
  ProfileStep& first = report.tiles[0].samples[0].step;
  // Repeated names and names equal to the writer's own arguments, such as "phase" and "end_cycle",
  // must come out as the JSON trace spells them.
  first.metadata = {
      {"role", "a"}, {"role", "b"}, {"role #2", "c"}, {"phase", "d"}, {"end_cycle", "e"}};
  ProfileStep& second = report.tiles[0].samples[1].step;
  // Invalid bytes inside and at the end of the operation, a metadata name and a value must get the
  // JSON trace's U+FFFD replacements.
  second.operation = "bad \xC0\xAF utf-8 \xE2\x82";
  second.metadata = {{"caf\xC3\xA9", "va\xFFlue"}, {"na\"me\t", "</x>\n"}};
  expect_same_as_json(report, {});
  expect_same_as_json(report, {.process_name = "d",
                               .step_metadata = true,
                               .step_position = false,
                               .cycle_counters = false});
}

// Names and values far longer than usual (a name past a quarter of the
// interning arena's block, values past a whole write chunk) are kept whole,
// and repeated ones are still interned.
TEST(PerfettoTraceTest, VeryLongNamesAndValuesAreSpelledAsInTheJsonTrace) {
  ProfileReport report = device_report();
  // The long name and value repeat on every compute sample, so long entries are interned as well
  // as written inline.
  const std::string long_name = "gemm_" + std::string(20'000, 'k');
  const std::string long_value = std::string(70'000, 'v') + "!";
  for (TileProfile& tile : report.tiles) {
    for (CycleSample& sample : tile.samples) {
      if (sample.step.kind != ProfileStepKind::Compute) continue;
      sample.step.kernel = long_name;
      sample.step.operation = long_name + " op";
      sample.step.metadata.push_back({long_name, long_value});
    }
  }
  expect_same_as_json(report, {});
}

TEST(PerfettoTraceTest, AnEmptyReportGivesTheDeviceTrackAndNothingElse) {
  // With no tiles, only the device track under the default process name is written.
  const pftrace::Decoded trace = decoded(ProfileReport{.clock_hz = 1, .tiles = {}});
  ASSERT_EQ(trace.tracks.size(), 1u);
  EXPECT_EQ(trace.tracks[0].name, "kelm device");
  EXPECT_TRUE(trace.slices.empty());
}

TEST(PerfettoTraceTest, RefusesAReportItCannotWriteBeforeWritingAnything) {
  // At 1 Hz a counter period is 4.3e18 ns: five periods are beyond 2^63 ns.
  TileProfile long_tile{.physical_tile = 0, .samples = {}};
  for (uint32_t i = 0; i < 5; ++i) {
    long_tile.samples.push_back({step(i, 0, ProfileStepKind::Idle, "idle", ""), 0, 0xFFFFFFFF});
  }
  struct Case {
    const char* name;
    ProfileReport report;
    const char* message;
  };
  const Case cases[] = {
      {"no clock",
       {.clock_hz = 0, .tiles = {{.physical_tile = 0, .samples = {}}}},
       "profile clock_hz is 0, so cycles cannot be converted to time"},
      {"beyond the nanosecond range",
       {.clock_hz = 1, .tiles = {long_tile}},
       "profile time exceeds the trace's nanosecond range"},
      {"more tiles than a compact profile holds",
       {.clock_hz = 1, .tiles = std::vector<TileProfile>(65537)},
       "a Perfetto trace of a record report holds at most 65536 tiles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    const kelm_runtime::Result<void> result = write_perfetto_trace(c.report, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    // Every failure is found before the first byte, so each fresh stream stays empty.
    EXPECT_EQ(out.str(), "");
  }
  // Two periods fit.
  long_tile.samples.resize(2);
  EXPECT_EQ(decoded(ProfileReport{.clock_hz = 1, .tiles = {long_tile}}).slices.size(), 2u);
}

TEST(PerfettoTraceTest, ReportsAFailedStream) {
  std::ostringstream out;
  // The stream is bad before the call, so the writer's output check must fail.
  out.setstate(std::ios::badbit);
  const kelm_runtime::Result<void> result = write_perfetto_trace(device_report(), out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "report output stream failed");
}

}  // namespace
}  // namespace kelm_report
