// The memory of a tile: the window that programs and data may use,
// [TILE_MEMORY_BASE, TILE_MEMORY_END) = [0x4C000, 0xE8000), and the fixed map
// every tile shares. Ranges are half-open, [start, end).
//
//   [0x4C000, 0x4C018)      TILE_HEADER: never placed into
//   [0x4C018, 0x50000)      static data only (its element holds the header)
//   [0x50000, 0x58000)      TILE_RESERVED_WINDOW
//   [0x58000, runtime_end)  the runtime's own image, from TILE_RUNTIME_IMAGE_START;
//                           `runtime_end` is the first address after it
//   [runtime_end, 0x80000)  code in whole memory elements, and data, around
//                           the tensor allocations
//   [0x80000, 0x88000)      TILE_UPPER_WINDOW: never code; data as each
//                           placement function allows
//   [0x88000, 0xE8000)      static data only
//
//   kelm_package::in_tile_memory_window(0xE7FF0, 16);         // true
//   kelm_package::TILE_UPPER_WINDOW.start;                    // 0x80000
#pragma once

#include <cstdint>

namespace kelm_package {

inline constexpr uint32_t TILE_MEMORY_BASE = 0x4C000;
inline constexpr uint32_t TILE_MEMORY_SIZE = 0x9C000;
inline constexpr uint32_t TILE_MEMORY_END = TILE_MEMORY_BASE + TILE_MEMORY_SIZE;

// A fixed range [start, end) of the tile map.
struct TileMemoryRange {
  uint32_t start = 0;
  uint32_t end = 0;

  bool operator==(const TileMemoryRange&) const = default;
};

inline constexpr TileMemoryRange TILE_HEADER = {TILE_MEMORY_BASE, TILE_MEMORY_BASE + 24};
inline constexpr TileMemoryRange TILE_RESERVED_WINDOW = {0x50000, 0x58000};
inline constexpr uint32_t TILE_RUNTIME_IMAGE_START = TILE_RESERVED_WINDOW.end;
inline constexpr TileMemoryRange TILE_UPPER_WINDOW = {0x80000, 0x88000};

// True when [address, address + size) lies wholly inside the window.
constexpr bool in_tile_memory_window(uint32_t address, uint32_t size) {
  const uint64_t end = uint64_t{address} + size;
  return address >= TILE_MEMORY_BASE && end <= TILE_MEMORY_END;
}

}  // namespace kelm_package
