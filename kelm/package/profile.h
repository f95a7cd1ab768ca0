// The cycle profile of a run: what each profiled step is and when it ran.
//
//   kelm_package::ProfileStep step{.local_index = 0, .phase = 3, .epoch = 0,
//       .operation = "add", .kind = kelm_package::ProfileStepKind::Compute,
//       .kernel = "add_u32", .metadata = {{"worker_count", "6"}}};
//   kelm_package::ProfileStep copy = step;   // deep: owns its own texts and list
//   debug_text(copy.kind);                    // "Compute"
//
// Plain values: copies are deep, nothing is shared between records.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/export.h"

namespace kelm_package {

// One name/value annotation of a profile step.
struct ProfileMetadata {
  std::string name;
  std::string value;

  bool operator==(const ProfileMetadata&) const = default;
};

enum class ProfileStepKind : uint8_t {
  Exchange = 0,
  Compute = 1,
  Synchronization = 2,
  Idle = 3,
};

// The variant's name: "Exchange", "Compute", "Synchronization" or "Idle".
KELM_EXPORT std::string_view debug_text(ProfileStepKind kind);
KELM_EXPORT std::ostream& operator<<(std::ostream& out, ProfileStepKind kind);

// One profiled step of one tile. The 32-bit counters hold the low 32 bits of
// the runtime's 64-bit indices.
struct ProfileStep {
  uint32_t local_index = 0;  // position in the tile's list of profile steps
  uint32_t phase = 0;
  uint32_t epoch = 0;  // 0 for compute and idle steps
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;                     // empty for idle, exchange and synchronisation steps
  std::vector<ProfileMetadata> metadata;  // in the order added

  bool operator==(const ProfileStep&) const = default;
};

// The measured time of one step, counters as the device wrote them.
struct CycleSample {
  ProfileStep step;
  uint32_t start_cycle = 0;
  uint32_t end_cycle = 0;

  bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
  uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;  // one per profile step, in step order

  bool operator==(const TileProfile&) const = default;
};

struct ProfileReport {
  uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;  // in the order of the profile layout

  bool operator==(const ProfileReport&) const = default;
};

}  // namespace kelm_package
