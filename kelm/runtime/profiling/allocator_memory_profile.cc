#include "kelm/runtime/profiling/allocator_memory_profile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "fmt/compile.h"
#include "fmt/format.h"
#include "kelm/exchange/topology.h"
#include "kelm/package/binding.h"
#include "kelm/package/memory_window.h"
#include "kelm/runtime/profiling/internal/first_command_table.h"
#include "kelm/runtime/profiling/internal/named_intervals.h"

namespace kelm_runtime {
namespace {

using internal::CommandEntry;
using internal::FirstCommandTable;
using internal::NamedIntervals;
using kelm_compiler::Allocation;
using kelm_compiler::AllocationKind;
using kelm_compiler::KernelCommand;
using kelm_compiler::Phase;
using kelm_compiler::Schedule;
using kelm_package::memory_profile::MemoryProfile;
using kelm_package::memory_profile::MemoryRegion;
using kelm_package::memory_profile::TileMemory;

constexpr uint32_t SATURATED = std::numeric_limits<uint32_t>::max();

// ---------------------------------------------------------------------------
// Binding slices by tile, and the bindings that overlap an allocation.

// The binding slices of every physical tile, by tile.
Result<std::vector<NamedIntervals>> group_binding_slices(const ExecutableGraph& graph,
                                                         uint64_t tile_count) {
  std::vector<NamedIntervals> tiles(tile_count);
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const kelm_package::Binding& binding : *bindings) {
      for (const kelm_package::RegionSlice& slice : binding.slices) {
        if (slice.tile >= tile_count) {
          return fail(fmt::format("physical tile {} of binding {} is out of range", slice.tile,
                                  binding.name));
        }
        const uint32_t size =
            slice.size > SATURATED ? SATURATED : static_cast<uint32_t>(slice.size);
        tiles[slice.tile].add(slice.tile_address, saturating_add(slice.tile_address, size),
                              binding.name);
      }
    }
  }
  for (NamedIntervals& tile : tiles) tile.build();
  return tiles;
}

// ---------------------------------------------------------------------------
// The labels.

// The compute phase that reads what exchange phase `phase` staged: `phase` + 1
// when it exists and computes. Checking `phase` first keeps `phase + 1` from
// wrapping to phase 0: the largest index has no next phase.
const Phase::Compute* reading_phase(const Schedule& schedule, uint64_t phase) {
  if (phase >= schedule.phases.size() || phase + 1 >= schedule.phases.size()) return nullptr;
  return std::get_if<Phase::Compute>(&schedule.phases[phase + 1].variant);
}

// The metadata values a command's names read; null when absent.
struct NameMetadata {
  const std::string* label = nullptr;
  const std::string* row = nullptr;
  const std::string* column = nullptr;

  // Files one metadata entry under the key it is, if a name reads it. One
  // walk over a command's few entries finds all three keys, where a lookup
  // per key would descend the tree and compare the long, alike keys again.
  void note(const std::pair<const std::string, std::string>& entry) {
    using namespace std::string_view_literals;
    const std::string_view key = entry.first;
    if (key == "label"sv) {
      label = &entry.second;
    } else if (key == "output_block_row"sv) {
      row = &entry.second;
    } else if (key == "output_block_column"sv) {
      column = &entry.second;
    }
  }
};

NameMetadata name_metadata(const KernelCommand& command) {
  NameMetadata found;
  for (const auto& entry : command.metadata) found.note(entry);
  return found;
}

// The command's label: its "label" metadata, else its operation name.
std::string_view label_of(const KernelCommand& command, const NameMetadata& metadata) {
  return metadata.label != nullptr ? std::string_view(*metadata.label)
                                   : std::string_view(command.specialization.operation);
}

