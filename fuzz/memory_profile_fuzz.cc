// The allocator memory profile against a model of its labels.
//
// Every allocation on a profiled tile must come back as one region with its
// own address, size, category, tensor and lifetime, regions ordered by
// address and lifetime, tiles in logical order with their physical numbers.
// Labels follow the model: overlapping binding slices first (on the tile's
// physical number, touching ranges excluded, ends saturating), then the first
// producing command, then the reader of a staged tensor, then the tensor
// description. Failures are those of the model, in the same order.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_check.h"
#include "kelm/exchange/topology.h"
#include "kelm/package/memory_window.h"
#include "kelm/runtime/profiling/allocator_memory_profile.h"

namespace {

using kelm_compiler::Allocation;
using kelm_compiler::AllocationKind;
using kelm_compiler::KernelCommand;
using kelm_compiler::Phase;

// Device tile limit for the model: a binding slice on a physical tile at or above it, or a tile
// count above it, is an expected failure.
constexpr uint16_t kDeviceTiles = 1472;

// Clamps the size first so the 64-bit sum cannot wrap, then clamps the end. For example, start
// 0xFFFFFFF0 with size 0x20 gives 0x1_0000_0010, which becomes UINT32_MAX.
uint32_t saturated_end(uint32_t start, uint64_t size) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{start} + std::min<uint64_t>(size, UINT32_MAX), UINT32_MAX));
}

// Uses the "label" metadata when present; otherwise the operation name, so an unlabelled add gives
// "add_f16".
std::string label_of(const KernelCommand& command) {
  const auto it = command.metadata.find("label");
  return it != command.metadata.end() ? it->second : command.specialization.operation;
}

std::string model_name(const kelm_runtime::ExecutableGraph& graph, const Allocation& allocation) {
  // Slices carry physical tile numbers and allocations carry logical ones, so the allocation's
  // tile is converted before comparing.
  const uint16_t physical = kelm_exchange::w240_logical_to_physical(allocation.tile);
  const uint32_t end = saturated_end(allocation.address, allocation.size);
  std::vector<std::string> names;
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const auto& binding : *bindings) {
      for (const auto& slice : binding.slices) {
        const uint32_t slice_end = saturated_end(slice.tile_address, slice.size);
        // Uses half-open overlap, so touching ranges do not match. An allocation [0x60000,
        // 0x60010) misses a slice starting at 0x60010. A zero-size allocation at 0x60010 still
        // matches a slice [0x60000, 0x60020).
        if (slice.tile == physical && slice.tile_address < end && allocation.address < slice_end) {
          names.push_back(binding.name);
        }
      }
    }
  }
  // Sorting and removing duplicates lists a binding once even when several of its slices overlap.
  // It also merges equal names from different bindings, so the result reads like "a, c".
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (!names.empty()) return fmt::format("{}", fmt::join(names, ", "));
  // Exchange phases are skipped. The first matching command in phase order and then command order
  // decides the label, even if later commands also produce the tensor.
  for (const Phase& phase : graph.schedule.phases) {
    const auto* compute = std::get_if<Phase::Compute>(&phase.variant);
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (command.tile != allocation.tile || command.output != allocation.tensor) continue;
      const auto row = command.metadata.find("output_block_row");
      const auto column = command.metadata.find("output_block_column");
      // Only a gemm_ operation with both block keys gets the block label, e.g. "GEMM accumulator
      // block (2, 5)". Any other producer returns "output of " plus its label.
      if (command.specialization.operation.starts_with("gemm_") && row != command.metadata.end() &&
          column != command.metadata.end()) {
        return fmt::format("GEMM accumulator block ({}, {})", row->second, column->second);
      }
      return "output of " + label_of(command);
    }
  }
  if (std::holds_alternative<AllocationKind::Home>(allocation.kind.variant)) {
    return fmt::format("tensor {} home", allocation.tensor.index);
  }
  if (const auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.variant)) {
    return fmt::format("tensor {} alias of {}", allocation.tensor.index, alias->source.index);
  }
  // Home and HomeAlias have already returned, so the kind must be ExchangeStaging here; std::get
  // throws std::bad_variant_access otherwise.
  const uint64_t p = std::get<AllocationKind::ExchangeStaging>(allocation.kind.variant).phase;
  // The first test keeps p + 1 from wrapping. With p = UINT64_MAX, p + 1 is 0, which would pass
  // the second test alone.
  if (p < graph.schedule.phases.size() && p + 1 < graph.schedule.phases.size()) {
    // Only a compute phase right after the staging phase can name a reader. The first command on
    // the same logical tile that lists the tensor as an input gives, e.g., "input to proj".
    if (const auto* next = std::get_if<Phase::Compute>(&graph.schedule.phases[p + 1].variant)) {
      for (const KernelCommand& command : next->commands) {
        if (command.tile == allocation.tile &&
            std::find(command.inputs.begin(), command.inputs.end(), allocation.tensor) !=
                command.inputs.end()) {
          return "input to " + label_of(command);
        }
      }
    }
  }
  return fmt::format("tensor {} staging for phase {}", allocation.tensor.index, p);
}

