// The labelling rules of the allocator memory profile, one allocation at a
// time: what `allocator_memory_profile` computes for a whole graph at once,
// written out rule by rule so that tests can hold the two against each other.
// Not part of the public interface.
//
//   kelm_runtime::internal::AllocationOutputNames output_names;
//   output_names.try_emplace(std::pair(command.tile, command.output),
//                            kelm_runtime::internal::allocation_command_name(command));
//   kelm_runtime::internal::allocation_profile_name(graph, allocation, {}, output_names);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "kelm/compiler/schedule.h"
#include "kelm/runtime/executable_graph.h"

namespace kelm_runtime::internal {

// (logical tile, tensor) -> the name of the first command in schedule order
// that produces the tensor on that tile. Only looked up, never iterated.
using AllocationOutputNames =
    absl::flat_hash_map<std::pair<uint16_t, kelm_compiler::TensorId>, std::string>;

// The name a producing command gives its output: "GEMM accumulator block
// ({row}, {column})" for a "gemm_" operation that carries output_block_row and
// output_block_column, else "output of {label}" with the "label" metadata or,
// without one, the operation name.
std::string allocation_command_name(const kelm_compiler::KernelCommand& command);

// The label of one allocation, by the first rule that applies (see
// kelm/runtime/profiling/allocator_memory_profile.h). `binding_names` are the
// overlapping bindings, already sorted and each named once.
std::string allocation_profile_name(const ExecutableGraph& graph,
                                    const kelm_compiler::Allocation& allocation,
                                    std::span<const std::string_view> binding_names,
                                    const AllocationOutputNames& output_names);

}  // namespace kelm_runtime::internal