// Rule 2: the name a command gives its output.
std::string producer_name(const KernelCommand& command, const NameMetadata& metadata) {
  if (metadata.row != nullptr && metadata.column != nullptr &&
      command.specialization.operation.starts_with("gemm_")) {
    return fmt::format(FMT_COMPILE("GEMM accumulator block ({}, {})"), *metadata.row,
                       *metadata.column);
  }
  return fmt::format(FMT_COMPILE("output of {}"), label_of(command, metadata));
}

// Rule 3: the label of the command that reads a staged tensor.
std::string reader_name(const KernelCommand& command, const NameMetadata& metadata) {
  return fmt::format(FMT_COMPILE("input to {}"), label_of(command, metadata));
}

// Rule 1: the overlapping bindings' names.
std::string joined_binding_names(std::span<const std::string_view> binding_names) {
  return fmt::format("{}", fmt::join(binding_names, ", "));
}

// Rule 4: the description of the tensor.
std::string tensor_label(const Allocation& allocation) {
  const uint64_t tensor = allocation.tensor.index;
  if (std::holds_alternative<AllocationKind::Home>(allocation.kind.variant)) {
    return fmt::format(FMT_COMPILE("tensor {} home"), tensor);
  }
  if (const auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.variant)) {
    return fmt::format(FMT_COMPILE("tensor {} alias of {}"), tensor, alias->source.index);
  }
  return fmt::format(FMT_COMPILE("tensor {} staging for phase {}"), tensor,
                     std::get<AllocationKind::ExchangeStaging>(allocation.kind.variant).phase);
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
const KernelCommand* staged_tensor_reader(const Schedule& schedule, const Allocation& allocation,
                                          uint64_t phase) {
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

// The labelling rules, in order; the first that applies names the region.
// `rules` finds what each rule needs and makes (or arranges) the name:
//   overlaps_bindings(a)   rule 1 applies: bindings overlap the allocation
//   by_bindings()          rule 1's name, the overlapping bindings' names
//   producer(a)            the command that produced the tensor, if known
//   by_producer(c)         rule 2's name, from that command
//   reader(a, phase)       the command of compute phase `phase` + 1 that
//                          reads the tensor staged in exchange phase `phase`
//   by_reader(c)           rule 3's name, from that command
//   by_tensor(a)           rule 4's name, the description of the tensor
// The "find" calls return something that tests false when nothing is found.
template <typename Rules>
auto label_by_rules(const Schedule& schedule, const Allocation& allocation, Rules& rules) {
  if (rules.overlaps_bindings(allocation)) return rules.by_bindings();
  if (const auto producer = rules.producer(allocation)) return rules.by_producer(*producer);
  if (const auto* staging =
          std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.variant)) {
    if (reading_phase(schedule, staging->phase) != nullptr) {
      if (const auto reader = rules.reader(allocation, staging->phase)) {
        return rules.by_reader(*reader);
      }
    }
  }
  return rules.by_tensor(allocation);
}

// ---------------------------------------------------------------------------
// Allocations and commands, grouped by logical tile.

// The sort key of one allocation; `index` is its place in the schedule's
// list.
struct AllocationKey {
  uint32_t address = 0;
  uint64_t live_from = 0;
  uint64_t live_until = 0;
  size_t index = 0;
};

// The allocations' sort keys, grouped by logical tile in stored order: those
// of tile t lie in [begin[t], begin[t + 1]). Allocations on tiles at or above
// the schedule's tile_count belong to no profiled tile. `reading` marks the
// compute phases that read what a staging allocation of a profiled tile
// received.
struct TileAllocations {
  std::vector<size_t> begin;
  std::vector<AllocationKey> keys;
  std::vector<char> reading;

  std::span<AllocationKey> of(uint16_t tile) {
    return std::span(keys).subspan(begin[tile], begin[tile + 1] - begin[tile]);
  }
};

