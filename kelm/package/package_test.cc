/*
 * Tests the debug texts of ProfileStepKind and their stream output, that copying a ProfileStep is
 * deep, and the bounds of the tile memory window.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "kelm/package/memory_window.h"
#include "kelm/package/profile.h"

namespace kelm_package {
namespace {

TEST(ProfileStepKindTest, DebugTextsInDiscriminantOrder) {
  const char* expected[] = {"Exchange", "Compute", "Synchronization", "Idle"};
  // Casts 0..3 to the enumeration, so the texts must stay in discriminant order.
  for (uint8_t discriminant = 0; discriminant < 4; ++discriminant) {
    const auto kind = static_cast<ProfileStepKind>(discriminant);
    EXPECT_EQ(debug_text(kind), expected[discriminant]);
    std::ostringstream out;
    out << kind;
    EXPECT_EQ(out.str(), expected[discriminant]);
  }
}

TEST(ProfileStepTest, CopyIsDeep) {
  const ProfileStep source{.local_index = 2,
                           .phase = 5,
                           .epoch = 1,
                           .operation = "add",
                           .kind = ProfileStepKind::Compute,
                           .kernel = "add_u32",
                           .metadata = {{"worker_count", "6"}, {"label", "sum"}}};
  // Changing the copy's metadata and operation below must leave the source untouched.
  ProfileStep copy = source;
  EXPECT_EQ(copy, source);

  copy.metadata.push_back({"extra", "1"});
  copy.metadata[0].value = "7";
  copy.operation += "_changed";
  EXPECT_EQ(source.metadata.size(), 2u);
  EXPECT_EQ(source.metadata[0].value, "6");
  EXPECT_EQ(source.operation, "add");
}

TEST(MemoryWindowTest, BoundsOfTheWindow) {
  EXPECT_EQ(TILE_MEMORY_BASE + TILE_MEMORY_SIZE, 0xE8000u);
  EXPECT_TRUE(in_tile_memory_window(0xE7FF0, 16));
  // 0xE7FF4 + 16 ends at 0xE8004, past TILE_MEMORY_END.
  EXPECT_FALSE(in_tile_memory_window(0xE7FF4, 16));
  EXPECT_FALSE(in_tile_memory_window(0x4BFF0, 16));
  // A zero-sized range at the base lies inside the window.
  EXPECT_TRUE(in_tile_memory_window(0x4C000, 0));
  // The end is summed in 64 bits, so 0xFFFFFFF0 + 0x20 does not wrap to 0x10 and pass the end
  // check.
  EXPECT_FALSE(in_tile_memory_window(0xFFFFFFF0, 0x20));  // no wrap-around
}

}  // namespace
}  // namespace kelm_package
