// The device forms of profiling on the device-scale workload: every tile's
// role (input/output tiles, idle tiles, head and reduction tiles) appears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/device_profile_report.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "kelm/runtime/profiling/testing/profile_steps_reference.h"
#include "testing/workload/device_workload.h"

namespace kelm_runtime {
namespace {

using kelm_workload::DeviceWorkload;

// 160 tiles hold every tile role (input/output tiles every 23rd, idle tiles
// every 16th, far transfers 64 tiles away) and keep the sanitizer builds quick.
const DeviceWorkload& workload() {
  static const DeviceWorkload instance = kelm_workload::make_device_workload(3, 160);
  return instance;
}

TEST(DeviceProfilingWorkloadTest, DeviceStepsEqualPerTileSteps) {
  const DeviceWorkload& w = workload();
  for (const ProfileGranularity granularity :
       {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(granularity);
    const std::vector<ProfileSteps> device =
        device_profile_steps(w.graph.schedule, w.programs, granularity);
    const DeviceProfile compact = device_profile(w.graph.schedule, w.programs, granularity);
    ASSERT_EQ(device.size(), w.programs.size());
    ASSERT_EQ(compact.tile_count(), w.programs.size());
    for (size_t tile = 0; tile < w.programs.size(); ++tile) {
      const ProfileSteps single = profile_steps(w.graph.schedule, w.programs[tile], granularity);
      ASSERT_EQ(device[tile], single) << "tile " << tile;
      ASSERT_EQ(compact.to_profile_steps(tile), single) << "tile " << tile;
      // The plain walk rereads the schedule per step: a sample of tiles is enough.
      if (tile % 7 == 0) {
        ASSERT_EQ(single, profiling_test::reference_profile_steps(w.graph.schedule,
                                                                  w.programs[tile], granularity))
            << "tile " << tile;
      }
    }
  }
}

TEST(DeviceProfilingWorkloadTest, ConsumingDecodeEqualsCopyingDecode) {
  const DeviceWorkload& w = workload();
  const std::vector<ProfileSteps> steps =
      device_profile_steps(w.graph.schedule, w.programs, ProfileGranularity::Step);
  kelm_workload::DeviceProfileRun run = kelm_workload::make_profile_run(w, steps);

  const Result<kelm_package::ProfileReport> copied =
      run.layout.decode(run.host_result, run.clock_hz);
  ASSERT_TRUE(copied.has_value()) << copied.error().message;
  ProfileLayout consumed = run.layout;
  EXPECT_EQ(std::move(consumed).decode(run.host_result, run.clock_hz), copied);

  // One byte short of the furthest block: it no longer fits, and nothing is taken.
  uint64_t furthest = 0;
  for (const ProfileTileLayout& tile : run.layout.tiles) {
    const Result<uint64_t> size =
        profile_sample_block_size(tile.steps.size(), tile.boundary_samples);
    ASSERT_TRUE(size.has_value());
    furthest = std::max(furthest, run.layout.output_offset + tile.file_offset + *size);
  }
  ASSERT_GT(furthest, 0u);
  const std::vector<uint8_t> short_result(run.host_result.begin(),
                                          run.host_result.begin() + (furthest - 1));
  const Result<kelm_package::ProfileReport> failed = run.layout.decode(short_result, run.clock_hz);
  ASSERT_FALSE(failed.has_value());
  consumed = run.layout;
  EXPECT_EQ(std::move(consumed).decode(short_result, run.clock_hz), failed);
  EXPECT_EQ(consumed, run.layout);
}

// The compact road gives the report the records' road gives.
TEST(DeviceProfilingWorkloadTest, CompactRoadDecodesToTheSameReport) {
  const DeviceWorkload& w = workload();
  const std::vector<ProfileSteps> steps =
      device_profile_steps(w.graph.schedule, w.programs, ProfileGranularity::Step);
  const kelm_workload::DeviceProfileRun run = kelm_workload::make_profile_run(w, steps);
  const DeviceProfile profile =
      device_profile(w.graph.schedule, w.programs, ProfileGranularity::Step);
  const kelm_workload::DeviceCompactProfileRun compact_run =
      kelm_workload::make_profile_run(w, profile);
  EXPECT_EQ(compact_run.host_result, run.host_result);

  const Result<kelm_package::ProfileReport> records =
      run.layout.decode(run.host_result, run.clock_hz);
  const Result<DeviceProfileReport> compact =
      compact_run.layout.decode(profile, compact_run.host_result, compact_run.clock_hz);
  ASSERT_TRUE(records.has_value()) << records.error().message;
  ASSERT_TRUE(compact.has_value()) << compact.error().message;
  EXPECT_EQ(compact->to_profile_report(), *records);
}

}  // namespace
}  // namespace kelm_runtime