TileAllocations group_allocations(const Schedule& schedule) {
  const uint16_t tile_count = schedule.tile_count;
  TileAllocations grouped;
  grouped.begin.assign(size_t{tile_count} + 1, 0);
  grouped.reading.assign(schedule.phases.size(), 0);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile >= tile_count) continue;
    ++grouped.begin[allocation.tile + 1];
    const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.variant);
    if (staging != nullptr && reading_phase(schedule, staging->phase) != nullptr) {
      grouped.reading[staging->phase + 1] = 1;
    }
  }
  for (size_t t = 0; t < tile_count; ++t) grouped.begin[t + 1] += grouped.begin[t];
  grouped.keys.resize(grouped.begin[tile_count]);
  std::vector<size_t> next(grouped.begin.begin(), grouped.begin.end() - 1);
  for (size_t i = 0; i < schedule.allocations.size(); ++i) {
    const Allocation& allocation = schedule.allocations[i];
    if (allocation.tile >= tile_count) continue;
    grouped.keys[next[allocation.tile]++] = {allocation.address, allocation.live_from,
                                             allocation.live_until, i};
  }
  return grouped;
}

// What a label may need of the commands, grouped by logical tile. Every
// command files its output under phase 0, and every command of a phase in
// `reading` files each of its inputs under that phase (never 0: a reading
// phase follows the staging phase). Entries of tile t lie in [begin[t],
// begin[t + 1]), in schedule order, so the first entry of a (phase, tensor)
// key is its first command: the first producer of the tensor, or the first
// reader of the tensor in that phase.
struct TileCommands {
  using Entry = CommandEntry;
  std::vector<size_t> begin;
  uint64_t command_count = 0;  // of the whole schedule
  std::vector<Entry> entries;

  std::span<const Entry> of(uint16_t tile) const {
    return std::span(entries).subspan(begin[tile], begin[tile + 1] - begin[tile]);
  }
};

// Calls `visit(command, phase, number)` for every command of a profiled
// tile, in schedule order; returns the number of commands in the schedule.
template <typename Visit>
uint64_t for_each_profiled_command(const Schedule& schedule, const Visit& visit) {
  uint64_t number = 0;
  for (uint64_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[p].variant);
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (command.tile < schedule.tile_count) visit(command, p, number);
      ++number;
    }
  }
  return number;
}

TileCommands group_commands(const Schedule& schedule, const std::vector<char>& reading) {
  TileCommands table;
  table.begin.assign(size_t{schedule.tile_count} + 1, 0);
  table.command_count = for_each_profiled_command(
      schedule, [&](const KernelCommand& command, uint64_t phase, uint64_t) {
        table.begin[command.tile + 1] += 1 + (reading[phase] ? command.inputs.size() : 0);
      });
  for (size_t t = 0; t < schedule.tile_count; ++t) table.begin[t + 1] += table.begin[t];
  table.entries.resize(table.begin[schedule.tile_count]);
  std::vector<size_t> next(table.begin.begin(), table.begin.end() - 1);
  for_each_profiled_command(schedule,
                            [&](const KernelCommand& command, uint64_t phase, uint64_t number) {
                              size_t& at = next[command.tile];
                              table.entries[at++] = {0, command.output.index, number};
                              if (!reading[phase]) return;
                              for (const kelm_compiler::TensorId input : command.inputs) {
                                table.entries[at++] = {phase, input.index, number};
                              }
                            });
  return table;
}

// The physical number of every logical tile below the schedule's tile count,
// or the topology's error for the first it does not know.
Result<std::vector<uint16_t>> physical_tiles(const kelm_exchange::Topology& topology,
                                             uint16_t tile_count) {
  std::vector<uint16_t> physical_of(tile_count);
  for (uint16_t logical = 0; logical < tile_count; ++logical) {
    const auto physical = topology.physical(logical);
    if (!physical) return std::unexpected(to_error(physical.error()));
    physical_of[logical] = *physical;
  }
  return physical_of;
}

// ---------------------------------------------------------------------------
// Names that commands give regions.

// A command with a requested name, and its number.
struct NamedCommand {
  const KernelCommand* command;
  uint64_t number;
};

