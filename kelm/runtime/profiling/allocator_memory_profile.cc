#include "kelm/runtime/profiling/allocator_memory_profile.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "fmt/format.h"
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

// The binding slices of one physical tile, sorted by (start, end), read as an
// implicit balanced search tree: the node of the index range [lo, hi) is the
// interval at mid = lo + (hi - lo) / 2, its subtrees are [lo, mid) and
// [mid + 1, hi), and subtree_ends[mid] is the largest end in [lo, hi). A
// search skips every subtree whose largest end cannot reach the allocation,
// so it costs about log n per overlapping interval found (plus log n), even
// when one slice spans the whole memory.
struct TileBindings {
  std::vector<BindingInterval> intervals;
  std::vector<uint32_t> subtree_ends;
};

// Fills subtree_ends for [lo, hi) and returns its largest end (0 when empty:
// no interval with end 0 can overlap anything).
uint32_t fill_subtree_ends(TileBindings& tile, size_t lo, size_t hi) {
  if (lo >= hi) return 0;
  const size_t mid = lo + (hi - lo) / 2;
  const uint32_t largest = std::max({tile.intervals[mid].end, fill_subtree_ends(tile, lo, mid),
                                     fill_subtree_ends(tile, mid + 1, hi)});
  tile.subtree_ends[mid] = largest;
  return largest;
}

// Collects the names of intervals in [lo, min(hi, limit)) that end above
// `address`. Every interval below `limit` starts before the allocation ends,
// so for them ending above its address is overlapping it.
void collect_overlaps(const TileBindings& tile, size_t lo, size_t hi, size_t limit,
                      uint32_t address, std::vector<std::string_view>& names) {
  while (lo < hi && lo < limit) {
    const size_t mid = lo + (hi - lo) / 2;
    if (tile.subtree_ends[mid] <= address) return;
    collect_overlaps(tile, lo, mid, limit, address, names);
    if (mid >= limit) return;
    if (tile.intervals[mid].end > address) names.push_back(tile.intervals[mid].name);
    lo = mid + 1;  // the right subtree, without another frame
  }
}

// The labels below are assembled by hand rather than by fmt::format: one is
// made for nearly every allocation, and parsing a format string for each was
// about half the cost of the whole profile. Each yields exactly what the
// format string in its comment yields.

// The concatenation of `parts`.
std::string concatenated(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string text;
  // Written once, straight into the final buffer.
  text.resize_and_overwrite(size, [parts](char* data, size_t) {
    char* out = data;
    for (const std::string_view part : parts) out = std::ranges::copy(part, out).out;
    return static_cast<size_t>(out - data);
  });
  return text;
}

// The digits of a number formatted in decimal ("{}").
std::string_view decimal(const fmt::format_int& digits) {
  return std::string_view(digits.data(), digits.size());
}

std::string_view command_label(const KernelCommand& command) {
  // A key made once: a lookup by a literal would build a std::string per call.
  static const std::string LABEL_KEY = "label";
  const auto it = command.metadata.find(LABEL_KEY);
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
    tile.subtree_ends.resize(tile.intervals.size());
    fill_subtree_ends(tile, 0, tile.intervals.size());
  }
  return tiles;
}

// The names of the bindings overlapping [address, end), ascending, each once,
// in `names` (cleared first).
void overlapping_binding_names(const TileBindings& tile, uint32_t address, uint32_t end,
                               std::vector<std::string_view>& names) {
  names.clear();
  if (tile.intervals.empty()) return;
  // Only intervals that start before the allocation ends can overlap it.
  const auto past = std::ranges::partition_point(
      tile.intervals, [end](const BindingInterval& interval) { return interval.start < end; });
  collect_overlaps(tile, 0, tile.intervals.size(),
                   static_cast<size_t>(past - tile.intervals.begin()), address, names);
  std::ranges::sort(names);
  const auto duplicates = std::ranges::unique(names);
  names.erase(duplicates.begin(), duplicates.end());
}

// Commands looked up by (logical tile, phase, tensor), grouped by tile so that
// the lookups of one tile stay within that tile's few entries. Commands are
// numbered in schedule order over the compute phases. Entries of tile t lie
// in [begin[t], begin[t + 1]), sorted by (phase, tensor, command number): the
// first entry of a key is its first command.
struct TileCommandTable {
  static constexpr uint64_t NONE = std::numeric_limits<uint64_t>::max();
  struct Entry {
    uint64_t phase = 0;
    uint64_t tensor = 0;
    uint64_t command = 0;
  };
  std::vector<size_t> begin;
  std::vector<Entry> entries;

