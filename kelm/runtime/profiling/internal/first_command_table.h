// Internal to the profiling component: which command comes first under a
// (phase, tensor) key among one tile's command entries (the allocator memory
// profile names a region after the first command that writes or reads its
// tensor).
//
//   const CommandEntry entries[] = {{0, 7, 12}, {3, 7, 15}, {0, 7, 19}};
//   FirstCommandTable table;
//   table.reset(entries);
//   table.find(0, 7);  // 12: the first entry of the key answers for it
//   table.find(3, 8);  // FirstCommandTable::NONE
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "absl/hash/hash.h"

namespace kelm_runtime::internal {

// One command's entry under a key: `command` is its number in schedule order.
struct CommandEntry {
  uint64_t phase = 0;
  uint64_t tensor = 0;
  uint64_t command = 0;
};

// Open addressing in a table at most half full, filed by entry index and
// hashed by absl::HashOf (seeded per process, so that no fixed set of tensor
// numbers makes every key collide); reused from tile to tile. With
// absl::flat_hash_map in its place, cleared and refilled per tile,
// allocator_memory_profile took 20% more instructions (12 layers, by
// callgrind: 205 million against 172) and 1.19x as long (48 layers, fastest
// of 4 runs of each side by side: 125 ms against 105).
class FirstCommandTable {
 public:
  static constexpr uint64_t NONE = std::numeric_limits<uint64_t>::max();

  // Files `entries` (borrowed until the next reset), forgetting the last
  // tile's; of equal keys the first entry is kept.
  void reset(std::span<const CommandEntry> entries) {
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
        const CommandEntry& held = entries_[slots_[s] - 1];
        if (held.phase == entries[e].phase && held.tensor == entries[e].tensor) break;
      }
    }
  }

  // The command of the first entry filed under (phase, tensor), or NONE.
  uint64_t find(uint64_t phase, uint64_t tensor) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = slot_of(phase, tensor);; s = (s + 1) & mask) {
      if (slots_[s] == 0) return NONE;
      const CommandEntry& held = entries_[slots_[s] - 1];
      if (held.phase == phase && held.tensor == tensor) return held.command;
    }
  }

 private:
  size_t slot_of(uint64_t phase, uint64_t tensor) const {
    const uint64_t mixed = absl::HashOf(phase, tensor);
    return static_cast<size_t>(mixed >> (64 - bits_));
  }

  std::span<const CommandEntry> entries_;
  std::vector<size_t> slots_ = std::vector<size_t>(16, 0);  // entry index + 1, 0 when empty
  int bits_ = 4;
};

}  // namespace kelm_runtime::internal