std::string category(const AllocationKind& kind) {
  if (std::holds_alternative<AllocationKind::Home>(kind.variant)) return "home";
  if (std::holds_alternative<AllocationKind::HomeAlias>(kind.variant)) return "home_alias";
  return "exchange_staging";
}

// Tiles 0 to 4 serve as logical numbers for commands and allocations and, mapped to physical
// numbers, for slices, so matches happen often.
uint16_t small_tile(FuzzedDataProvider& data) {
  return data.ConsumeIntegralInRange<uint16_t>(0, 4);
}

// Up to five phases; a compute phase has up to three commands on small tiles.
void draw_phases(FuzzedDataProvider& data, kelm_compiler::Schedule& schedule) {
  const size_t phases = data.ConsumeIntegralInRange<size_t>(0, 5);
  for (size_t p = 0; p < phases; ++p) {
    // One phase in three is an exchange phase with no commands.
    if (data.ConsumeIntegralInRange<int>(0, 2) == 0) {
      schedule.phases.push_back({Phase::Exchange{}});
      continue;
    }
    Phase::Compute compute;
    compute.commands.resize(data.ConsumeIntegralInRange<size_t>(0, 3));
    for (KernelCommand& command : compute.commands) {
      command.tile = small_tile(data);
      // Output tensors 0 to 3 match the allocation tensors drawn below, so producers are often
      // found.
      command.output = {data.ConsumeIntegralInRange<uint64_t>(0, 3)};
      if (data.ConsumeBool())
        command.inputs.push_back({data.ConsumeIntegralInRange<uint64_t>(0, 3)});
      command.specialization.operation = data.ConsumeBool() ? "gemm_f16" : "add_f16";
      if (data.ConsumeBool()) command.metadata["label"] = "proj";
      if (data.ConsumeBool()) command.metadata["output_block_row"] = "2";
      if (data.ConsumeBool()) command.metadata["output_block_column"] = "5";
    }
    schedule.phases.push_back({std::move(compute)});
  }
}

