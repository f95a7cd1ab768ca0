// The allocator memory profile: what occupies each tile's memory.
//
//   kelm_package::memory_profile::MemoryProfile profile{
//       .memory_base = kelm_package::TILE_MEMORY_BASE,
//       .memory_size = kelm_package::TILE_MEMORY_SIZE, .tiles = {}};
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelm_package::memory_profile {

// One labelled range [address, address + size) of a tile's memory.
struct MemoryRegion {
  uint32_t address = 0;
  uint32_t size = 0;
  std::string category;  // "home", "home_alias" or "exchange_staging"
  std::string name;
  std::optional<uint64_t> tensor;  // absent for a range that belongs to no tensor
  uint64_t live_from = 0;
  uint64_t live_until = 0;

  bool operator==(const MemoryRegion&) const = default;
};

struct TileMemory {
  uint16_t logical_tile = 0;
  uint16_t physical_tile = 0;
  std::vector<MemoryRegion> regions;

  bool operator==(const TileMemory&) const = default;
};

struct MemoryProfile {
  uint32_t memory_base = 0;
  uint32_t memory_size = 0;
  std::vector<TileMemory> tiles;  // one per logical tile, ascending

  bool operator==(const MemoryProfile&) const = default;
};

}  // namespace kelm_package::memory_profile
