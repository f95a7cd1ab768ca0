#include "selfcheck/scenario.h"

namespace kelm_selfcheck {

std::span<const Scenario> static_template_scenarios() { return {}; }

}  // namespace kelm_selfcheck
