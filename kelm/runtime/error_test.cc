/*
 * Tests the error helpers. An exchange error becomes an Error holding its display message. The
 * checked helpers succeed up to their type's limit and fail one step past it. internal_error kills
 * the process after printing its text.
 */
#include "kelm/runtime/error.h"

#include <gtest/gtest.h>

#include "kelm/compiler/schedule.h"
#include "kelm/exchange/topology.h"

namespace kelm_runtime {
namespace {

TEST(ErrorTest, ExchangeErrorBecomesItsDisplayMessage) {
  // Logical tile 1472 is out of range for the w240 topology, so physical() yields an exchange
  // error to convert.
  const auto physical = kelm_exchange::Topology::w240().physical(1472);
  ASSERT_FALSE(physical.has_value());
  EXPECT_EQ(to_error(physical.error()), Error{"logical tile 1472 is out of range"});
}

TEST(ErrorTest, CheckedHelpers) {
  EXPECT_EQ(checked_cast<uint16_t>(uint64_t{65535}), uint16_t{65535});
  EXPECT_EQ(checked_cast<uint16_t>(uint64_t{65536}).error().message,
            "out of range integral type conversion attempted");
  // -1 is not in range for uint32_t, so std::in_range refuses it instead of letting it wrap to a
  // large value.
  EXPECT_FALSE(checked_cast<uint32_t>(-1).has_value());
  // 0xFFFFFFF0 + 15 is exactly 0xFFFFFFFF, the largest sum that fits. Adding 16 would reach 2^32
  // and fails.
  EXPECT_EQ(checked_add(0xFFFFFFF0u, 15u, "overflow"), 0xFFFFFFFFu);
  EXPECT_EQ(checked_add(0xFFFFFFF0u, 16u, "overflow").error().message, "overflow");
  EXPECT_EQ(checked_mul(0x80000000u, 2u, "too big").error().message, "too big");
  EXPECT_EQ(saturating_add(0xFFFFFFF0u, 0x20u), 0xFFFFFFFFu);
}

TEST(ErrorTest, InactiveExchangeWordIsTheSelectorZeroInstruction) {
  EXPECT_EQ(kelm_compiler::INACTIVE_EXCHANGE_WORD, kelm_exchange::sans(0));
}

TEST(ErrorDeathTest, InternalErrorStopsTheProcess) {
  // EXPECT_DEATH runs the call in a child process and matches its stderr against the expected
  // text.
  EXPECT_DEATH(internal_error("expected a compute phase"),
               "internal error: expected a compute phase");
}

}  // namespace
}  // namespace kelm_runtime
