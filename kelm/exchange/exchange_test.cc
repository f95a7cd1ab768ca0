/*
 * Tests the logical-to-physical tile map of the 1472-tile device and its out-of-range error. They
 * also check the exchange instruction word from sans and the message and debug text of every
 * ExchangeError variant.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "kelm/exchange/exchange_error.h"
#include "kelm/exchange/topology.h"

namespace kelm_exchange {
namespace {

// Sorting the map and comparing it with 0..1471 proves each physical tile appears exactly once.
TEST(TopologyTest, W240IsAPermutationOfAllTiles) {
  const Topology topology = Topology::w240();
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::vector<uint16_t> sorted = topology.logical_to_physical;
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint16_t> expected(1472);
  std::iota(expected.begin(), expected.end(), uint16_t{0});
  EXPECT_EQ(sorted, expected);
}

// Worked through the formula: logical 46 gives pair 23, side 0 and band 1. The band is odd, so the
// row is 22 - 0 = 22, and the column is 4*0 + 1 + 0 = 1, so the physical tile is 64*22 + 1 = 1409.
TEST(TopologyTest, LogicalToPhysicalWorkedRows) {
  struct Case {
    uint16_t logical;
    uint16_t physical;
  };
  // Even bands climb the rows, odd bands come back down; pairs sit two columns apart.
  const Case cases[] = {{0, 0},     {1, 2},     {2, 64},    {3, 66},    {44, 1408},
                        {45, 1410}, {46, 1409}, {47, 1411}, {48, 1345}, {91, 3},
                        {92, 4},    {93, 6},    {1470, 61}, {1471, 63}};
  const Topology topology = Topology::w240();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logical);
    EXPECT_EQ(w240_logical_to_physical(c.logical), c.physical);
    // The free function and the prebuilt table must agree for every case.
    EXPECT_EQ(topology.physical(c.logical), c.physical);
  }
  // Any 16-bit input stays in range of the formula (no overflow).
  // pair 32767: band 1424 (even), row 15, side 1.
  EXPECT_EQ(w240_logical_to_physical(65535), 64 * 15 + 4 * 712 + 2);
}

// The error carries the offending logical tile, including 65535, whose formula value would still
// fit in 16 bits.
TEST(TopologyTest, TileAtOrBeyondTheCountIsAnError) {
  const Topology topology = Topology::w240();
  for (uint16_t logical : {uint16_t{1472}, uint16_t{65535}}) {
    const auto physical = topology.physical(logical);
    ASSERT_FALSE(physical.has_value());
    EXPECT_EQ(physical.error(), ExchangeError{ExchangeError::Tile{logical}});
  }
  EXPECT_EQ(topology.physical(1472).error().message(), "logical tile 1472 is out of range");
  // A default Topology has an empty table, so even tile 0 is out of range.
  EXPECT_FALSE(Topology{}.physical(0).has_value());
}

// The selector fills the low byte and the rest of the word stays 0x40C00000.
TEST(SansTest, SelectorInTheLowByte) {
  EXPECT_EQ(sans(0), 0x40C00000u);
  EXPECT_EQ(sans(1), 0x40C00001u);
  EXPECT_EQ(sans(255), 0x40C000FFu);
}

TEST(ExchangeErrorTest, MessagesAndDebugForms) {
  struct Case {
    ExchangeError error;
    const char* message;
    const char* debug;
  };
  // Address appears twice so that zero shows as "0x0" in the message and as "Address(0)" in the
  // debug form.
  const Case cases[] = {
      {{ExchangeError::Tile{1472}}, "logical tile 1472 is out of range", "Tile(1472)"},
      {{ExchangeError::DuplicateTile{}}, "exchange endpoints must be distinct", "DuplicateTile"},
      {{ExchangeError::Count{0}}, "exchange count 0 is outside 1..=4148", "Count(0)"},
      {{ExchangeError::ReceiverSet{}}, "invalid multicast receiver set", "ReceiverSet"},
      {{ExchangeError::Schedule{"too many epochs"}},
       "exchange schedule is not encodable: too many epochs",
       "Schedule(\"too many epochs\")"},
      {{ExchangeError::Address{0x1234}}, "tile address 0x1234 is not encodable", "Address(4660)"},
      {{ExchangeError::Address{0}}, "tile address 0x0 is not encodable", "Address(0)"},
      {{ExchangeError::HostPacket{}},
       "host exchange address or length is not encodable",
       "HostPacket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_form(), c.debug);
  }
  // Pins Address as alternative 5, so reordering the variant list is caught.
  EXPECT_EQ(ExchangeError{ExchangeError::Address{0}}.variant.index(), 5u);
}

}  // namespace
}  // namespace kelm_exchange
