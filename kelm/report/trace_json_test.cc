/*
 * Checks write_trace_json, which turns a profile report into a JSON trace, by building small
 * ProfileReport values in memory and inspecting what comes out. Every test writes through
 * written(), so the writer runs over both report types that report_test::written_both_ways
 * handles. Tests then either parse the text with ordered_json, which keeps key order, or read the
 * exact "ts" and "dur" digits with raw_times. The cases cover per-tile tracks and slices,
 * unwrapping of 32-bit counters, one time origin for all tiles, rounding to nanoseconds, times
 * past 64 bits, escaping of text, and renumbering of repeated argument names. They also cover the
 * error results for a zero clock and a failed stream.
 */
#include "kelm/report/trace_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "kelm/report/testing/both_reports.h"
#include "nlohmann/json.hpp"

namespace kelm_report {
namespace {

using kelm_package::CycleSample;
using kelm_package::ProfileMetadata;
using kelm_package::ProfileReport;
using kelm_package::ProfileStep;
using kelm_package::ProfileStepKind;
using kelm_package::TileProfile;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a step whose phase is 10 + index and whose epoch is 2 only for exchange steps, so tests
// can check these derived values. For example, step(2, Compute, ...) has phase 12 and epoch 0,
// which the first test expects in the third slice's args.
ProfileStep step(uint32_t index, ProfileStepKind kind, std::string operation, std::string kernel,
                 std::vector<ProfileMetadata> metadata = {}) {
  return ProfileStep{.local_index = index,
                     .phase = 10 + index,
                     .epoch = kind == ProfileStepKind::Exchange ? 2u : 0u,
                     .operation = std::move(operation),
                     .kind = kind,
                     .kernel = std::move(kernel),
                     .metadata = std::move(metadata)};
}

// A tile whose samples are unnamed compute steps with the given counters.
TileProfile tile(uint32_t physical, std::vector<std::pair<uint32_t, uint32_t>> counters) {
  // Sample i gets local index i, and counters[i] supplies its (start, end) cycle counters in that
  // order.
  TileProfile out{.physical_tile = physical, .samples = {}};
  for (uint32_t i = 0; i < counters.size(); ++i) {
    out.samples.push_back(
        {step(i, ProfileStepKind::Compute, "op", "k"), counters[i].first, counters[i].second});
  }
  return out;
}

// The trace of `report`: the same bytes for both report types.
std::string written(const ProfileReport& report, const TraceOptions& options = {}) {
  // The lambda is generic, so one body serves whichever report type written_both_ways passes to
  // it.
  return report_test::written_both_ways(
      [](const auto& r, std::ostream& out, const TraceOptions& o) {
        return write_trace_json(r, out, o);
      },
      report, options);
}

// ordered_json keeps keys in the order they were written, so tests can compare args dumps and key
// sequences exactly.
ordered_json parsed(const ProfileReport& report, const TraceOptions& options = {}) {
  return ordered_json::parse(written(report, options));
}

// The "ts" and "dur" texts of the complete events, as written (a JSON
// reader would turn them into doubles). The writer puts one event per line.
std::vector<std::pair<std::string, std::string>> raw_times(const std::string& text) {
  // The number after `key` on `line`, up to the next comma.
  const auto number_after = [](const std::string& line, std::string_view key) {
    const size_t at = line.find(key);
    // A missing key yields an empty string, so the comparison fails instead of throwing.
    if (at == std::string::npos) return std::string();
    const size_t from = at + key.size();
    // If no comma follows, find returns npos and substr takes the rest of the line.
    return line.substr(from, line.find(',', from) - from);
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Only complete events carry "ts" and "dur"; metadata lines are skipped. This relies on the
    // writer putting one event per line.
    if (line.find(R"("ph":"X")") == std::string::npos) continue;
    out.emplace_back(number_after(line, R"("ts":)"), number_after(line, R"("dur":)"));
  }
  return out;
}

// The complete events, in output order.
std::vector<ordered_json> slices(const ordered_json& trace) {
  std::vector<ordered_json> out;
  // at() throws when "traceEvents" is absent, which fails the test instead of returning an empty
  // list.
  for (const ordered_json& event : trace.at("traceEvents")) {
    if (event.at("ph") == "X") out.push_back(event);
  }
  return out;
}

// Tile 2 has no samples yet still gets a name and a sort index, and its track is listed before
// tile 64's even though the report lists 64 first.
TEST(TraceJsonTest, OneNamedSortedTrackPerTileAndOneSlicePerSample) {
  const ProfileReport report{
      .clock_hz = 1'500'000'000,
      .tiles = {
          {.physical_tile = 64,
           .samples =
               {{step(0, ProfileStepKind::Synchronization, "sync before exchange phase 3", ""), 11,
                 23},
                {step(1, ProfileStepKind::Exchange, "exchange phase 3", ""), 23, 47},
                {step(2, ProfileStepKind::Compute, "layer 3 GeLU", "gelu_c16_to_a8",
                      {{"role", "activation"}, {"worker_count", "6"}}),
                 47, 62},
                {step(3, ProfileStepKind::Idle, "idle during gelu (activation)", ""), 62, 62}}},
          {.physical_tile = 2, .samples = {}},
      }};
  const std::string text = written(report);
  const ordered_json trace = ordered_json::parse(text);

  // The clock is copied into otherData, so a reader can convert the raw cycle args back to time.
  EXPECT_EQ(trace.at("displayTimeUnit"), "ns");
  EXPECT_EQ(trace.at("otherData").at("clock_hz"), 1'500'000'000u);
  std::vector<std::string> metadata;
  for (const ordered_json& event : trace.at("traceEvents")) {
    // Every event, metadata included, belongs to process 1, while the process name is given with
    // tid 0.
    EXPECT_EQ(event.at("pid"), 1);
    // Only metadata events ("M") are collected, each as name, tid and args joined by spaces, so
    // the track order can be checked in one comparison.
    if (event.at("ph") != "M") continue;
    metadata.push_back(event.at("name").get<std::string>() + " " + event.at("tid").dump() + " " +
                       event.at("args").dump());
  }
  EXPECT_THAT(
      metadata,
      ElementsAre(R"(process_name 0 {"name":"kelm device"})", R"(thread_name 2 {"name":"tile 2"})",
                  R"(thread_sort_index 2 {"sort_index":2})", R"(thread_name 64 {"name":"tile 64"})",
                  R"(thread_sort_index 64 {"sort_index":64})"));

  const std::vector<ordered_json> events = slices(trace);
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::string> names;
  std::vector<std::string> categories;
  for (const ordered_json& event : events) {
    EXPECT_EQ(event.at("tid"), 64);
    // The compute step is named by its kernel; the steps with an empty kernel are named by their
    // operation.
    names.push_back(event.at("name"));
    categories.push_back(event.at("cat"));
  }
  EXPECT_THAT(names, ElementsAre("sync before exchange phase 3", "exchange phase 3",
                                 "gelu_c16_to_a8", "idle during gelu (activation)"));
  EXPECT_THAT(categories, ElementsAre("synchronization", "exchange", "compute", "idle"));

  // At 1.5 GHz the counters 11, 23, 47, 62 lie 0, 8, 24 and 34 ns after the
  // origin (11): three decimals of microseconds, exact.
  EXPECT_THAT(text, HasSubstr(R"("ts":0.000,"dur":0.008,)"));
  EXPECT_THAT(text, HasSubstr(R"("ts":0.008,"dur":0.016,)"));
  EXPECT_THAT(text, HasSubstr(R"("ts":0.024,"dur":0.010,)"));
  // The idle step starts and ends at counter 62, so its duration is zero yet it still appears as a
  // slice.
  EXPECT_THAT(text, HasSubstr(R"("ts":0.034,"dur":0.000,)"));

  // Args list the step's metadata first, in its given order and as strings, then the writer's own
  // numeric entries: phase, epoch, local_index, start_cycle, end_cycle.
  EXPECT_EQ(events[2].at("args").dump(),
            R"({"role":"activation","worker_count":"6","phase":12,"epoch":0,"local_index":2,)"
            R"("start_cycle":47,"end_cycle":62})");
  // The exchange step gets epoch 2 from step().
  EXPECT_EQ(events[1].at("args").at("epoch"), 2);
}

// Counters are read at 1 GHz, so a cycle is a nanosecond: each case lists a
// tile's (start, end) counters and the (ts, dur) that come out, in ns.
TEST(TraceJsonTest, UnwrapsThe32BitCounters) {
  // One case per counter pattern; times holds the expected (ts, dur) of each sample in
  // nanoseconds.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> counters;
    std::vector<std::pair<uint64_t, uint64_t>> times;
  };
  // Worked cases: 0xFFFFFFF0 to 0xFFFFFFF8 is 8 cycles, and the next start 0x8 lies 0x18 = 24 past
  // the origin across the wrap. 100 to 90 counts as a wrap, 2^32 - 10 = 4294967286, so the next
  // start 95 lies 5 past that end. Each half-circle of the long run adds 0x80000000.
  const Case cases[] = {
      {"no wrap, from the first counter", {{10, 20}, {20, 35}}, {{0, 10}, {10, 15}}},
      {"wrap between samples", {{0xFFFFFFF0, 0xFFFFFFF8}, {0x8, 0x10}}, {{0, 8}, {24, 8}}},
      {"wrap during a sample", {{0xFFFFFFF0, 0x10}, {0x10, 0x20}}, {{0, 32}, {32, 16}}},
      {"end below start without a wrap is read as one: the tile continues after it",
       {{100, 90}, {95, 99}},
       {{0, 4294967286}, {4294967291, 4}}},
      {"a long run stays monotonic",
       {{0, 0x80000000}, {0x80000000, 0}, {0, 0x80000000}, {0x80000000, 0x80000001}},
       {{0, 0x80000000}, {0x80000000, 0x80000000}, {0x100000000, 0x80000000}, {0x180000000, 1}}},
      {"an equal end and start is an empty step", {{5, 5}}, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {tile(7, c.counters)}};
    const std::string text = written(report);
    const std::vector<ordered_json> events = slices(ordered_json::parse(text));
    const std::vector<std::pair<std::string, std::string>> times = raw_times(text);
    ASSERT_EQ(events.size(), c.times.size());
    ASSERT_EQ(times.size(), c.times.size());
    for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      // Three decimals of microseconds are whole nanoseconds.
      EXPECT_EQ(times[i].first,
                fmt::format("{}.{:03}", c.times[i].first / 1000, c.times[i].first % 1000));
      EXPECT_EQ(times[i].second,
                fmt::format("{}.{:03}", c.times[i].second / 1000, c.times[i].second % 1000));
      // The args keep the raw 32-bit counters, not the unwrapped positions used for ts.
      EXPECT_EQ(events[i].at("args").at("start_cycle"), c.counters[i].first);
      EXPECT_EQ(events[i].at("args").at("end_cycle"), c.counters[i].second);
    }
  }
}

TEST(TraceJsonTest, TilesShareOneOriginAcrossTheWrap) {
  // Tile 3 starts 0x100 cycles before the counter wraps, tile 5 0x100 after:
  // the run begins at tile 3's first counter, not at 0.
  const ProfileReport report{
      .clock_hz = 1'000'000'000,
      .tiles = {tile(5, {{0x100, 0x180}}), tile(3, {{0xFFFFFF00, 0xFFFFFF80}})}};
  // Slices come out in the report's tile order, tile 5 first. Its start 0x100 lies 0x200 = 512
  // cycles past the origin 0xFFFFFF00, which is 0.512 µs at 1 GHz.
  const std::string text = written(report);
  EXPECT_THAT(raw_times(text), ElementsAre(std::pair<std::string, std::string>("0.512", "0.128"),
                                           std::pair<std::string, std::string>("0.000", "0.128")));
  // otherData records the origin as the raw counter value, so the shared origin is visible in the
  // output.
  EXPECT_EQ(ordered_json::parse(text).at("otherData").at("origin_cycle"), 0xFFFFFF00u);
}

TEST(TraceJsonTest, RoundsEachCounterToTheNearestNanosecond) {
  // At 3 Hz a cycle is 333333333.3 ns: the counters 0, 1, 2 and 3 cycles
  // after the origin round to 0, 333333333, 666666667 and 1000000000 ns, and
  // each duration is the difference of its rounded ends, so steps meet exactly.
  const ProfileReport report{.clock_hz = 3, .tiles = {tile(0, {{0, 1}, {1, 2}, {2, 3}})}};
  const std::string text = written(report);
  EXPECT_THAT(text, HasSubstr(R"("ts":0.000,"dur":333333.333,)"));
  // The duration 666666667 - 333333333 = 333333334 ns takes up the rounding, so each step ends
  // exactly where the next begins.
  EXPECT_THAT(text, HasSubstr(R"("ts":333333.333,"dur":333333.334,)"));
  EXPECT_THAT(text, HasSubstr(R"("ts":666666.667,"dur":333333.333,)"));
}

// Each iteration alternates 0 to 0x80000000 and back, one half-circle of 2^31 cycles, so the
// twelve samples reach 12 * 2^31 s at 1 Hz.
TEST(TraceJsonTest, StaysExactBeyondSixtyFourBitsOfNanoseconds) {
  // At 1 Hz, 12 half-periods of the counter are 25769803776 s, more
  // nanoseconds than 64 bits hold.
  std::vector<std::pair<uint32_t, uint32_t>> counters;
  for (int i = 0; i < 12; ++i)
    counters.push_back({i % 2 ? 0x80000000u : 0u, i % 2 ? 0u : 0x80000000u});
  // A final empty sample at counter 0 exposes the start time that follows the twelfth half-circle.
  counters.push_back({0, 0});
  const ProfileReport report{.clock_hz = 1, .tiles = {tile(0, counters)}};
  const std::vector<std::pair<std::string, std::string>> times = raw_times(written(report));
  ASSERT_EQ(times.size(), 13u);
  // A single half-circle is 2^31 s = 2147483648 s, written as microseconds with three decimals.
  EXPECT_EQ(times[11].second, "2147483648000000.000");
  // The thirteenth start lies 12 * 2147483648 = 25769803776 s after the origin.
  EXPECT_EQ(times[12].first, "25769803776000000.000");
}

TEST(TraceJsonTest, ZeroClockIsAnErrorAndWritesNothing) {
  std::ostringstream out;
  const kelm_runtime::Result<void> result =
      write_trace_json(ProfileReport{.clock_hz = 0, .tiles = {tile(0, {{1, 2}})}}, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "profile clock_hz is 0, so cycles cannot be converted to time");
  // The clock is rejected before anything is written, so the stream stays empty.
  EXPECT_EQ(out.str(), "");
}

TEST(TraceJsonTest, EscapesEveryText) {
  // The bytes the expectations below use wherever the input holds bytes that are not valid UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {tile(1, {{0, 1}, {1, 2}})}};
  // The kernel holds a quote, a backslash, a newline and a control byte; after escaping and
  // parsing it must come back unchanged.
  report.tiles[0].samples[0].step.kernel = "k\"ern\\el\n\x01";
  report.tiles[0].samples[0].step.metadata = {{"na\"me\t", "va\xFFlue"}, {"caf\xC3\xA9", "</x>"}};
  // With an empty kernel the slice takes its name from the operation, which carries the invalid
  // sequences.
  report.tiles[0].samples[1].step.kernel = "";
  report.tiles[0].samples[1].step.operation = "bad \xC0\xAF utf-8 \xE2\x82";
  // Only metadata is on, so the args hold exactly the step's own pairs and compare equal to a
  // plain object.
  const ordered_json trace = parsed(report, {.process_name = "device \"w\"",
                                             .step_metadata = true,
                                             .step_position = false,
                                             .cycle_counters = false});
  // The first event is the process_name metadata, whose args carry the escaped process name.
  EXPECT_EQ(trace.at("traceEvents").at(0).at("args").at("name"), "device \"w\"");
  const std::vector<ordered_json> events = slices(trace);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("name"), "k\"ern\\el\n\x01");
  EXPECT_EQ(events[0].at("args").dump(),
            ordered_json({{"na\"me\t", "va" + fffd + "lue"}, {"caf\xC3\xA9", "</x>"}}).dump());
  // Per the expectation, "\xC0\xAF" becomes two replacements and the truncated "\xE2\x82" also
  // becomes two.
  EXPECT_EQ(events[1].at("name"), "bad " + fffd + fffd + " utf-8 " + fffd + fffd);
}

