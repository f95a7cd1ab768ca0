// Pieces shared by the placement functions; not part of the public interface.
// The fixed ranges of the tile map (kelm/package/memory_window.h) as address
// ranges, the check of caller-supplied ranges, and merging.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelm/package/memory_window.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/ranges.h"

namespace kelm_runtime::internal {

constexpr AddressRange address_range(kelm_package::TileMemoryRange range) {
  return AddressRange{range.start, range.end};
}

inline constexpr AddressRange HEADER = address_range(kelm_package::TILE_HEADER);
inline constexpr AddressRange RESERVED_WINDOW = address_range(kelm_package::TILE_RESERVED_WINDOW);
inline constexpr uint32_t RUNTIME_IMAGE_START = kelm_package::TILE_RUNTIME_IMAGE_START;
inline constexpr AddressRange UPPER_WINDOW = address_range(kelm_package::TILE_UPPER_WINDOW);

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

}  // namespace kelm_runtime::internal
