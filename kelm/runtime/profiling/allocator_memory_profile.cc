#include "kelm/runtime/profiling/allocator_memory_profile.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "absl/hash/hash.h"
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

// The compute phase that reads what exchange phase `phase` staged: `phase` + 1
// when it exists and computes. Checking `phase` first keeps `phase + 1` from
// wrapping to phase 0: the largest index has no next phase.
const Phase::Compute* reading_phase(const kelm_compiler::Schedule& schedule, uint64_t phase) {
  if (phase >= schedule.phases.size() || phase + 1 >= schedule.phases.size()) return nullptr;
  return std::get_if<Phase::Compute>(&schedule.phases[phase + 1].variant);
}

// What a label may need of the commands, grouped by logical tile. Commands
// are numbered in schedule order over the compute phases. Every command
// files its output under phase 0, and every command of a phase in
// `reading` files each of its inputs under that phase (never 0: a reading
// phase follows the staging phase). Entries of tile t lie in [begin[t],
// begin[t + 1]), in schedule order, so the first entry of a (phase, tensor)
// key is its first command: the first producer of the tensor, or the first
// reader of the tensor in that phase.
struct CommandEntries {
  struct Entry {
    uint64_t phase = 0;
    uint64_t tensor = 0;
    uint64_t command = 0;
  };
  std::vector<size_t> begin;
  std::vector<Entry> entries;
};

CommandEntries command_entries(const kelm_compiler::Schedule& schedule,
                               const std::vector<char>& reading) {
  // Called twice, to count and to place.
  const auto visit = [&](const auto& emit) {
    uint64_t number = 0;
    for (uint64_t p = 0; p < schedule.phases.size(); ++p) {
      const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[p].variant);
      if (compute == nullptr) continue;
      for (const KernelCommand& command : compute->commands) {
        if (command.tile < schedule.tile_count) emit(command, p, number);
        ++number;
      }
    }
  };
  CommandEntries table;
  table.begin.assign(size_t{schedule.tile_count} + 1, 0);
  visit([&](const KernelCommand& command, uint64_t phase, uint64_t) {
    table.begin[command.tile + 1] += 1 + (reading[phase] ? command.inputs.size() : 0);
  });
  for (size_t t = 0; t < schedule.tile_count; ++t) table.begin[t + 1] += table.begin[t];
  table.entries.resize(table.begin[schedule.tile_count]);
  std::vector<size_t> next(table.begin.begin(), table.begin.end() - 1);
  visit([&](const KernelCommand& command, uint64_t phase, uint64_t number) {
    size_t& at = next[command.tile];
    table.entries[at++] = {0, command.output.index, number};
    if (!reading[phase]) return;
    for (const kelm_compiler::TensorId input : command.inputs) {
      table.entries[at++] = {phase, input.index, number};
    }
  });
  return table;
}

// The entries of one tile, hashed by (phase, tensor): the first entry of
// each key answers for it. Reused from tile to tile. (Open addressing in a
// table at most half full; the hash is absl's, seeded per process, so that
// no fixed set of tensor numbers makes every key collide.)
class TileCommandLookup {
 public:
  static constexpr uint64_t NONE = std::numeric_limits<uint64_t>::max();

  void reset(std::span<const CommandEntries::Entry> entries) {
    entries_ = entries;
    bits_ = 4;
    while ((size_t{1} << bits_) < 2 * entries.size()) ++bits_;
    slots_.assign(size_t{1} << bits_, 0);
    const size_t mask = slots_.size() - 1;
    for (size_t e = 0; e < entries.size(); ++e) {
      for (size_t s = slot_of(entries[e].phase, entries[e].tensor);; s = (s + 1) & mask) {
        if (slots_[s] == 0) {
          slots_[s] = e + 1;
          break;
        }
        const CommandEntries::Entry& held = entries_[slots_[s] - 1];
        if (held.phase == entries[e].phase && held.tensor == entries[e].tensor) break;
      }
    }
  }