  // The number of the first command filed under the key, or NONE.
  uint64_t find(uint16_t tile, uint64_t phase, uint64_t tensor) const {
    const auto first = entries.begin() + static_cast<ptrdiff_t>(begin[tile]);
    const auto last = entries.begin() + static_cast<ptrdiff_t>(begin[tile + 1]);
    const auto it = std::lower_bound(first, last, std::pair(phase, tensor),
                                     [](const Entry& entry, const std::pair<uint64_t, uint64_t>& key) {
                                       return std::pair(entry.phase, entry.tensor) < key;
                                     });
    return it != last && it->phase == phase && it->tensor == tensor ? it->command : NONE;
  }
};

// Builds a table from `visit(emit)`, which calls emit(tile, phase, tensor,
// command number) for every entry in schedule order; it is called twice, to
// count and to place. Entries on tiles at or above `tile_count` are left out.
template <typename Visit>
TileCommandTable tile_command_table(uint16_t tile_count, const Visit& visit) {
  TileCommandTable table;
  table.begin.assign(size_t{tile_count} + 1, 0);
  visit([&](uint16_t tile, uint64_t, uint64_t, uint64_t) {
    if (tile < tile_count) ++table.begin[tile + 1];
  });
  for (size_t t = 0; t < tile_count; ++t) table.begin[t + 1] += table.begin[t];
  table.entries.resize(table.begin[tile_count]);
  std::vector<size_t> next(table.begin.begin(), table.begin.end() - 1);
  visit([&](uint16_t tile, uint64_t phase, uint64_t tensor, uint64_t command) {
    if (tile < tile_count) table.entries[next[tile]++] = {phase, tensor, command};
  });
  const auto before = [](const TileCommandTable::Entry& a, const TileCommandTable::Entry& b) {
    if (a.phase != b.phase) return a.phase < b.phase;
    if (a.tensor != b.tensor) return a.tensor < b.tensor;
    return a.command < b.command;
  };
  for (size_t t = 0; t < tile_count; ++t) {
    const auto first = table.entries.begin() + static_cast<ptrdiff_t>(table.begin[t]);
    const auto last = table.entries.begin() + static_cast<ptrdiff_t>(table.begin[t + 1]);
    // Schedules often list a tile's entries in order already: a check is
    // cheaper than a sort.
    if (!std::is_sorted(first, last, before)) std::sort(first, last, before);
  }
  return table;
}

// The number of the first command of each phase, counting the commands of
// the compute phases in schedule order; the last entry is the total.
std::vector<uint64_t> first_command_numbers(const kelm_compiler::Schedule& schedule) {
  std::vector<uint64_t> first(schedule.phases.size() + 1, 0);
  for (size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[p].variant);
    first[p + 1] = first[p] + (compute != nullptr ? compute->commands.size() : 0);
  }
  return first;
}

// (logical tile, tensor) -> the first command in schedule order producing the
// tensor on that tile, filed under phase 0.
TileCommandTable producing_commands(const kelm_compiler::Schedule& schedule) {
  return tile_command_table(schedule.tile_count, [&](const auto& emit) {
    uint64_t number = 0;
    for (const Phase& phase : schedule.phases) {
      const auto* compute = std::get_if<Phase::Compute>(&phase.variant);
      if (compute == nullptr) continue;
      for (const KernelCommand& command : compute->commands) {
        emit(command.tile, 0, command.output.index, number++);
      }
    }
  });
}

// The compute phase that reads what exchange phase `phase` staged: `phase` + 1
// when it exists and computes. Checking `phase` first keeps `phase + 1` from
// wrapping to phase 0: the largest index has no next phase.
const Phase::Compute* reading_phase(const kelm_compiler::Schedule& schedule, uint64_t phase) {
  if (phase >= schedule.phases.size() || phase + 1 >= schedule.phases.size()) return nullptr;
  return std::get_if<Phase::Compute>(&schedule.phases[phase + 1].variant);
}

