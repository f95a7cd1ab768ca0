// The allocator memory profile: what occupies each tile's memory.
//
// For every logical tile of the schedule, every allocation on it becomes a
// labelled `MemoryRegion`. A label prefers, in this order:
//   1. the names of the bindings whose slices overlap the allocation, sorted
//      and joined with ", " ("bias, weights");
//   2. the kernel command that produces the tensor on the tile
//      ("output of proj", "GEMM accumulator block (2, 5)");
//   3. for an exchange staging buffer of phase p, the command of compute
//      phase p + 1 on the tile that reads the tensor ("input to proj");
//   4. a description of the tensor ("tensor 3 home", "tensor 7 alias of 2",
//      "tensor 9 staging for phase 4").
//
//   kelm_runtime::Result<kelm_package::memory_profile::MemoryProfile> profile =
//       kelm_runtime::allocator_memory_profile(graph);
//   profile->tiles[0].regions;  // ordered by address, live_from, live_until
//
// Ranges are half-open, [start, end); ranges that only touch do not overlap.
// Ends of oversized slices and allocations saturate at 0xFFFFFFFF.
#pragma once

#include "kelm/export.h"
#include "kelm/package/memory_profile.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/executable_graph.h"

namespace kelm_runtime {

// The memory profile of `graph`: one TileMemory per logical tile below the
// schedule's tile_count, in ascending order, framed by the tile memory window.
// Fails with the topology's message ("logical tile 1472 is out of range") for
// a tile_count beyond the device, and with
// "physical tile {tile} of binding {name} is out of range" for a binding slice
// on a physical tile the device does not have.
[[nodiscard]] KELM_EXPORT Result<kelm_package::memory_profile::MemoryProfile>
allocator_memory_profile(const ExecutableGraph& graph);

}  // namespace kelm_runtime
