#include "selfcheck/scenario.h"

namespace kelm_selfcheck {

std::span<const Scenario> placement_scenarios() { return {}; }

}  // namespace kelm_selfcheck