// (logical tile, compute phase, tensor) -> the first command of the phase on
// that tile listing the tensor among its inputs, for the compute phases that
// follow a staging phase of one of `allocations`; other phases stay out.
TileCommandTable staged_tensor_readers(const kelm_compiler::Schedule& schedule,
                                       std::span<const uint64_t> first_numbers,
                                       std::span<const Allocation> allocations) {
  std::vector<char> wanted(schedule.phases.size(), 0);
  for (const Allocation& allocation : allocations) {
    const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.variant);
    if (staging != nullptr && reading_phase(schedule, staging->phase) != nullptr) {
      wanted[staging->phase + 1] = 1;
    }
  }
  return tile_command_table(schedule.tile_count, [&](const auto& emit) {
    for (uint64_t phase = 0; phase < wanted.size(); ++phase) {
      if (!wanted[phase]) continue;
      uint64_t number = first_numbers[phase];
      for (const KernelCommand& command :
           std::get<Phase::Compute>(schedule.phases[phase].variant).commands) {
        for (const kelm_compiler::TensorId input : command.inputs) {
          emit(command.tile, phase, input.index, number);
        }
        ++number;
      }
    }
  });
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
// its tile, if there is one, found by scanning that phase.
const KernelCommand* staged_tensor_reader(const kelm_compiler::Schedule& schedule,
                                          const Allocation& allocation, uint64_t phase) {
  const Phase::Compute* next = reading_phase(schedule, phase);
  if (next == nullptr) return nullptr;
  for (const KernelCommand& command : next->commands) {
    if (command.tile == allocation.tile &&
        std::ranges::find(command.inputs, allocation.tensor) != command.inputs.end()) {
      return &command;
    }
  }
  return nullptr;
}

// Rule 1: the overlapping bindings' names, as fmt::join(binding_names, ", ").
std::string joined_binding_names(std::span<const std::string_view> binding_names) {
  size_t size = 2 * (binding_names.size() - 1);
  for (const std::string_view name : binding_names) size += name.size();
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < binding_names.size(); ++i) {
    if (i != 0) text.append(", ");
    text.append(binding_names[i]);
  }
  return text;
}

// Rule 3: "input to {}", the label of the command reading a staged tensor.
std::string reader_label(const KernelCommand& command) {
  return concatenated({"input to ", command_label(command)});
}

// Rule 4: the description of the tensor.
std::string tensor_label(const Allocation& allocation) {
  const fmt::format_int tensor(allocation.tensor.index);
  if (std::holds_alternative<AllocationKind::Home>(allocation.kind.variant)) {
    // "tensor {} home"
    return concatenated({"tensor ", decimal(tensor), " home"});
  }
  if (const auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.variant)) {
    // "tensor {} alias of {}"
    const fmt::format_int source(alias->source.index);
    return concatenated({"tensor ", decimal(tensor), " alias of ", decimal(source)});
  }
  // "tensor {} staging for phase {}"
  const fmt::format_int phase(
      std::get<AllocationKind::ExchangeStaging>(allocation.kind.variant).phase);
  return concatenated({"tensor ", decimal(tensor), " staging for phase ", decimal(phase)});
}

}  // namespace

std::string allocation_command_name(const KernelCommand& command) {
  constexpr std::string_view ROW = "output_block_row";
  constexpr std::string_view COLUMN = "output_block_column";
  constexpr std::string_view LABEL = "label";
  const std::string* row = nullptr;
  const std::string* column = nullptr;
  const std::string* label = nullptr;
  constexpr size_t SMALL = 8;
  if (command.metadata.size() <= SMALL) {
    // A command carries a handful of entries: one walk finds every key the
    // name may need, where a lookup per key would descend the tree and
    // compare the long, alike keys again each time.
    for (const auto& [key, value] : command.metadata) {
      if (key == LABEL) {
        label = &value;
      } else if (key == ROW) {
        row = &value;
      } else if (key == COLUMN) {
        column = &value;
      }
    }
  } else {
    // Keys made once: a lookup by a literal would build a std::string (one
    // longer than the inline buffer) on every call.
    static const std::string ROW_KEY(ROW);
    static const std::string COLUMN_KEY(COLUMN);
    static const std::string LABEL_KEY(LABEL);
    const auto value_of = [&](const std::string& key) -> const std::string* {
      const auto it = command.metadata.find(key);
      return it != command.metadata.end() ? &it->second : nullptr;
    };
    row = value_of(ROW_KEY);
    column = value_of(COLUMN_KEY);
    label = value_of(LABEL_KEY);
  }
  if (row != nullptr && column != nullptr &&
      command.specialization.operation.starts_with("gemm_")) {
    // "GEMM accumulator block ({}, {})"
    return concatenated({"GEMM accumulator block (", *row, ", ", *column, ")"});
  }
  // "output of {}", the label or else the operation
  return concatenated(
      {"output of ", label != nullptr ? std::string_view(*label)
                                      : std::string_view(command.specialization.operation)});
}

