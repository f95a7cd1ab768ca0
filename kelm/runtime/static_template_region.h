// A region of repeated work on one tile that is planned as one static template.
//
//   kelm_runtime::StaticTemplateRegion region{
//       .name = "encoder_layer",
//       .phase_instances = {{0, 2}, {2, 4}},  // two instances, two phases each
//   };
//
// Instances are named by ranges of global phases, so one instance may sit at
// any phases of the schedule; relative phase r of instance i is global phase
// phase_instances[i].start + r. See static_codegen/plan.h for the planner.
#pragma once

#include <string>
#include <vector>

#include "kelm/runtime/ranges.h"

namespace kelm_runtime {

struct StaticTemplateRegion {
  std::string name;                         // copied into the plan and used in error messages
  std::vector<IndexRange> phase_instances;  // [start, end) of global phases, per instance

  bool operator==(const StaticTemplateRegion&) const = default;
};

}  // namespace kelm_runtime
