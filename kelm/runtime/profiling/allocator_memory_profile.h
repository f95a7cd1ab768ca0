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

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "kelm/compiler/schedule.h"
#include "kelm/package/memory_profile.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/executable_graph.h"

namespace kelm_runtime {

// (logical tile, tensor) -> the name of the first command in schedule order
// that produces the tensor on that tile. Only looked up, never iterated.
using AllocationOutputNames =
    absl::flat_hash_map<std::pair<uint16_t, kelm_compiler::TensorId>, std::string>;

// The memory profile of `graph`: one TileMemory per logical tile below the
// schedule's tile_count, in ascending order, framed by the tile memory window.
// Fails with the topology's message ("logical tile 1472 is out of range") for
// a tile_count beyond the device, and with
// "physical tile {tile} of binding {name} is out of range" for a binding slice
// on a physical tile the device does not have.
[[nodiscard]] Result<kelm_package::memory_profile::MemoryProfile> allocator_memory_profile(
    const ExecutableGraph& graph);

// The name a producing command gives its output: "GEMM accumulator block
// ({row}, {column})" for a "gemm_" operation that carries output_block_row and
// output_block_column, else "output of {label}" with the "label" metadata or,
// without one, the operation name.
std::string allocation_command_name(const kelm_compiler::KernelCommand& command);

// The label of one allocation, by the first rule that applies (see the file
// comment). `binding_names` are the overlapping bindings, already sorted.
std::string allocation_profile_name(const ExecutableGraph& graph,
                                    const kelm_compiler::Allocation& allocation,
                                    std::span<const std::string_view> binding_names,
                                    const AllocationOutputNames& output_names);

}  // namespace kelm_runtime
