#include "kelm/runtime/profiling/allocator_memory_profile.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "kelm/exchange/topology.h"
#include "kelm/package/binding.h"
#include "kelm/package/memory_window.h"

namespace kelm_runtime {
namespace {

using kelm_compiler::Allocation;
using kelm_compiler::AllocationKind;
using kelm_compiler::KernelCommand;
using kelm_compiler::Phase;
using kelm_package::memory_profile::MemoryProfile;
using kelm_package::memory_profile::MemoryRegion;
using kelm_package::memory_profile::TileMemory;

constexpr uint32_t SATURATED = std::numeric_limits<uint32_t>::max();

// One binding slice on a tile: [start, end), named after its binding.
struct BindingInterval {
  uint32_t start = 0;
  uint32_t end = 0;
  std::string_view name;  // borrowed from the graph's binding
};

// The binding slices of one physical tile, sorted by (start, end), and the
// running maximum of their ends: prefix_ends[i] = max end of intervals 0..i.
// The running maximum lets an overlap search walking backwards stop as soon as
// no earlier interval can reach the allocation.
struct TileBindings {
  std::vector<BindingInterval> intervals;
  std::vector<uint32_t> prefix_ends;
};

std::string_view command_label(const KernelCommand& command) {
  const auto it = command.metadata.find("label");
  return it != command.metadata.end() ? std::string_view(it->second)
                                      : std::string_view(command.specialization.operation);
}

Result<std::vector<TileBindings>> group_binding_slices(const ExecutableGraph& graph,
                                                       uint64_t tile_count) {
  std::vector<TileBindings> tiles(tile_count);
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const kelm_package::Binding& binding : *bindings) {
      for (const kelm_package::RegionSlice& slice : binding.slices) {
        if (slice.tile >= tile_count) {
          return fail(fmt::format("physical tile {} of binding {} is out of range", slice.tile,
                                  binding.name));
        }
        const uint32_t size =
            slice.size > SATURATED ? SATURATED : static_cast<uint32_t>(slice.size);
        tiles[slice.tile].intervals.push_back(BindingInterval{
            .start = slice.tile_address,
            .end = saturating_add(slice.tile_address, size),
            .name = binding.name,
        });
      }
    }
  }
  for (TileBindings& tile : tiles) {
    // Names of intervals with equal start and end may come in any order: the
    // names found are sorted before use.
    std::ranges::sort(tile.intervals, {}, [](const BindingInterval& interval) {
      return std::tuple(interval.start, interval.end);
    });
    tile.prefix_ends.reserve(tile.intervals.size());
    uint32_t running_end = 0;
    for (const BindingInterval& interval : tile.intervals) {
      running_end = std::max(running_end, interval.end);
      tile.prefix_ends.push_back(running_end);
    }
  }
  return tiles;
}

// The names of the bindings overlapping [address, end), ascending, each once.
std::vector<std::string_view> overlapping_binding_names(const TileBindings& tile, uint32_t address,
                                                        uint32_t end) {
  // Only intervals that start before the allocation ends can overlap it.
  const auto past = std::ranges::partition_point(
      tile.intervals, [end](const BindingInterval& interval) { return interval.start < end; });
  std::vector<std::string_view> names;
  for (size_t i = static_cast<size_t>(past - tile.intervals.begin()); i-- > 0;) {
    if (tile.prefix_ends[i] <= address) break;
    if (tile.intervals[i].end > address) names.push_back(tile.intervals[i].name);
  }
  std::ranges::sort(names);
  const auto duplicates = std::ranges::unique(names);
  names.erase(duplicates.begin(), duplicates.end());
  return names;
}

AllocationOutputNames producing_command_names(const kelm_compiler::Schedule& schedule) {
  AllocationOutputNames names;
  for (const Phase& phase : schedule.phases) {
    const auto* compute = std::get_if<Phase::Compute>(&phase.variant);
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      // The first producer in schedule order names the tensor.
      const auto [it, inserted] = names.try_emplace({command.tile, command.output});
      if (inserted) it->second = allocation_command_name(command);
    }
  }
  return names;
}

std::string_view category_of(const AllocationKind& kind) {
  struct Visitor {
    std::string_view operator()(const AllocationKind::Home&) const { return "home"; }
    std::string_view operator()(const AllocationKind::HomeAlias&) const { return "home_alias"; }
    std::string_view operator()(const AllocationKind::ExchangeStaging&) const {
      return "exchange_staging";
    }
  };
  return std::visit(Visitor{}, kind.variant);
}

