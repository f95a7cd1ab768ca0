#include "kelm/version.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelm_runtime {
namespace {

// The header is generated from the project version that CMake passes here as
// KELM_PROJECT_VERSION; the library's text, the macros and the project must agree.
TEST(VersionTest, LibraryTextMatchesTheMacrosAndTheProjectVersion) {
  EXPECT_EQ(version(), KELM_VERSION_STRING);
  EXPECT_EQ(version(),
            fmt::format("{}.{}.{}", KELM_VERSION_MAJOR, KELM_VERSION_MINOR, KELM_VERSION_PATCH));
  EXPECT_EQ(version(), KELM_PROJECT_VERSION);
}

}  // namespace
}  // namespace kelm_runtime