std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string_view> binding_names,
                                    const AllocationOutputNames& output_names) {
  if (!binding_names.empty()) return joined_binding_names(binding_names);
  const auto it = output_names.find(std::pair(allocation.tile, allocation.tensor));
  if (it != output_names.end()) return it->second;
  if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.variant)) {
    if (const KernelCommand* command = staged_tensor_reader(graph.schedule, allocation,
                                                            staging->phase)) {
      return reader_label(*command);
    }
  }
  return tensor_label(allocation);
}

Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
  const kelm_compiler::Schedule& schedule = graph.schedule;
  const kelm_exchange::Topology topology = kelm_exchange::Topology::w240();
  Result<std::vector<TileBindings>> bindings = group_binding_slices(graph, topology.tile_count());
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  // Nothing below fails: the first logical tile the device lacks fails the
  // call before any work.
  const uint16_t tile_count = schedule.tile_count;
  std::vector<uint16_t> physical_of(tile_count);
  for (uint16_t logical = 0; logical < tile_count; ++logical) {
    const auto physical = topology.physical(logical);
    if (!physical) return std::unexpected(to_error(physical.error()));
    physical_of[logical] = *physical;
  }

  // Allocations per logical tile, flat and in stored order: those of tile t
  // lie in [tile_begin[t], tile_begin[t + 1]). Allocations on tiles at or
  // above tile_count belong to no profiled tile.
  std::vector<size_t> tile_begin(size_t{tile_count} + 1, 0);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile < tile_count) ++tile_begin[allocation.tile + 1];
  }
  for (size_t t = 0; t < tile_count; ++t) tile_begin[t + 1] += tile_begin[t];
  // Copies rather than pointers: the allocations of one tile lie scattered
  // over the schedule's list, and reading them there tile by tile would miss
  // the cache on nearly every one.
  std::vector<Allocation> by_tile(tile_begin[tile_count]);
  {
    std::vector<size_t> next(tile_begin.begin(), tile_begin.end() - 1);
    for (const Allocation& allocation : schedule.allocations) {
      if (allocation.tile < tile_count) by_tile[next[allocation.tile]++] = allocation;
    }
  }

  // Each tile's regions in output order: order[k] for k in the tile's range
  // is the position, within the tile, of its k-th region's allocation.
  // Regions equal in address and lifetime keep their allocation order: the
  // position breaks the tie. (Not std::stable_sort: with clang, libstdc++
  // 12's implementation trips a deprecation warning, an error in
  // warnings-clean builds.)
  std::vector<size_t> order(by_tile.size());
  {
    struct SortKey {
      uint32_t address;
      uint64_t live_from;
      uint64_t live_until;
      size_t position;
    };
    const auto before = [](const SortKey& a, const SortKey& b) {
      if (a.address != b.address) return a.address < b.address;
      if (a.live_from != b.live_from) return a.live_from < b.live_from;
      if (a.live_until != b.live_until) return a.live_until < b.live_until;
      return a.position < b.position;
    };
    std::vector<SortKey> keys;
    for (size_t t = 0; t < tile_count; ++t) {
      const std::span<const Allocation> allocations(by_tile.data() + tile_begin[t],
                                                     tile_begin[t + 1] - tile_begin[t]);
      keys.clear();
      for (size_t i = 0; i < allocations.size(); ++i) {
        keys.push_back(
            {allocations[i].address, allocations[i].live_from, allocations[i].live_until, i});
      }
      if (!std::ranges::is_sorted(keys, before)) std::ranges::sort(keys, before);
      for (size_t k = 0; k < keys.size(); ++k) order[tile_begin[t] + k] = keys[k].position;
    }
  }

  // Which rule labels each region, in output order. Command names are made
  // afterwards, in schedule order: the commands lie in memory in that order,
  // while a tile's regions reach for commands all over the schedule.
  const std::vector<uint64_t> first_numbers = first_command_numbers(schedule);
  const TileCommandTable producers = producing_commands(schedule);
  const TileCommandTable readers = staged_tensor_readers(schedule, first_numbers, by_tile);
  // Per command number c, its producer name at 2c and its reader label at
  // 2c + 1: how many regions take it, and where it is kept once made.
  struct CommandName {
    uint32_t uses = 0;
    uint32_t slot = 0;
  };
  std::vector<CommandName> command_names(2 * first_numbers.back());
  // Source of region k's label: SOURCE_BINDINGS with an index into
  // binding_labels, SOURCE_COMMAND with an index into command_names, or
  // SOURCE_TENSOR.
  constexpr uint64_t SOURCE_TENSOR = 0;
  constexpr uint64_t SOURCE_BINDINGS = 1;
  constexpr uint64_t SOURCE_COMMAND = 2;
  constexpr int SOURCE_BITS = 2;
  std::vector<uint64_t> sources(by_tile.size());
  std::vector<std::string> binding_labels;
  {
    std::vector<std::string_view> names;
    for (uint16_t logical = 0; logical < tile_count; ++logical) {
      const TileBindings& tile_bindings = (*bindings)[physical_of[logical]];
      const Allocation* allocations = by_tile.data() + tile_begin[logical];
      for (size_t k = tile_begin[logical]; k < tile_begin[logical + 1]; ++k) {
        const Allocation& allocation = allocations[order[k]];
        if (!tile_bindings.intervals.empty()) {
          const uint32_t end = saturating_add(allocation.address, allocation.size);
          overlapping_binding_names(tile_bindings, allocation.address, end, names);
          if (!names.empty()) {
            sources[k] = (binding_labels.size() << SOURCE_BITS) | SOURCE_BINDINGS;
            binding_labels.push_back(joined_binding_names(names));
            continue;
          }
        }
        uint64_t name = TileCommandTable::NONE;
        const uint64_t producer = producers.find(logical, 0, allocation.tensor.index);
        if (producer != TileCommandTable::NONE) {
          name = 2 * producer;
        } else if (const auto* staging =
                       std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.variant)) {
          if (reading_phase(schedule, staging->phase) != nullptr) {
            const uint64_t reader =
                readers.find(logical, staging->phase + 1, allocation.tensor.index);
            if (reader != TileCommandTable::NONE) name = 2 * reader + 1;
          }
        }
        if (name == TileCommandTable::NONE) {
          sources[k] = SOURCE_TENSOR;
        } else {
          sources[k] = (name << SOURCE_BITS) | SOURCE_COMMAND;
          ++command_names[name].uses;
        }
      }
    }
  }

  // The command names the labels use, made in schedule order.
  std::vector<std::string> command_texts;
  {
    size_t count = 0;
    for (const CommandName& name : command_names) count += name.uses != 0 ? 1 : 0;
    command_texts.reserve(count);
    uint64_t number = 0;
    for (const Phase& phase : schedule.phases) {
      const auto* compute = std::get_if<Phase::Compute>(&phase.variant);
      if (compute == nullptr) continue;
      for (const KernelCommand& command : compute->commands) {
        CommandName& producer = command_names[2 * number];
        CommandName& reader = command_names[2 * number + 1];
        if (producer.uses != 0) {
          producer.slot = static_cast<uint32_t>(command_texts.size());
          command_texts.push_back(allocation_command_name(command));
        }
        if (reader.uses != 0) {
          reader.slot = static_cast<uint32_t>(command_texts.size());
          command_texts.push_back(reader_label(command));
        }
        ++number;
      }
    }
  }

  MemoryProfile profile;
  profile.memory_base = kelm_package::TILE_MEMORY_BASE;
  profile.memory_size = kelm_package::TILE_MEMORY_SIZE;
  profile.tiles.reserve(tile_count);
  for (uint16_t logical = 0; logical < tile_count; ++logical) {
    TileMemory& tile = profile.tiles.emplace_back(
        TileMemory{.logical_tile = logical, .physical_tile = physical_of[logical], .regions = {}});
    const Allocation* allocations = by_tile.data() + tile_begin[logical];
    tile.regions.reserve(tile_begin[logical + 1] - tile_begin[logical]);
    for (size_t k = tile_begin[logical]; k < tile_begin[logical + 1]; ++k) {
      const Allocation& allocation = allocations[order[k]];
      const uint64_t source = sources[k];
      const uint64_t index = source >> SOURCE_BITS;
      std::string name;
      switch (source & ((1 << SOURCE_BITS) - 1)) {
        case SOURCE_BINDINGS:
          name = std::move(binding_labels[index]);
          break;
        case SOURCE_COMMAND: {
          // The last region to take a name takes the name itself.
          CommandName& command_name = command_names[index];
          if (--command_name.uses == 0) {
            name = std::move(command_texts[command_name.slot]);
          } else {
            name = command_texts[command_name.slot];
          }
          break;
        }
        default:
          name = tensor_label(allocation);
          break;
      }
      tile.regions.push_back(MemoryRegion{
          .address = allocation.address,
          .size = allocation.size,
          .category = std::string(category_of(allocation.kind)),
          .name = std::move(name),
          .tensor = allocation.tensor.index,
          .live_from = allocation.live_from,
          .live_until = allocation.live_until,
      });
    }
  }
  return profile;
}

}  // namespace kelm_runtime
