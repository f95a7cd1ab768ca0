/*
 * Saves profiles and opens them again with open_profile, checking that the report, memory profile
 * and run information come back unchanged, with every output writer compared byte for byte. A
 * hand-made report covers counters that wrap, an empty tile, a repeated physical tile and unusual
 * texts. compact_of decodes that same report through a compact profile layout, and a generated
 * two-layer workload covers a larger run. The fixture gives each test its own temporary folder.
 */
#include "kelm/report/profile_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "kelm/report/memory_svg.h"
#include "kelm/report/perfetto_trace.h"
#include "kelm/report/phase_chart.h"
#include "kelm/report/run_summary.h"
#include "kelm/report/tile_heatmap.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/device_profile_report.h"
#include "testing/workload/device_workload.h"

namespace kelm_report {
namespace {

namespace fs = std::filesystem;
using kelm_package::CycleSample;
using kelm_package::ProfileReport;
using kelm_package::ProfileStep;
using kelm_package::ProfileStepKind;
using kelm_package::memory_profile::MemoryProfile;
using kelm_runtime::DeviceProfile;
using kelm_runtime::DeviceProfileReport;

// A folder of its own per test, removed afterwards.
class ProfileFileTest : public ::testing::Test {
 protected:
  // The process id and the suite and test names keep concurrent runs and tests apart. Any folder
  // left behind by an earlier run is removed first.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() / fmt::format("kelm_profile_file_{}_{}_{}", getpid(),
                                                      info->test_suite_name(), info->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner permissions are restored before removal, in case they were changed. Errors are ignored
    // so that cleanup never fails a test.
    fs::permissions(folder_, fs::perms::owner_all, ignored);
    fs::remove_all(folder_, ignored);
  }
  fs::path path(std::string_view name) const { return folder_ / name; }
  fs::path folder_;
};

// local_index is always 0. Epoch is 0 for compute and idle steps and 1 for every other kind.
ProfileStep step(ProfileStepKind kind, uint32_t phase, std::string operation, std::string kernel,
                 std::vector<kelm_package::ProfileMetadata> metadata = {}) {
  return {.local_index = 0,
          .phase = phase,
          .epoch = kind == ProfileStepKind::Compute || kind == ProfileStepKind::Idle ? 0u : 1u,
          .operation = std::move(operation),
          .kind = kind,
          .kernel = std::move(kernel),
          .metadata = std::move(metadata)};
}

// The hand-made run: counters that wrap during a step and between tiles, a
// tile without samples, physical tile 5 listed twice, texts with quotes,
// tabs, non-ASCII characters, numbers, addresses, transfers and values too
// wide for a code.
ProfileReport hand_made_records() {
  // "role" appears twice, one name is not ASCII, and "wide" holds the largest uint64 value.
  const std::vector<kelm_package::ProfileMetadata> odd = {
      {"role", "say \"hi\"\tthere"},
      {"shape", "2x3"},
      {"worker_count", "6"},
      {"output_address", "0x4c000"},
      {"send_0", "tensor=7,destination_tile=3,bytes=4096"},
      {"wide", "18446744073709551615"},
      {"größe", "Ωmega ✓"},
      {"role", "again"}};
  ProfileReport report{.clock_hz = 1'500'000'000, .tiles = {}};
  // The first sample runs from 0xFFFFFF00 to 0x100, so its counter wraps within the step.
  report.tiles.push_back(
      {.physical_tile = 5,
       .samples = {
           CycleSample{step(ProfileStepKind::Compute, 1, "mul (\"x\")", "mul_f16", odd),
                       0xFFFFFF00u, 0x00000100u},
           CycleSample{step(ProfileStepKind::Synchronization, 2, "sync before exchange phase 2", "",
                            {{"active", "true"}}),
                       0x00000100u, 0x00000200u},
           CycleSample{step(ProfileStepKind::Exchange, 2, "exchange phase 2", ""), 0x200u, 0x300u},
       }});
  report.tiles.push_back({.physical_tile = 9, .samples = {}});
  // Physical tile 5 appears again, at a third position.
  report.tiles.push_back(
      {.physical_tile = 5,
       .samples = {CycleSample{step(ProfileStepKind::Idle, 3, "idle\tcompute op 4", ""),
                               0xFFFFFF80u, 0xFFFFFFF0u}}});
  // The second sample runs from 0xFFFFFF40 to 0x10, so it wraps as well.
  report.tiles.push_back(
      {.physical_tile = 2,
       .samples = {
           CycleSample{step(ProfileStepKind::Compute, 1, "add", "add_u32", {{"label", "ä"}}),
                       0xFFFFFF10u, 0xFFFFFF40u},
           CycleSample{step(ProfileStepKind::Compute, 3, "add", "add_u32"), 0xFFFFFF40u, 0x10u},
       }});
  return report;
}

// The same run decoded against a compact profile, the last tile in the
// boundary sample form (its samples share their boundaries).
struct Compact {
  DeviceProfile profile;
  DeviceProfileReport report;
};
// Builds a host buffer of 32-bit counters and records where each tile's counters begin. Tiles
// other than the last store a start and an end per sample. The last tile is a boundary tile: it
// stores each start and then only the final end, so two samples take three words.
std::unique_ptr<Compact> compact_of(const ProfileReport& records) {
  std::vector<std::vector<ProfileStep>> steps;
  std::vector<uint8_t> host;
  kelm_runtime::DeviceProfileLayout layout;
  // Little-endian: 0x01020304 is written as 04 03 02 01.
  const auto put = [&](uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      host.push_back(static_cast<uint8_t>(value >> shift));
  };
  for (size_t t = 0; t < records.tiles.size(); ++t) {
    const auto& tile = records.tiles[t];
    const bool boundary = t + 1 == records.tiles.size();
    layout.tiles.push_back({.tile = steps.size(),
                            .file_offset = host.size(),
                            .physical_tile = tile.physical_tile,
                            .boundary_samples = boundary});
    auto& tile_steps = steps.emplace_back();
    for (const CycleSample& sample : tile.samples) {
      tile_steps.push_back(sample.step);
      put(sample.start_cycle);
      if (!boundary) put(sample.end_cycle);
    }
    // An empty boundary tile writes nothing.
    if (boundary && !tile.samples.empty()) put(tile.samples.back().end_cycle);
  }
  auto compact = std::make_unique<Compact>();
  compact->profile = kelm_runtime::device_profile_of_steps(steps);
  auto decoded = layout.decode(compact->profile, host, records.clock_hz);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
  compact->report = std::move(*decoded);
  return compact;
}

MemoryProfile hand_made_memory() {
  // Covers a tensor-less region, a live_until of the largest uint64 and a tile without regions.
  MemoryProfile memory{.memory_base = 0x4C000, .memory_size = 0x9C000, .tiles = {}};
  memory.tiles.push_back({.logical_tile = 0,
                          .physical_tile = 5,
                          .regions = {{.address = 0x50000,
                                       .size = 256,
                                       .category = "home",
                                       .name = "weights, \"bias\"",
                                       .tensor = 3,
                                       .live_from = 0,
                                       .live_until = std::numeric_limits<uint64_t>::max()},
                                      {.address = 0x50100,
                                       .size = 64,
                                       .category = "exchange_staging",
                                       .name = "größe",
                                       .tensor = std::nullopt,
                                       .live_from = 2,
                                       .live_until = 4}}});
  memory.tiles.push_back({.logical_tile = 1, .physical_tile = 9, .regions = {}});
  return memory;
}

// Every output a report gives, by name: the files compare byte for byte.
template <class Report>
std::map<std::string, std::string> outputs_of(const Report& report) {
  std::map<std::string, std::string> outputs;
  // The output is stored even when its writer fails, and the failure is recorded with the output's
  // name.
  const auto keep = [&](const std::string& name, auto write) {
    std::ostringstream out;
    const kelm_runtime::Result<void> written = write(out);
    EXPECT_TRUE(written.has_value()) << name << ": " << written.error().message;
    outputs[name] = out.str();
  };
  keep("trace.json", [&](std::ostream& out) { return write_trace_json(report, out); });
  keep("trace.pftrace", [&](std::ostream& out) { return write_perfetto_trace(report, out); });
  // The summary and the heatmap are each built once and shared by the writers that use them.
  const auto summary = summarize(report);
  EXPECT_TRUE(summary.has_value());
  keep("summary.txt", [&](std::ostream& out) { return write_summary_text(*summary, out); });
  keep("summary.json", [&](std::ostream& out) { return write_summary_json(*summary, out); });
  keep("phases.svg", [&](std::ostream& out) { return write_phase_chart_svg(*summary, out); });
  const auto heatmap = tile_heatmap(report);
  EXPECT_TRUE(heatmap.has_value());
  keep("heatmap.png", [&](std::ostream& out) { return write_tile_heatmap(*heatmap, out); });
  keep("heatmap.svg", [&](std::ostream& out) { return write_tile_heatmap_svg(*heatmap, out); });
  return outputs;
}

// Only names in `saved` are compared; at() throws if `opened` lacks one of them. When
// perfetto_bytes is false, the Perfetto trace is skipped.
void expect_same_outputs(const std::map<std::string, std::string>& saved,
                         const std::map<std::string, std::string>& opened,
                         bool perfetto_bytes = true) {
  for (const auto& [name, bytes] : saved) {
    if (name == "trace.pftrace" && !perfetto_bytes) continue;
    EXPECT_TRUE(opened.at(name) == bytes) << name << " differs after the round trip";
  }
}

TEST_F(ProfileFileTest, HandMadeCompactRunReadsBackExactly) {
  const ProfileReport records = hand_made_records();
  const auto compact = compact_of(records);
  const MemoryProfile memory = hand_made_memory();
  const fs::path file = path("run.kelm");
  // The label holds quotes and a non-ASCII character, so text round-tripping is checked in the run
  // row as well.
  ASSERT_TRUE(
      save_profile(file, compact->report, memory, {.label = "before \"fix\" ✓", .vfs = {}}));
  const auto opened = open_profile(file);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;

  expect_same_outputs(outputs_of(compact->report), outputs_of(opened->report()));
  // Besides matching outputs, the report must convert back to the same records.
  EXPECT_EQ(opened->report().to_profile_report(), compact->report.to_profile_report());
  ASSERT_TRUE(opened->memory().has_value());
  EXPECT_EQ(*opened->memory(), memory);
  // Both memory SVG writers must give identical bytes for the saved and the opened memory profile.
  for (const auto& write : {std::function([&](const MemoryProfile& m, std::ostream& out) {
                              return write_device_memory_svg(m, out);
                            }),
                            std::function([&](const MemoryProfile& m, std::ostream& out) {
                              return write_tile_memory_svg(m, 0, out);
                            })}) {
    std::ostringstream before;
    std::ostringstream after;
    ASSERT_TRUE(write(memory, before));
    ASSERT_TRUE(write(*opened->memory(), after));
    EXPECT_TRUE(before.str() == after.str());
  }
  const ProfileRunInfo& run = opened->run();
  EXPECT_EQ(run.label, "before \"fix\" ✓");
  EXPECT_EQ(run.clock_hz, 1'500'000'000u);
  EXPECT_EQ(run.tile_count, 4u);
  // The four tiles hold 3, 0, 1 and 2 samples.
  EXPECT_EQ(run.samples, 6u);
  // Sixteen hex digits: eight for the description length and eight for its CRC.
  EXPECT_EQ(run.fingerprint.size(), 16u);
  EXPECT_TRUE(run.has_memory_profile);
}

TEST_F(ProfileFileTest, RecordReportReadsBackExactlyAndWithoutMemory) {
  const ProfileReport records = hand_made_records();
  const fs::path file = path("records.kelm");
  {
    // The record-form report is saved without a memory profile or label, and the opened file must
    // show both as absent.
    auto s = save_profile(file, records);
    ASSERT_TRUE(s) << s.error().message;
  }
  const auto opened = open_profile(file);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // Its profile's texts are interned afresh, so the Perfetto trace keeps its
  // slices but not necessarily its bytes.
  expect_same_outputs(outputs_of(records), outputs_of(opened->report()), false);
  // Beyond the outputs, the record form must come back exactly.
  EXPECT_EQ(opened->report().to_profile_report(), records);
  EXPECT_FALSE(opened->memory().has_value());
  EXPECT_FALSE(opened->run().label.has_value());
}

// Changing only a sample's timing keeps the fingerprint; changing a step's phase alters the step
// descriptions and so the fingerprint.
TEST_F(ProfileFileTest, SameProgramSameFingerprint) {
  ProfileReport records = hand_made_records();
  ASSERT_TRUE(save_profile(path("a.kelm"), records));
  records.tiles[0].samples[0].end_cycle += 1000;  // another run of the same steps
  ASSERT_TRUE(save_profile(path("b.kelm"), records));
  records.tiles[0].samples[0].step.phase = 7;  // another program
  ASSERT_TRUE(save_profile(path("c.kelm"), records));
  const auto a = open_profile(path("a.kelm"));
  const auto b = open_profile(path("b.kelm"));
  const auto c = open_profile(path("c.kelm"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->run().fingerprint, b->run().fingerprint);
  EXPECT_NE(a->run().fingerprint, c->run().fingerprint);
}

TEST_F(ProfileFileTest, TwoLayerWorkloadReadsBackExactly) {
  // The argument 2 asks for two layers, as the test's name says.
  const kelm_workload::DeviceWorkload workload = kelm_workload::make_device_workload(2);
  const DeviceProfile profile = kelm_runtime::device_profile(
      workload.graph.schedule, workload.programs, kelm_runtime::ProfileGranularity::Step);
  const auto run = kelm_workload::make_profile_run(workload, profile);
  const auto report = run.layout.decode(profile, run.host_result, run.clock_hz);
  ASSERT_TRUE(report.has_value());
  const fs::path file = path("two.kelm");
  ASSERT_TRUE(save_profile(file, *report));
  const auto opened = open_profile(file);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  expect_same_outputs(outputs_of(*report), outputs_of(opened->report()));

  // The slices view answers the summary's questions with SQLite alone.
  const auto summary = summarize(*report);
  ASSERT_TRUE(summary.has_value());
  // Opened with plain SQLite, bypassing the library, to check the slices view stored in the file.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM slices", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  // The slices view holds one row per sample.
  EXPECT_EQ(static_cast<uint64_t>(sqlite3_column_int64(count, 0)), summary->samples);
  sqlite3_finalize(count);
  sqlite3_stmt* kernels = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT name, sum(dur_ns) FROM slices WHERE category = 'compute' "
                               "GROUP BY name",
                               -1, &kernels, nullptr),
            SQLITE_OK);
  std::map<std::string, uint64_t> totals;
  // Per-kernel duration sums from SQL must match the summary's totals for each compute kernel.
  while (sqlite3_step(kernels) == SQLITE_ROW) {
    totals[reinterpret_cast<const char*>(sqlite3_column_text(kernels, 0))] =
        static_cast<uint64_t>(sqlite3_column_int64(kernels, 1));
  }
  sqlite3_finalize(kernels);
  sqlite3_close(db);
  // The sizes are compared first, so a kernel missing from either side fails even if every kernel
  // it does have agrees.
  ASSERT_EQ(totals.size(), summary->kernels.size());
  for (const KernelSummary& kernel : summary->kernels) {
    EXPECT_EQ(totals[kernel.name], kernel.total_ns) << kernel.name;
  }
}

}  // namespace
}  // namespace kelm_report