  // The number of the first command filed under (phase, tensor), or NONE.
  uint64_t find(uint64_t phase, uint64_t tensor) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = slot_of(phase, tensor);; s = (s + 1) & mask) {
      if (slots_[s] == 0) return NONE;
      const CommandEntries::Entry& held = entries_[slots_[s] - 1];
      if (held.phase == phase && held.tensor == tensor) return held.command;
    }
  }

 private:
  size_t slot_of(uint64_t phase, uint64_t tensor) const {
    const uint64_t mixed = absl::HashOf(phase, tensor);
    return static_cast<size_t>(mixed >> (64 - bits_));
  }

  std::span<const CommandEntries::Entry> entries_;
  std::vector<size_t> slots_;  // entry index + 1, 0 when empty
  int bits_ = 4;
};

// Orders the allocations of one tile by (address, live_from, live_until,
// stored order): `order` receives the positions, within the tile's stored
// order, of its allocations in that order. Sorting by address alone, a
// radix sort on (address, position) pairs is stable and skips address bytes
// that every allocation shares; runs of equal address are then ordered by
// lifetime, where they need it.
struct TileAllocationKey {
  uint64_t live_from = 0;
  uint64_t live_until = 0;
  size_t index = 0;  // in the schedule's allocations
  uint32_t address = 0;
};

void order_tile_allocations(std::span<const TileAllocationKey> keys, std::vector<uint64_t>& order,
                            std::vector<uint64_t>& scratch) {
  const size_t n = keys.size();
  order.resize(n);
  if (n > std::numeric_limits<uint32_t>::max()) {
    // Positions that do not fit the low half: a comparison sort.
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::ranges::sort(order, [&](uint64_t a, uint64_t b) {
      return std::tuple(keys[a].address, keys[a].live_from, keys[a].live_until, a) <
             std::tuple(keys[b].address, keys[b].live_from, keys[b].live_until, b);
    });
    return;
  }
  scratch.resize(n);
  // position in the low half, address in the high half
  for (size_t i = 0; i < n; ++i) order[i] = uint64_t{keys[i].address} << 32 | i;
  std::array<std::array<uint32_t, 256>, 4> counts{};
  for (const uint64_t key : order) {
    for (size_t b = 0; b < 4; ++b) ++counts[b][(key >> (32 + 8 * b)) & 0xFF];
  }
  for (size_t b = 0; b < 4; ++b) {
    std::array<uint32_t, 256>& count = counts[b];
    if (std::ranges::find(count, n) != count.end()) continue;  // one value: nothing moves
    uint32_t sum = 0;
    for (uint32_t& c : count) sum += std::exchange(c, sum);
    for (const uint64_t key : order) scratch[count[(key >> (32 + 8 * b)) & 0xFF]++] = key;
    order.swap(scratch);
  }
  const auto by_lifetime = [&](uint64_t a, uint64_t b) {
    const TileAllocationKey& x = keys[a & 0xFFFFFFFF];
    const TileAllocationKey& y = keys[b & 0xFFFFFFFF];
    if (x.live_from != y.live_from) return x.live_from < y.live_from;
    if (x.live_until != y.live_until) return x.live_until < y.live_until;
    return (a & 0xFFFFFFFF) < (b & 0xFFFFFFFF);
  };
  for (size_t run = 0; run < n;) {
    size_t run_end = run + 1;
    while (run_end < n && order[run_end] >> 32 == order[run] >> 32) ++run_end;
    const auto first = order.begin() + static_cast<ptrdiff_t>(run);
    const auto last = order.begin() + static_cast<ptrdiff_t>(run_end);
    if (!std::is_sorted(first, last, by_lifetime)) std::sort(first, last, by_lifetime);
    run = run_end;
  }
  for (uint64_t& key : order) key &= 0xFFFFFFFF;
}

// The allocations' sort keys, grouped by logical tile in stored order: those
// of tile t lie in [begin[t], begin[t + 1]). Allocations on tiles at or above
// the schedule's tile_count belong to no profiled tile. `reading` marks the
// compute phases that read what a staging allocation of a profiled tile
// received.
struct TileAllocations {
  std::vector<size_t> begin;
  std::vector<TileAllocationKey> keys;
  std::vector<char> reading;
};

