// How finely a tile is profiled, and where on a lowered step a profile step
// ends: the two small types that profile_steps.h and the profile's compact
// store (device_profile.h) share.
//
//   kelm_runtime::ProfileGranularity granularity = kelm_runtime::ProfileGranularity::Phase;
//   std::cout << granularity;  // "Phase"
//
// profile_steps.h describes the granularities and the boundaries' invariants.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "kelm/export.h"

namespace kelm_runtime {

// How finely a tile is profiled: Graph, no profile steps; Phase, one step per
// run of compute or idle steps of one phase and two per exchange epoch;
// Step, one per lowered compute or idle step and two per exchange epoch.
enum class ProfileGranularity : uint8_t {
  Graph = 0,
  Phase = 1,
  Step = 2,
};

// "Graph", "Phase" or "Step".
KELM_EXPORT std::string_view debug_text(ProfileGranularity granularity);
KELM_EXPORT std::ostream& operator<<(std::ostream& out, ProfileGranularity granularity);

// The boundary flags of one lowered step.
struct ProfileBoundary {
  bool after_sync = false;  // a profile step ends after this exchange step's sync part
  bool after_step = false;  // a profile step ends after this lowered step

  bool operator==(const ProfileBoundary&) const = default;
};

}  // namespace kelm_runtime
