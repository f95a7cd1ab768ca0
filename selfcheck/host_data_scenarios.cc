#include "selfcheck/scenario.h"

namespace kelm_selfcheck {

std::span<const Scenario> host_data_scenarios() { return {}; }

}  // namespace kelm_selfcheck