TileAllocations group_allocations(const kelm_compiler::Schedule& schedule) {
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
    grouped.keys[next[allocation.tile]++] = {allocation.live_from, allocation.live_until, i,
                                             allocation.address};
  }
  return grouped;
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

// The metadata values a command's names read; null when absent.
struct NameMetadata {
  const std::string* label = nullptr;
  const std::string* row = nullptr;
  const std::string* column = nullptr;
};

constexpr std::string_view ROW_KEY = "output_block_row";
constexpr std::string_view COLUMN_KEY = "output_block_column";
constexpr std::string_view LABEL_KEY = "label";

// A command carries a handful of metadata entries: for up to this many, one
// walk finds every key a name may need, where a lookup per key would descend
// the tree and compare the long, alike keys again each time.
constexpr size_t FEW_METADATA = 8;

// Files one metadata entry under the key it is, if a name reads it.
void note_name_metadata(const std::pair<const std::string, std::string>& entry,
                        NameMetadata& found) {
  const auto& [key, value] = entry;
  if (key == LABEL_KEY) {
    found.label = &value;
  } else if (key == ROW_KEY) {
    found.row = &value;
  } else if (key == COLUMN_KEY) {
    found.column = &value;
  }
}

NameMetadata find_name_metadata(const KernelCommand& command) {
  NameMetadata found;
  if (command.metadata.size() <= FEW_METADATA) {
    for (const auto& entry : command.metadata) note_name_metadata(entry, found);
    return found;
  }
  // Keys made once: a lookup by a literal would build a std::string (one
  // longer than the inline buffer) on every call.
  static const std::string ROW(ROW_KEY);
  static const std::string COLUMN(COLUMN_KEY);
  static const std::string LABEL(LABEL_KEY);
  const auto value_of = [&](const std::string& key) -> const std::string* {
    const auto it = command.metadata.find(key);
    return it != command.metadata.end() ? &it->second : nullptr;
  };
  found.row = value_of(ROW);
  found.column = value_of(COLUMN);
  found.label = value_of(LABEL);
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
    // "GEMM accumulator block ({}, {})"
    return concatenated({"GEMM accumulator block (", *metadata.row, ", ", *metadata.column, ")"});
  }
  // "output of {}"
  return concatenated({"output of ", label_of(command, metadata)});
}

