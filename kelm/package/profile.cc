#include "kelm/package/profile.h"

namespace kelm_package {

std::string_view debug_text(ProfileStepKind kind) {
  switch (kind) {
    case ProfileStepKind::Exchange:
      return "Exchange";
    case ProfileStepKind::Compute:
      return "Compute";
    case ProfileStepKind::Synchronization:
      return "Synchronization";
    case ProfileStepKind::Idle:
      return "Idle";
  }
  // Only reachable through a value cast from outside the enumeration.
  return "ProfileStepKind(?)";
}

std::ostream& operator<<(std::ostream& out, ProfileStepKind kind) {
  return out << debug_text(kind);
}

}  // namespace kelm_package