// The names commands give regions, each made once, in schedule order, after
// every region is known: a tile's regions reach for commands all over the
// schedule, while the commands lie in memory in schedule order. Commands are
// numbered in schedule order over the compute phases; name 2c is the name
// command c gives its output, 2c + 1 its label as the reader of a staged
// tensor.
class CommandNames {
 public:
  explicit CommandNames(uint64_t command_count) : requested_((2 * command_count + 63) / 64, 0) {}

  // Asks for `name`; true the first time.
  bool request(uint64_t name) {
    uint64_t& word = requested_[name / 64];
    const uint64_t bit = uint64_t{1} << (name % 64);
    const bool first = (word & bit) == 0;
    word |= bit;
    return first;
  }

  // Makes every requested name.
  void make(const Schedule& schedule);

  // The text of a requested name, after make(): its index among the texts is
  // the number of requested names below it.
  std::string& text(uint64_t name) {
    const uint64_t below = requested_[name / 64] & ((uint64_t{1} << (name % 64)) - 1);
    return texts_[first_texts_[name / 64] + static_cast<size_t>(std::popcount(below))];
  }

 private:
  bool is_requested(uint64_t name) const { return (requested_[name / 64] >> (name % 64) & 1) != 0; }
  std::vector<NamedCommand> named_commands(const Schedule& schedule, size_t count) const;
  void make_batch(std::span<const NamedCommand> batch);

  std::vector<uint64_t> requested_;  // a bit per name
  std::vector<size_t> first_texts_;  // per word of requested_: requested names below it
  std::vector<std::string> texts_;   // the requested names, ascending
};

// The commands go in batches of BATCH, and the metadata of a batch is walked
// one entry of every command at a time (make_batch): each step reads one
// tree node per command, and those reads, independent of each other, wait
// for memory together rather than one after another. Made one command at a
// time, the names took the device benchmark's allocator memory profile 10%
// longer (48 layers: 104 ms against 94, fastest of 15 runs each). Asking for
// the next batches' maps and texts ahead as well gained nothing measurable
// (93 ms) and is not done.
constexpr size_t BATCH = 16;

void CommandNames::make(const Schedule& schedule) {
  first_texts_.resize(requested_.size());
  size_t count = 0;
  for (size_t w = 0; w < requested_.size(); ++w) {
    first_texts_[w] = count;
    count += static_cast<size_t>(std::popcount(requested_[w]));
  }
  texts_.reserve(count);
  const std::vector<NamedCommand> named = named_commands(schedule, count);
  for (size_t first = 0; first < named.size(); first += BATCH) {
    make_batch(std::span(named).subspan(first, std::min(BATCH, named.size() - first)));
  }
}

std::vector<NamedCommand> CommandNames::named_commands(const Schedule& schedule,
                                                       size_t count) const {
  std::vector<NamedCommand> named;
  named.reserve(count);
  uint64_t number = 0;
  for (const Phase& phase : schedule.phases) {
    const auto* compute = std::get_if<Phase::Compute>(&phase.variant);
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (is_requested(2 * number) || is_requested(2 * number + 1)) {
        named.push_back({&command, number});
      }
      ++number;
    }
  }
  return named;
}

void CommandNames::make_batch(std::span<const NamedCommand> batch) {
  using Entry = std::map<std::string, std::string>::const_iterator;
  std::array<NameMetadata, BATCH> found{};
  std::array<Entry, BATCH> at{};
  for (size_t b = 0; b < batch.size(); ++b) at[b] = batch[b].command->metadata.begin();
  for (bool walking = true; walking;) {
    walking = false;
    for (size_t b = 0; b < batch.size(); ++b) {
      if (at[b] == batch[b].command->metadata.end()) continue;
      found[b].note(*at[b]);
      walking |= ++at[b] != batch[b].command->metadata.end();
    }
  }
  for (size_t b = 0; b < batch.size(); ++b) {
    const KernelCommand& command = *batch[b].command;
    if (is_requested(2 * batch[b].number)) texts_.push_back(producer_name(command, found[b]));
    if (is_requested(2 * batch[b].number + 1)) texts_.push_back(reader_name(command, found[b]));
  }
}