// Rule 3: "input to {}", the label of the command reading a staged tensor.
std::string reader_name(const KernelCommand& command, const NameMetadata& metadata) {
  return concatenated({"input to ", label_of(command, metadata)});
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

// The command names that labels take, made in schedule order once every
// region is known. A name is numbered 2c for the name command number c gives
// its output, 2c + 1 for its label as the reader of a staged tensor.
class CommandNames {
 public:
  explicit CommandNames(uint64_t command_count) : needed_((2 * command_count + 63) / 64, 0) {}

  // Marks `name` as taken; true the first time.
  bool take(uint64_t name) {
    uint64_t& word = needed_[name / 64];
    const uint64_t bit = uint64_t{1} << (name % 64);
    const bool first = (word & bit) == 0;
    word |= bit;
    return first;
  }

  // Makes every taken name, visiting the commands in schedule order.
  void make(const kelm_compiler::Schedule& schedule) {
    first_slots_.resize(needed_.size());
    uint64_t count = 0;
    for (size_t w = 0; w < needed_.size(); ++w) {
      first_slots_[w] = count;
      count += ones(needed_[w]);
    }
    texts_.reserve(count);
    // The commands whose names are taken, in schedule order.
    struct Taken {
      const KernelCommand* command;
      uint64_t number;
    };
    std::vector<Taken> taken;
    uint64_t number = 0;
    for (const Phase& phase : schedule.phases) {
      const auto* compute = std::get_if<Phase::Compute>(&phase.variant);
      if (compute == nullptr) continue;
      for (const KernelCommand& command : compute->commands) {
        if (is_taken(2 * number) || is_taken(2 * number + 1)) taken.push_back({&command, number});
        ++number;
      }
    }
    // The commands go in batches, and their metadata is walked a step for
    // every command of a batch at a time: each step reaches for one tree
    // node per command, and those reads, independent of each other, wait
    // for memory together rather than one after another. The metadata of the
    // batches to come is fetched ahead: two batches ahead the map itself and
    // the operation name, one batch ahead the map's first node and the
    // operation name's text.
    constexpr size_t BATCH = 16;
    for (size_t first = 0; first < taken.size(); first += BATCH) {
      for (size_t i = first + 2 * BATCH; i < std::min(first + 3 * BATCH, taken.size()); ++i) {
        const auto* map = reinterpret_cast<const char*>(&taken[i].command->metadata);
        __builtin_prefetch(map);
        __builtin_prefetch(map + sizeof(taken[i].command->metadata) - 1);
        __builtin_prefetch(&taken[i].command->specialization.operation);
      }
      for (size_t i = first + BATCH; i < std::min(first + 2 * BATCH, taken.size()); ++i) {
        const auto& metadata = taken[i].command->metadata;
        if (!metadata.empty()) __builtin_prefetch(&*metadata.begin());
        __builtin_prefetch(taken[i].command->specialization.operation.data());
      }
      const size_t size = std::min(BATCH, taken.size() - first);
      const Taken* batch = taken.data() + first;
      std::array<NameMetadata, BATCH> found{};
      std::array<std::map<std::string, std::string>::const_iterator, BATCH> at{};
      for (size_t b = 0; b < size; ++b) {
        const auto& metadata = batch[b].command->metadata;
        if (metadata.size() <= FEW_METADATA) {
          at[b] = metadata.begin();
        } else {
          found[b] = find_name_metadata(*batch[b].command);
          at[b] = metadata.end();
        }
      }
      for (bool walking = true; walking;) {
        walking = false;
        for (size_t b = 0; b < size; ++b) {
          const auto& metadata = batch[b].command->metadata;
          if (at[b] == metadata.end()) continue;
          note_name_metadata(*at[b], found[b]);
          walking |= ++at[b] != metadata.end();
        }
      }
      for (size_t b = 0; b < size; ++b) {
        const KernelCommand& command = *batch[b].command;
        if (is_taken(2 * batch[b].number)) texts_.push_back(producer_name(command, found[b]));
        if (is_taken(2 * batch[b].number + 1)) texts_.push_back(reader_name(command, found[b]));
      }
    }
  }

  // The text of a taken name, after make(): its index among the taken names
  // is the count of taken names below it.
  std::string& text(uint64_t name) {
    const uint64_t word = needed_[name / 64];
    const uint64_t below = word & ((uint64_t{1} << (name % 64)) - 1);
    return texts_[first_slots_[name / 64] + ones(below)];
  }

 private:
  // The number of bits set in `word`. (std::popcount becomes a library call
  // on processors it may not assume the instruction of.)
  static uint64_t ones(uint64_t word) {
    word -= (word >> 1) & 0x5555555555555555ULL;
    word = (word & 0x3333333333333333ULL) + ((word >> 2) & 0x3333333333333333ULL);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (word * 0x0101010101010101ULL) >> 56;
  }

  bool is_taken(uint64_t name) const {
    return (needed_[name / 64] >> (name % 64) & 1) != 0;
  }

  std::vector<uint64_t> needed_;       // bit per name: taken by some label
  std::vector<uint64_t> first_slots_;  // per word of needed_: taken names below it
  std::vector<std::string> texts_;     // the taken names, ascending
};

}  // namespace

