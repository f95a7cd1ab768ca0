#include "selfcheck/scenario.h"

namespace kelm_selfcheck {

std::span<const Scenario> profiling_scenarios() { return {}; }

}  // namespace kelm_selfcheck