// A region whose name a command gives, waiting for CommandNames::make.
struct PendingName {
  MemoryRegion* region = nullptr;
  uint64_t name = 0;
  bool last = false;  // the last region to take this name: it may take it whole
};

// Hands every pending region its name: a copy, or the text itself for the
// last region that takes it.
void give_command_names(const Schedule& schedule, uint64_t command_count,
                        std::vector<PendingName>& pending) {
  CommandNames names(command_count);
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) it->last = names.request(it->name);
  names.make(schedule);
  for (const PendingName& waiting : pending) {
    std::string& text = names.text(waiting.name);
    if (waiting.last) {
      waiting.region->name = std::move(text);
    } else {
      waiting.region->name = text;
    }
  }
}

// ---------------------------------------------------------------------------
// One tile's regions.

// Labels the allocations of one tile at a time.
class TileLabeler {
 public:
  explicit TileLabeler(const Schedule& schedule, std::vector<PendingName>& pending)
      : schedule_(schedule), pending_(pending) {}

  // Starts a tile: its binding slices and the entries of its commands.
  void start_tile(const NamedIntervals& bindings, std::span<const TileCommands::Entry> commands) {
    bindings_ = &bindings;
    first_command_.reset(commands);
  }

  // Labels a region of the current tile by the first rule that applies; a
  // command's name waits in the pending list.
  void label(const Allocation& allocation, MemoryRegion& region) {
    Rules rules{*this, region};
    label_by_rules(schedule_, allocation, rules);
  }

 private:
  // The rules for label_by_rules: names of bindings and tensors go to the
  // region at once, those of commands to the pending list.
  struct Rules {
    TileLabeler& labeler;
    MemoryRegion& region;

    bool overlaps_bindings(const Allocation& allocation) {
      if (labeler.bindings_->empty()) return false;
      const uint32_t end = saturating_add(allocation.address, allocation.size);
      labeler.bindings_->overlapping(allocation.address, end, labeler.names_);
      return !labeler.names_.empty();
    }
    void by_bindings() { region.name = joined_binding_names(labeler.names_); }
    std::optional<uint64_t> producer(const Allocation& allocation) const {
      return labeler.first_command(0, allocation.tensor.index);
    }
    void by_producer(uint64_t command) {
      labeler.pending_.push_back({.region = &region, .name = 2 * command});
    }
    std::optional<uint64_t> reader(const Allocation& allocation, uint64_t phase) const {
      return labeler.first_command(phase + 1, allocation.tensor.index);
    }
    void by_reader(uint64_t command) {
      labeler.pending_.push_back({.region = &region, .name = 2 * command + 1});
    }
    void by_tensor(const Allocation& allocation) { region.name = tensor_label(allocation); }
  };

  std::optional<uint64_t> first_command(uint64_t phase, uint64_t tensor) const {
    const uint64_t command = first_command_.find(phase, tensor);
    if (command == FirstCommandTable::NONE) return std::nullopt;
    return command;
  }

  const Schedule& schedule_;
  std::vector<PendingName>& pending_;
  const NamedIntervals* bindings_ = nullptr;
  FirstCommandTable first_command_;
  std::vector<std::string_view> names_;  // scratch for the overlapping bindings
};