// Up to eight allocations, mostly on small tiles at nearby addresses, now and
// then anywhere and of any size.
void draw_allocations(FuzzedDataProvider& data, kelm_compiler::Schedule& schedule) {
  const size_t allocations = data.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t a = 0; a < allocations; ++a) {
    Allocation allocation;
    allocation.tensor = {data.ConsumeIntegralInRange<uint64_t>(0, 3)};
    // One allocation tile in sixteen is any uint16. A tile at or beyond tile_count is never
    // visited by check_profile's tile loop.
    allocation.tile = data.ConsumeIntegralInRange<int>(0, 15) == 0
                          ? data.ConsumeIntegral<uint16_t>()
                          : small_tile(data);
    // Addresses 0x60000 to 0x60080 in 16-byte steps share the slices' address grid, so overlaps
    // and exact touches are both common.
    allocation.address = data.ConsumeIntegralInRange<int>(0, 15) == 0
                             ? data.ConsumeIntegral<uint32_t>()
                             : 0x60000 + 0x10 * data.ConsumeIntegralInRange<uint32_t>(0, 8);
    allocation.size = data.ConsumeIntegralInRange<int>(0, 15) == 0
                          ? data.ConsumeIntegral<uint32_t>()
                          : 0x10 * data.ConsumeIntegralInRange<uint32_t>(0, 3);
    // Lifetimes are drawn independently, so live_until can be below live_from.
    allocation.live_from = data.ConsumeIntegralInRange<uint64_t>(0, 2);
    allocation.live_until = data.ConsumeIntegralInRange<uint64_t>(0, 3);
    switch (data.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        allocation.kind = {AllocationKind::Home{}};
        break;
      case 1:
        allocation.kind = {
            AllocationKind::HomeAlias{{data.ConsumeIntegralInRange<uint64_t>(0, 3)}}};
        break;
      default:
        // A phase of UINT64_MAX or up to 5 can exceed the schedule's phases, which reaches the
        // bounds test in model_name.
        allocation.kind = {
            AllocationKind::ExchangeStaging{data.ConsumeIntegralInRange<int>(0, 7) == 0
                                                ? UINT64_MAX
                                                : data.ConsumeIntegralInRange<uint64_t>(0, 5)}};
    }
    schedule.allocations.push_back(allocation);
  }
}

// Up to two bindings of each sort with up to two slices each, on the small
// tiles' physical numbers and now and then beyond the device.
void draw_bindings(FuzzedDataProvider& data, kelm_runtime::ExecutableGraph& graph) {
  for (auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    bindings->resize(data.ConsumeIntegralInRange<size_t>(0, 2));
    for (auto& binding : *bindings) {
      // Names come from 'a' to 'd' only, so bindings often share a name and test deduplication.
      binding.name = std::string(1, static_cast<char>('a' + data.ConsumeIntegralInRange(0, 3)));
      binding.slices.resize(data.ConsumeIntegralInRange<size_t>(0, 2));
      for (auto& slice : binding.slices) {
        // One slice in 32 lands on physical tile 1471, 1472 or 1473; only the last two are
        // expected failures.
        slice.tile = data.ConsumeIntegralInRange<int>(0, 31) == 0
                         ? data.ConsumeIntegralInRange<uint32_t>(kDeviceTiles - 1, kDeviceTiles + 1)
                         : kelm_exchange::w240_logical_to_physical(small_tile(data));
        slice.tile_address = 0x60000 + 0x10 * data.ConsumeIntegralInRange<uint32_t>(0, 8);
        // One slice size in sixteen is any uint64, which relies on saturated_end's clamping.
        slice.size = data.ConsumeIntegralInRange<int>(0, 15) == 0
                         ? data.ConsumeIntegral<uint64_t>()
                         : 0x10 * data.ConsumeIntegralInRange<uint64_t>(0, 3);
      }
    }
  }
}

// The expected failure, if any: a binding slice beyond the device, then the
// tile count.
std::optional<std::string> expected_failure(const kelm_runtime::ExecutableGraph& graph) {
  // Slices are scanned in host_inputs, host_outputs, outputs order, and the first offending slice
  // gives the message, before the tile count is considered.
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const auto& binding : *bindings) {
      for (const auto& slice : binding.slices) {
        if (slice.tile >= kDeviceTiles) {
          return fmt::format("physical tile {} of binding {} is out of range", slice.tile,
                             binding.name);
        }
      }
    }
  }
  // The message always names tile 1472, the first logical tile out of range, whatever the count
  // above it: a count of 1474 still reports 1472.
  if (graph.schedule.tile_count > kDeviceTiles) return "logical tile 1472 is out of range";
  return std::nullopt;
}

