// The most bytes of one tile's memory in use at once, from the allocator
// memory profile.
//
//   const uint64_t peak = kelm_report::peak_bytes_in_use(profile.tiles[0]);
//   const double share = static_cast<double>(peak) / profile.memory_size;
//
// The bytes in use at a phase are the union of the address ranges of the
// regions live in it (lifetimes as memory_svg.h describes them), so an alias
// that shares its source's bytes counts once; the peak is the most over all
// phases, found by a sweep over the tile's lifetime starts and ends. The
// device picture of memory_svg.h colours each tile by it.
#pragma once

#include <cstdint>

#include "kelm/export.h"
#include "kelm/package/memory_profile.h"

namespace kelm_report {

// The most bytes of the tile's memory in use at once, over all phases: at each
// phase, the size of the union of the address ranges of the regions live in it.
// Regions of size 0 hold nothing; a region that reaches past 32 bits of
// address is counted whole.
KELM_EXPORT uint64_t peak_bytes_in_use(const kelm_package::memory_profile::TileMemory& tile);

}  // namespace kelm_report
