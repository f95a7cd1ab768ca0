/*
 * Checks host_transfer_phase_count against the 2n - 1 rule using fixed landmarks, a round-trip
 * property over 1 to 1023 transfers, and overflow once doubling passes 32 bits.
 */
#include "kelm/runtime/host_transfer.h"

#include <gtest/gtest.h>

namespace kelm_runtime {
namespace {

TEST(HostTransferPhaseCountTest, Landmarks) {
  struct Case {
    uint32_t transfers;
    uint32_t phases;
  };
  // 2^31 - 1 is the largest count whose double fits in 32 bits: 4294967294 - 1 = 4294967293.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 3}, {1023, 2045}, {2147483647u, 4294967293u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transfers);
    EXPECT_EQ(host_transfer_phase_count(c.transfers), c.phases);
  }
}

TEST(HostTransferPhaseCountTest, OddAndHalfRoundedUpGivesTheCountBack) {
  for (uint32_t transfers = 1; transfers <= 1023; ++transfers) {
    const uint32_t phases = host_transfer_phase_count(transfers).value();
    ASSERT_EQ(phases % 2, 1u) << transfers;
    // An odd count 2n - 1 gives back n as (phases + 1) / 2; for example, 5 phases give 3.
    ASSERT_EQ((phases + 1) / 2, transfers);
  }
}

TEST(HostTransferPhaseCountTest, OverflowFromTwoToTheThirtyFirst) {
  // 2^31 doubles to 2^32, which already overflows uint32_t.
  for (uint32_t transfers : {2147483648u, 4294967295u}) {
    EXPECT_EQ(host_transfer_phase_count(transfers).error().message, "host phase count overflow");
  }
}

}  // namespace
}  // namespace kelm_runtime