// The allocations of logical tile `t` ordered by address and lifetime; an
// insertion sort keeps those of equal address and lifetime in stored order.
std::vector<const Allocation*> ordered_allocations(const kelm_compiler::Schedule& schedule,
                                                   uint16_t t) {
  // Holds pointers into schedule.allocations, which stay valid only while the schedule is
  // unchanged.
  std::vector<const Allocation*> mine;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile == t) mine.push_back(&allocation);
  }
  for (size_t i = 1; i < mine.size(); ++i) {
    for (size_t j = i; j > 0; --j) {
      const Allocation* a = mine[j - 1];
      const Allocation* b = mine[j];
      // std::tie compares address, then live_from, then live_until. For example, 0x60010 before
      // 0x60000 swaps, while equal addresses fall back to live_from.
      if (std::tie(b->address, b->live_from, b->live_until) >=
          std::tie(a->address, a->live_from, a->live_until))
        break;
      std::swap(mine[j - 1], mine[j]);
    }
  }
  return mine;
}

// Every tile in logical order with its physical number, one region per
// allocation with its fields, in order, labelled as the model labels it.
void check_profile(const kelm_runtime::ExecutableGraph& graph,
                   const kelm_package::memory_profile::MemoryProfile& profile) {
  const kelm_compiler::Schedule& schedule = graph.schedule;
  FUZZ_CHECK(profile.memory_base == kelm_package::TILE_MEMORY_BASE &&
             profile.memory_size == kelm_package::TILE_MEMORY_SIZE);
  FUZZ_CHECK(profile.tiles.size() == schedule.tile_count, "one entry per tile");
  // tile_count is at most 1472 here because larger counts failed earlier, so the uint16 loop
  // cannot overflow.
  for (uint16_t t = 0; t < schedule.tile_count; ++t) {
    const auto& tile = profile.tiles[t];
    // Tiles are indexed by logical number, and each must report the same physical mapping the
    // model uses for slices.
    FUZZ_CHECK(tile.logical_tile == t &&
               tile.physical_tile == kelm_exchange::w240_logical_to_physical(t));
    const std::vector<const Allocation*> mine = ordered_allocations(schedule, t);
    FUZZ_CHECK(tile.regions.size() == mine.size(), "one region per allocation");
    for (size_t r = 0; r < mine.size(); ++r) {
      const auto& region = tile.regions[r];
      const Allocation& allocation = *mine[r];
      FUZZ_CHECK(region.address == allocation.address && region.size == allocation.size &&
                     region.tensor == allocation.tensor.index &&
                     region.live_from == allocation.live_from &&
                     region.live_until == allocation.live_until &&
                     region.category == category(allocation.kind),
                 "region fields or order differ");
      // Each label is recomputed from the model for the allocation that sits in the same position.
      const std::string expected = model_name(graph, allocation);
      FUZZ_CHECK(region.name == expected, region.name + " vs " + expected);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  kelm_runtime::ExecutableGraph graph;
  // One input in 256 puts the tile count at 1470 to 1474, around the device limit; otherwise 0 to
  // 4 keeps the profile small.
  graph.schedule.tile_count =
      data.ConsumeIntegralInRange<int>(0, 255) == 0
          ? data.ConsumeIntegralInRange<uint16_t>(kDeviceTiles - 2, kDeviceTiles + 2)
          : data.ConsumeIntegralInRange<uint16_t>(0, 4);
  // The draws consume bytes in this order, so reordering them changes what every existing corpus
  // input means.
  draw_phases(data, graph.schedule);
  draw_allocations(data, graph.schedule);
  draw_bindings(data, graph);

  const auto profile = kelm_runtime::allocator_memory_profile(graph);
  if (const std::optional<std::string> failure = expected_failure(graph)) {
    // When the model predicts a failure, the profile must fail with exactly that message.
    FUZZ_CHECK(!profile && profile.error().message == *failure,
               profile ? "profiled" : profile.error().message);
    return 0;
  }
  // Otherwise the profile must succeed and match the model tile by tile.
  FUZZ_CHECK(profile.has_value(), profile.error().message);
  check_profile(graph, *profile);
  return 0;
}
