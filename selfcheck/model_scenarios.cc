/*
 * Checks the w240 tile topology and its out-of-range error, and the overflow limit of
 * host_transfer_phase_count; the checks are listed in SCENARIOS for model_scenarios to hand out.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kelm/exchange/topology.h"
#include "kelm/package/profile.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/host_transfer.h"
#include "selfcheck/scenario.h"

namespace kelm_selfcheck {
namespace {

void TopologyIsAPermutationWithKnownCorners() {
  const kelm_exchange::Topology topology = kelm_exchange::Topology::w240();
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::vector<uint16_t> sorted = topology.logical_to_physical;
  // Sorting the logical-to-physical table and finding 0 through 1471 in place proves each physical
  // tile appears exactly once.
  std::sort(sorted.begin(), sorted.end());
  for (uint16_t i = 0; i < 1472; ++i) ASSERT_EQ(sorted[i], i);
  EXPECT_EQ(topology.physical(0), 0);
  EXPECT_EQ(topology.physical(1), 2);
  EXPECT_EQ(topology.physical(46), 1409);
  EXPECT_EQ(topology.physical(1471), 63);
}

void LogicalTileBeyondTheDeviceIsReported() {
  // 1472 is one past the last logical tile, so the lookup fails and carries the tile as its error.
  const auto physical = kelm_exchange::Topology::w240().physical(1472);
  ASSERT_FALSE(physical.has_value());
  EXPECT_EQ(physical.error().debug_form(), "Tile(1472)");
  EXPECT_EQ(kelm_runtime::to_error(physical.error()).message, "logical tile 1472 is out of range");
}

void HostPhaseCountOverflowsAtTwoToTheThirtyFirst() {
  // 2^31 − 1 still yields 4294967293, while 2^31 is refused as an overflow.
  EXPECT_EQ(kelm_runtime::host_transfer_phase_count(2147483647u), 4294967293u);
  EXPECT_EQ(kelm_runtime::host_transfer_phase_count(2147483648u).error().message,
            "host phase count overflow");
}

constexpr Scenario SCENARIOS[] = {
    {"TopologyIsAPermutationWithKnownCorners", &TopologyIsAPermutationWithKnownCorners},
    {"LogicalTileBeyondTheDeviceIsReported", &LogicalTileBeyondTheDeviceIsReported},
    {"HostPhaseCountOverflowsAtTwoToTheThirtyFirst", &HostPhaseCountOverflowsAtTwoToTheThirtyFirst},
};

}  // namespace

std::span<const Scenario> model_scenarios() { return SCENARIOS; }

}  // namespace kelm_selfcheck