// The regions of one tile's allocations, ordered by (address, live_from,
// live_until) and, among equals, by stored order. `keys` is reordered.
std::vector<MemoryRegion> tile_regions(const Schedule& schedule, std::span<AllocationKey> keys,
                                       TileLabeler& labeler) {
  // Regions equal in all three keep their allocations' order: the stored
  // position breaks the tie (a stable sort would need the temporary buffer
  // that C++23 deprecates).
  std::ranges::sort(keys, {}, [](const AllocationKey& key) {
    return std::tie(key.address, key.live_from, key.live_until, key.index);
  });
  std::vector<MemoryRegion> regions;
  regions.reserve(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    // The allocations of one tile lie scattered over the schedule's list
    // (each may straddle two cache lines): asking for the one AHEAD places
    // on made the device benchmark's allocator memory profile 6% faster
    // (48 layers: 95 ms against 101, fastest of 9 runs each).
    constexpr size_t AHEAD = 8;
    if (k + AHEAD < keys.size()) {
      const auto* ahead =
          reinterpret_cast<const char*>(&schedule.allocations[keys[k + AHEAD].index]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + sizeof(Allocation) - 1);
    }
    const Allocation& allocation = schedule.allocations[keys[k].index];
    MemoryRegion& region = regions.emplace_back();
    region.address = allocation.address;
    region.size = allocation.size;
    region.category = category_of(allocation.kind);
    region.tensor = allocation.tensor.index;
    region.live_from = allocation.live_from;
    region.live_until = allocation.live_until;
    labeler.label(allocation, region);
  }
  return regions;
}

}  // namespace

std::string allocation_command_name(const KernelCommand& command) {
  return producer_name(command, name_metadata(command));
}

std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string_view> binding_names,
                                    const AllocationOutputNames& output_names) {
  // The rules for label_by_rules, each name made as it is found.
  struct Rules {
    const ExecutableGraph& graph;
    std::span<const std::string_view> binding_names;
    const AllocationOutputNames& output_names;

    bool overlaps_bindings(const Allocation&) const { return !binding_names.empty(); }
    std::string by_bindings() const { return joined_binding_names(binding_names); }
    const std::string* producer(const Allocation& allocation) const {
      const auto it = output_names.find(std::pair(allocation.tile, allocation.tensor));
      return it == output_names.end() ? nullptr : &it->second;
    }
    std::string by_producer(const std::string& name) const { return name; }
    const KernelCommand* reader(const Allocation& allocation, uint64_t phase) const {
      return staged_tensor_reader(graph.schedule, allocation, phase);
    }
    std::string by_reader(const KernelCommand& command) const {
      return reader_name(command, name_metadata(command));
    }
    std::string by_tensor(const Allocation& allocation) const { return tensor_label(allocation); }
  };
  Rules rules{graph, binding_names, output_names};
  return label_by_rules(graph.schedule, allocation, rules);
}

Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
  const Schedule& schedule = graph.schedule;
  const kelm_exchange::Topology topology = kelm_exchange::Topology::w240();
  const Result<std::vector<NamedIntervals>> bindings =
      group_binding_slices(graph, topology.tile_count());
  if (!bindings) return std::unexpected(bindings.error());
  const Result<std::vector<uint16_t>> physical_of = physical_tiles(topology, schedule.tile_count);
  if (!physical_of) return std::unexpected(physical_of.error());

  // Nothing below fails.
  TileAllocations allocations = group_allocations(schedule);
  const TileCommands commands = group_commands(schedule, allocations.reading);
  std::vector<PendingName> pending;
  pending.reserve(allocations.keys.size());
  TileLabeler labeler(schedule, pending);
  MemoryProfile profile{.memory_base = kelm_package::TILE_MEMORY_BASE,
                        .memory_size = kelm_package::TILE_MEMORY_SIZE,
                        .tiles = {}};
  profile.tiles.reserve(schedule.tile_count);
  for (uint16_t logical = 0; logical < schedule.tile_count; ++logical) {
    const uint16_t physical = (*physical_of)[logical];
    labeler.start_tile((*bindings)[physical], commands.of(logical));
    profile.tiles.push_back(
        TileMemory{.logical_tile = logical,
                   .physical_tile = physical,
                   .regions = tile_regions(schedule, allocations.of(logical), labeler)});
  }
  give_command_names(schedule, commands.command_count, pending);
  return profile;
}

}  // namespace kelm_runtime
