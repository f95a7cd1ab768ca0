// The device report's two roads to a trace: the profile steps as records,
// decoded into a ProfileReport, and the compact device profile, decoded
// against itself. On the whole device at 2 layers both write the same JSON
// bytes, and both Perfetto traces hold the JSON trace's slices (the compact
// profile keeps numbers as numbers: its trace is read by other ids).
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelm/report/perfetto_trace.h"
#include "kelm/report/testing/pftrace_json.h"
#include "kelm/report/testing/pftrace_reader.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/device_profile_report.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "testing/workload/device_workload.h"

namespace {

TEST(DeviceReportRoadTest, CompactRoadWritesTheSameTrace) {
  const kelm_workload::DeviceWorkload workload = kelm_workload::make_device_workload(2);

  std::ostringstream records_trace;
  std::ostringstream records_perfetto;
  {
    const std::vector<kelm_runtime::ProfileSteps> steps = kelm_runtime::device_profile_steps(
        workload.graph.schedule, workload.programs, kelm_runtime::ProfileGranularity::Step);
    kelm_workload::DeviceProfileRun run = kelm_workload::make_profile_run(workload, steps);
    const auto report = std::move(run.layout).decode(run.host_result, run.clock_hz);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    ASSERT_TRUE(kelm_report::write_trace_json(*report, records_trace).has_value());
    ASSERT_TRUE(kelm_report::write_perfetto_trace(*report, records_perfetto).has_value());
  }

  std::ostringstream compact_trace;
  const kelm_runtime::DeviceProfile profile = kelm_runtime::device_profile(
      workload.graph.schedule, workload.programs, kelm_runtime::ProfileGranularity::Step);
  const kelm_workload::DeviceCompactProfileRun run =
      kelm_workload::make_profile_run(workload, profile);
  const auto report = run.layout.decode(profile, run.host_result, run.clock_hz);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  ASSERT_TRUE(kelm_report::write_trace_json(*report, compact_trace).has_value());

  EXPECT_GT(records_trace.str().size(), 1'000'000u);
  EXPECT_TRUE(compact_trace.str() == records_trace.str());

  std::ostringstream compact_perfetto;
  ASSERT_TRUE(kelm_report::write_perfetto_trace(*report, compact_perfetto).has_value());
  const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(records_trace.str());
  for (const std::string& trace : {records_perfetto.str(), compact_perfetto.str()}) {
    const kelm_report::pftrace::Decoded decoded = kelm_report::pftrace::read(trace);
    ASSERT_EQ(decoded.error, "");
    const std::optional<std::string> problem = kelm_report::pftrace::difference(decoded, expected);
    EXPECT_FALSE(problem.has_value()) << *problem;
  }
}

}  // namespace