TEST(TraceJsonTest, RepeatedArgumentNamesAreNumbered) {
  ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {tile(1, {{0, 1}})}};
  // The second "role" becomes "role #2", which then clashes with the literal "role #2" and makes
  // it "role #2 #2". "phase" and "end_cycle" clash with the writer's own entries, so the metadata
  // copies get " #2".
  report.tiles[0].samples[0].step.metadata = {
      {"role", "a"}, {"role", "b"}, {"role #2", "c"}, {"phase", "d"}, {"end_cycle", "e"}};
  const ordered_json args = slices(parsed(report)).at(0).at("args");
  std::vector<std::string> keys;
  for (const auto& [key, value] : args.items()) keys.push_back(key);
  // The writer's entries keep their plain names; only the step's metadata is renumbered.
  EXPECT_THAT(keys, ElementsAre("role", "role #2", "role #2 #2", "phase #2", "end_cycle #2",
                                "phase", "epoch", "local_index", "start_cycle", "end_cycle"));
  EXPECT_EQ(args.at("role #2"), "b");
  // The plain "phase" is the writer's value, 10 from step(0).
  EXPECT_EQ(args.at("phase"), 10);

  // Names are compared as written: different bytes that are not UTF-8 all
  // read as U+FFFD, so they repeat one another and the replacement itself.
  ProfileReport invalid = report;
  // All three keys are written as the same replacement bytes, so they count as one name repeated
  // and are numbered #2 and #3.
  invalid.tiles[0].samples[0].step.metadata = {{"\xFF", "a"}, {"\xC3", "b"}, {"\xEF\xBF\xBD", "c"}};
  const ordered_json invalid_args = slices(parsed(invalid)).at(0).at("args");
  keys.clear();
  for (const auto& [key, value] : invalid_args.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("\xEF\xBF\xBD", "\xEF\xBF\xBD #2", "\xEF\xBF\xBD #3", "phase",
                                "epoch", "local_index", "start_cycle", "end_cycle"));

  // Without the writer's own entries, nothing clashes with them.
  const ordered_json bare = slices(parsed(report, {.process_name = "d",
                                                   .step_metadata = true,
                                                   .step_position = false,
                                                   .cycle_counters = false}))
                                .at(0)
                                .at("args");
  keys.clear();
  for (const auto& [key, value] : bare.items()) keys.push_back(key);
  // With position and counter entries off, "phase" and "end_cycle" from the metadata keep their
  // names.
  EXPECT_THAT(keys, ElementsAre("role", "role #2", "role #2 #2", "phase", "end_cycle"));

  const ordered_json empty = slices(parsed(report, {.process_name = "d",
                                                    .step_metadata = false,
                                                    .step_position = false,
                                                    .cycle_counters = false}))
                                 .at(0)
                                 .at("args");
  // With every option off, args is written as an empty object.
  EXPECT_TRUE(empty.empty());
}

TEST(TraceJsonTest, ReportsAFailedStream) {
  std::ostringstream out;
  // The stream fails before the writer starts; the writer must still return an error rather than
  // success.
  out.setstate(std::ios::badbit);
  const kelm_runtime::Result<void> result =
      write_trace_json(ProfileReport{.clock_hz = 1, .tiles = {}}, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "report output stream failed");
}

}  // namespace
}  // namespace kelm_report