std::string allocation_command_name(const KernelCommand& command) {
  return producer_name(command, find_name_metadata(command));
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
      return reader_name(*command, find_name_metadata(*command));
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

  const std::vector<Allocation>& allocations = schedule.allocations;
  const TileAllocations grouped = group_allocations(schedule);
  const std::vector<size_t>& tile_begin = grouped.begin;
  const CommandEntries commands = command_entries(schedule, grouped.reading);
  uint64_t command_count = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<Phase::Compute>(&phase.variant)) {
      command_count += compute->commands.size();
    }
  }

  // Every region is made tile by tile, except the names of the commands
  // that label them: those wait in `pending` until they are made, in
  // schedule order, since the commands lie in memory in that order while a
  // tile's regions reach for commands all over the schedule.
  struct Pending {
    MemoryRegion* region;
    uint64_t name;
    bool last = false;  // the last region to take this name: it may take it whole
  };
  std::vector<Pending> pending;
  pending.reserve(grouped.keys.size());
  CommandNames command_names(command_count);

  MemoryProfile profile;
  profile.memory_base = kelm_package::TILE_MEMORY_BASE;
  profile.memory_size = kelm_package::TILE_MEMORY_SIZE;
  profile.tiles.reserve(tile_count);
  std::vector<std::string_view> names;
  std::vector<uint64_t> order;
  std::vector<uint64_t> scratch;
  TileCommandLookup lookup;
  for (uint16_t logical = 0; logical < tile_count; ++logical) {
    TileMemory& tile = profile.tiles.emplace_back(
        TileMemory{.logical_tile = logical, .physical_tile = physical_of[logical], .regions = {}});
    const TileBindings& tile_bindings = (*bindings)[physical_of[logical]];
    const std::span<const TileAllocationKey> tile_keys(
        grouped.keys.data() + tile_begin[logical], tile_begin[logical + 1] - tile_begin[logical]);
    order_tile_allocations(tile_keys, order, scratch);
    lookup.reset(std::span(commands.entries)
                     .subspan(commands.begin[logical],
                              commands.begin[logical + 1] - commands.begin[logical]));
    tile.regions.reserve(tile_keys.size());
    for (size_t k = 0; k < order.size(); ++k) {
      // The allocations of one tile lie scattered over the schedule's list
      // (each may straddle two cache lines).
      constexpr size_t AHEAD = 8;
      if (k + AHEAD < order.size()) {
        const auto* ahead =
            reinterpret_cast<const char*>(&allocations[tile_keys[order[k + AHEAD]].index]);
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + sizeof(Allocation) - 1);
      }
      const Allocation& allocation = allocations[tile_keys[order[k]].index];
      MemoryRegion& region = tile.regions.emplace_back();
      region.address = allocation.address;
      region.size = allocation.size;
      region.category = category_of(allocation.kind);
      region.tensor = allocation.tensor.index;
      region.live_from = allocation.live_from;
      region.live_until = allocation.live_until;
      if (!tile_bindings.intervals.empty()) {
        const uint32_t end = saturating_add(allocation.address, allocation.size);
        overlapping_binding_names(tile_bindings, allocation.address, end, names);
        if (!names.empty()) {
          region.name = joined_binding_names(names);
          continue;
        }
      }
      const uint64_t producer = lookup.find(0, allocation.tensor.index);
      if (producer != TileCommandLookup::NONE) {
        pending.push_back({&region, 2 * producer});
        continue;
      }
      if (const auto* staging =
              std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.variant)) {
        if (reading_phase(schedule, staging->phase) != nullptr) {
          const uint64_t reader = lookup.find(staging->phase + 1, allocation.tensor.index);
          if (reader != TileCommandLookup::NONE) {
            pending.push_back({&region, 2 * reader + 1});
            continue;
          }
        }
      }
      region.name = tensor_label(allocation);
    }
  }

  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    it->last = command_names.take(it->name);
  }
  command_names.make(schedule);
  for (size_t i = 0; i < pending.size(); ++i) {
    constexpr size_t AHEAD = 16;
    if (i + AHEAD < pending.size()) {
      __builtin_prefetch(&command_names.text(pending[i + AHEAD].name));
      __builtin_prefetch(&pending[i + AHEAD].region->name, 1);
    }
    std::string& text = command_names.text(pending[i].name);
    if (pending[i].last) {
      pending[i].region->name = std::move(text);
    } else {
      pending[i].region->name = text;
    }
  }
  return profile;
}

}  // namespace kelm_runtime
