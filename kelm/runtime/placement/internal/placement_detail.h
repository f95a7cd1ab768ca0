// Pieces shared by the placement functions; not part of the public interface.
//
// The fixed map of every tile, as far as placement cares:
//
//   [0x4C000, 0x4C018)   header, never placed into
//   [0x4C018, 0x50000)   static data only
//   [0x50000, 0x58000)   reserved window
//   [0x58000, runtime_end)  the runtime's own image
//   [runtime_end, 0x80000)  code (whole elements) and data, around allocations
//   [0x80000, 0x88000)   never code; data only as described by each function
//   [0x88000, 0xE8000)   static data only
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelm/package/memory_window.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/ranges.h"

namespace kelm_runtime::placement_detail {

inline constexpr AddressRange HEADER{kelm_package::TILE_MEMORY_BASE,
                                     kelm_package::TILE_MEMORY_BASE + 24};
inline constexpr AddressRange RESERVED_WINDOW{0x50000, 0x58000};
inline constexpr uint32_t RUNTIME_IMAGE_START = 0x58000;
inline constexpr AddressRange UPPER_WINDOW{0x80000, 0x88000};

// Fails with "{what} [0x.., 0x..) ends before it starts" for the first range
// whose end is below its start. A caller-supplied range like that would let
// the free-interval scans emit overlapping gaps (so two objects could be given
// the same bytes), or wrap the free-byte figures of a failure message.
[[nodiscard]] Result<void> check_ranges_ordered(std::span<const AddressRange> ranges,
                                                std::string_view what);

// `check_ranges_ordered` for allocation and further reserved ranges.
[[nodiscard]] Result<void> check_reserved_ranges(std::span<const AddressRange> ranges);

// Sorts ranges by start, then end, and merges those that overlap or touch.
std::vector<AddressRange> sort_and_merge(std::vector<AddressRange> ranges);

}  // namespace kelm_runtime::placement_detail
