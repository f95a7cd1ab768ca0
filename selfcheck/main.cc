// The self-check program: registers the library's named scenarios with
// GoogleTest, in a fixed order, and lets it run and report them. The exit
// status is non-zero when any scenario fails.
#include <gtest/gtest.h>

#include <span>

#include "selfcheck/scenario.h"

namespace {

void register_scenarios(const char* suite, std::span<const kelm_selfcheck::Scenario> scenarios) {
  for (const kelm_selfcheck::Scenario& scenario : scenarios) {
    auto run = scenario.run;
    testing::RegisterTest(suite, scenario.name, nullptr, nullptr, __FILE__, __LINE__,
                          [run]() -> testing::Test* {
                            struct ScenarioTest : testing::Test {
                              explicit ScenarioTest(void (*body)()) : body_(body) {}
                              void TestBody() override { body_(); }
                              void (*body_)();
                            };
                            return new ScenarioTest(run);
                          });
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  register_scenarios("RecordsAndTopology", kelm_selfcheck::model_scenarios());
  register_scenarios("Placement", kelm_selfcheck::placement_scenarios());
  register_scenarios("StaticTemplates", kelm_selfcheck::static_template_scenarios());
  register_scenarios("Profiling", kelm_selfcheck::profiling_scenarios());
  register_scenarios("HostDataPath", kelm_selfcheck::host_data_scenarios());
  return RUN_ALL_TESTS();
}