// The command of compute phase `phase` + 1 that reads the staged tensor on
// its tile, if there is one. Checking `phase` first keeps `phase + 1` from
// wrapping to phase 0: the largest index has no next phase.
const KernelCommand* staged_tensor_reader(const kelm_compiler::Schedule& schedule,
                                          const Allocation& allocation, uint64_t phase) {
  if (phase >= schedule.phases.size() || phase + 1 >= schedule.phases.size()) return nullptr;
  const auto* next = std::get_if<Phase::Compute>(&schedule.phases[phase + 1].variant);
  if (next == nullptr) return nullptr;
  for (const KernelCommand& command : next->commands) {
    if (command.tile == allocation.tile &&
        std::ranges::find(command.inputs, allocation.tensor) != command.inputs.end()) {
      return &command;
    }
  }
  return nullptr;
}

}  // namespace

std::string allocation_command_name(const KernelCommand& command) {
  if (command.specialization.operation.starts_with("gemm_")) {
    const auto row = command.metadata.find("output_block_row");
    const auto column = command.metadata.find("output_block_column");
    if (row != command.metadata.end() && column != command.metadata.end()) {
      return fmt::format("GEMM accumulator block ({}, {})", row->second, column->second);
    }
  }
  return fmt::format("output of {}", command_label(command));
}

std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string_view> binding_names,
                                    const AllocationOutputNames& output_names) {
  if (!binding_names.empty()) return fmt::format("{}", fmt::join(binding_names, ", "));
  if (const auto it = output_names.find(std::pair(allocation.tile, allocation.tensor));
      it != output_names.end()) {
    return it->second;
  }
  struct Visitor {
    const ExecutableGraph& graph;
    const Allocation& allocation;

    std::string operator()(const AllocationKind::Home&) const {
      return fmt::format("tensor {} home", allocation.tensor.index);
    }
    std::string operator()(const AllocationKind::HomeAlias& alias) const {
      return fmt::format("tensor {} alias of {}", allocation.tensor.index, alias.source.index);
    }
    std::string operator()(const AllocationKind::ExchangeStaging& staging) const {
      if (const KernelCommand* reader =
              staged_tensor_reader(graph.schedule, allocation, staging.phase)) {
        return fmt::format("input to {}", command_label(*reader));
      }
      return fmt::format("tensor {} staging for phase {}", allocation.tensor.index, staging.phase);
    }
  };
  return std::visit(Visitor{graph, allocation}, allocation.kind.variant);
}

Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
  const kelm_compiler::Schedule& schedule = graph.schedule;
  const kelm_exchange::Topology topology = kelm_exchange::Topology::w240();
  Result<std::vector<TileBindings>> bindings = group_binding_slices(graph, topology.tile_count());
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  const AllocationOutputNames output_names = producing_command_names(schedule);

  // Allocations per logical tile, in stored order; those on tiles at or above
  // tile_count belong to no profiled tile.
  std::vector<std::vector<const Allocation*>> allocations_by_tile(schedule.tile_count);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile < schedule.tile_count) {
      allocations_by_tile[allocation.tile].push_back(&allocation);
    }
  }

  MemoryProfile profile;
  profile.memory_base = kelm_package::TILE_MEMORY_BASE;
  profile.memory_size = kelm_package::TILE_MEMORY_SIZE;
  profile.tiles.reserve(schedule.tile_count);
  for (uint16_t logical = 0; logical < schedule.tile_count; ++logical) {
    const auto physical = topology.physical(logical);
    if (!physical) return std::unexpected(to_error(physical.error()));
    const TileBindings& tile_bindings = (*bindings)[*physical];

    std::vector<MemoryRegion> regions;
    regions.reserve(allocations_by_tile[logical].size());
    for (const Allocation* allocation : allocations_by_tile[logical]) {
      const uint32_t end = saturating_add(allocation->address, allocation->size);
      const std::vector<std::string_view> names =
          overlapping_binding_names(tile_bindings, allocation->address, end);
      regions.push_back(MemoryRegion{
          .address = allocation->address,
          .size = allocation->size,
          .category = std::string(category_of(allocation->kind)),
          .name = allocation_profile_name(graph, *allocation, names, output_names),
          .tensor = allocation->tensor.index,
          .live_from = allocation->live_from,
          .live_until = allocation->live_until,
      });
    }
    // Regions equal in address and lifetime keep their allocation order: the
    // position breaks the tie. (Not std::stable_sort: with clang, libstdc++ 12's
    // implementation trips a deprecation warning, an error in warnings-clean builds.)
    std::vector<size_t> order(regions.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::ranges::sort(order, {}, [&regions](size_t i) {
      return std::tuple(regions[i].address, regions[i].live_from, regions[i].live_until, i);
    });
    TileMemory tile{.logical_tile = logical, .physical_tile = *physical, .regions = {}};
    tile.regions.reserve(regions.size());
    for (const size_t i : order) tile.regions.push_back(std::move(regions[i]));
    profile.tiles.push_back(std::move(tile));
  }
  return profile;
}

}  // namespace kelm_runtime
