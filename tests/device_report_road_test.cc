// The device report's two roads to a trace: the profile steps as records,
// decoded into a ProfileReport, and the compact device profile, decoded
// against itself. On the whole device at 2 layers both write the same bytes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kelm/report/trace_json.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/device_profile_report.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "testing/workload/device_workload.h"

namespace {

TEST(DeviceReportRoadTest, CompactRoadWritesTheSameTrace) {
  const kelm_workload::DeviceWorkload workload = kelm_workload::make_device_workload(2);

  std::ostringstream records_trace;
  {
    const std::vector<kelm_runtime::ProfileSteps> steps = kelm_runtime::device_profile_steps(
        workload.graph.schedule, workload.programs, kelm_runtime::ProfileGranularity::Step);
    kelm_workload::DeviceProfileRun run = kelm_workload::make_profile_run(workload, steps);
    const auto report = std::move(run.layout).decode(run.host_result, run.clock_hz);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    ASSERT_TRUE(kelm_report::write_trace_json(*report, records_trace).has_value());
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
}

}  // namespace
