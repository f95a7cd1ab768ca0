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
// The labelling rules are also offered one allocation at a time:
//
//   kelm_runtime::AllocationOutputNames output_names;
//   output_names.try_emplace(std::pair(command.tile, command.output),
//                            kelm_runtime::allocation_command_name(command));
//   std::string name =
//       kelm_runtime::allocation_profile_name(graph, allocation, {}, output_names);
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

// (logical tile, tensor) -> the name of the command that produces the tensor
// on that tile: the first such command in schedule order. Hashing is seeded
// per process, so the map serves lookups only and is never iterated into a
// result.
using AllocationOutputNames =
    absl::flat_hash_map<std::pair<uint16_t, kelm_compiler::TensorId>, std::string>;

// The name a kernel command gives the tensor it produces:
// "GEMM accumulator block ({row}, {column})" when its operation name starts
// with "gemm_" and its metadata holds both "output_block_row" and
// "output_block_column" (their values as stored), else "output of {label}"
// with the command's "label" metadata or, without one, its operation name.
// Never fails.
KELM_EXPORT std::string allocation_command_name(const kelm_compiler::KernelCommand& command);

// The label of one allocation of `graph`, by the first rule that applies:
//   1. `binding_names` (the bindings overlapping the allocation, sorted and
//      each named once) joined with ", ";
//   2. the entry of `output_names` for (allocation tile, allocation tensor);
//   3. for exchange staging of phase p, "input to {label}" of the first
//      command of compute phase p + 1 on the allocation's tile that reads the
//      tensor;
//   4. "tensor {t} home", "tensor {t} alias of {source}" or
//      "tensor {t} staging for phase {p}", by the allocation's kind.
// Never fails. `allocator_memory_profile` labels every region this way.
KELM_EXPORT std::string allocation_profile_name(const ExecutableGraph& graph,
                                                const kelm_compiler::Allocation& allocation,
                                                std::span<const std::string_view> binding_names,
                                                const AllocationOutputNames& output_names);

}  // namespace kelm_runtime
