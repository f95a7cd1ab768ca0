// Internal to the report component: the lifetime of a memory region, as
// the memory pictures and the peak-bytes analysis read it (memory_svg.h
// describes the convention).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "kelm/package/memory_profile.h"
#include "kelm/runtime/error.h"

namespace kelm_report::internal {

// A live_until of this value is an open lifetime.
inline constexpr uint64_t OPEN = std::numeric_limits<uint64_t>::max();

// The phase at which a region stops being live; OPEN for an open lifetime.
// An empty or inverted lifetime counts as the single phase live_from.
inline uint64_t end_phase(const kelm_package::memory_profile::MemoryRegion& region) {
  if (region.live_until == OPEN) return OPEN;
  return std::max(region.live_until, kelm_runtime::saturating_add(region.live_from, uint64_t{1}));
}

// The end of the region's address range, past 32 bits where it reaches there.
inline uint64_t region_end(const kelm_package::memory_profile::MemoryRegion& region) {
  return uint64_t{region.address} + region.size;
}

}  // namespace kelm_report::internal
