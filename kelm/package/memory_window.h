// The window of a tile's memory that programs and data may use:
// [TILE_MEMORY_BASE, TILE_MEMORY_BASE + TILE_MEMORY_SIZE) = [0x4C000, 0xE8000).
#pragma once

#include <cstdint>

namespace kelm_package {

inline constexpr uint32_t TILE_MEMORY_BASE = 0x4C000;
inline constexpr uint32_t TILE_MEMORY_SIZE = 0x9C000;

// True when [address, address + size) lies wholly inside the window.
constexpr bool in_tile_memory_window(uint32_t address, uint32_t size) {
  const uint64_t end = uint64_t{address} + size;
  return address >= TILE_MEMORY_BASE && end <= uint64_t{TILE_MEMORY_BASE} + TILE_MEMORY_SIZE;
}

}  // namespace kelm_package
