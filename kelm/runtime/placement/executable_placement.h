// Placement of executable code in one tile's memory, or in a region that is
// free on every tile at once.
//
// Code occupies whole memory elements: aligned 16384-byte blocks that hold
// nothing else and lie in [0x50000, 0x80000). Every reserved range (the fixed
// ranges of the tile map, the runtime image [0x58000, runtime_end), tensor
// allocations and the caller's further reservations) is widened to whole
// elements before the free regions are computed, so an allocation of even a
// few bytes takes its whole element away from code:
//
//   0x58000    0x5C000    0x60000    0x64000                       0x80000
//   |runtime...|  free    |[alloc]   |  free  ...                  |
//                          ^^^^^^^^^^ whole element excluded
//
//   const std::vector<kelm_runtime::AddressRange> allocations = {{0x60000, 0x60004}};
//   auto regions = kelm_runtime::executable_regions_for_tile(allocations, 0x5A000, {});
//   // [0x5C000, 0x60000), [0x64000, 0x80000)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kelm/export.h"
#include "kelm/package/memory_window.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/executable_graph.h"
#include "kelm/runtime/placement/gap_packer.h"
#include "kelm/runtime/ranges.h"

namespace kelm_runtime {

// Size and alignment of a memory element.
inline constexpr uint32_t ELEMENT_SIZE = 0x4000;
// No code at or above this address.
inline constexpr uint32_t EXECUTABLE_MEMORY_END = kelm_package::TILE_UPPER_WINDOW.start;
// The lowest address code may use: the element after the tile memory header's.
inline constexpr uint32_t EXECUTABLE_SEARCH_START = kelm_package::TILE_RESERVED_WINDOW.start;

// Where packed executable objects went.
struct PackedExecutableObjects {
  // Object start (in the caller's numbering) -> tile address chosen for it.
  std::map<uint32_t, uint32_t> relocations;
  // The tile ranges the objects occupy, sorted, overlapping and touching ones merged.
  std::vector<AddressRange> placed;
  // `placed` widened to whole memory elements, sorted and merged the same way:
  // the elements that now belong to code.
  std::vector<AddressRange> elements;

  bool operator==(const PackedExecutableObjects&) const = default;
};

// The free code regions of a tile: ascending, disjoint, element-aligned at both
// ends and inside [0x50000, 0x80000). `additional_reserved` is treated exactly
// like `allocation_ranges`. A `runtime_end` below 0x58000 means an empty
// runtime image.
//
// Fails when a reserved range ends before it starts ("reserved range [0x.., 0x..)
// ends before it starts") or ends within one element of 2^32, so it cannot be
// widened ("reserved range [0x.., 0x..) cannot be widened to whole memory
// elements below 2^32"); `runtime_end` counts as the end of a reserved range.
[[nodiscard]] KELM_EXPORT Result<std::vector<AddressRange>> executable_regions_for_tile(
    std::span<const AddressRange> allocation_ranges, uint32_t runtime_end,
    std::span<const AddressRange> additional_reserved);

// The start of the first free code region that holds `required_size` bytes
// rounded up to whole elements (a size of 0 takes the first region).
//
// Fails with the errors of `executable_regions_for_tile`, or when no region is
// long enough with "no {tile text}tile-memory interval can hold {rounded size}
// bytes of executable code: {free} executable bytes free, {longest}-byte largest
// gap", where the tile text is "tile {tile} " or, without a tile, "common ".
// A size within one element of 2^32 rounds to 4294967296 and fails that way.
[[nodiscard]] KELM_EXPORT Result<uint32_t> executable_region_base_for_tile(
    std::span<const AddressRange> allocation_ranges, std::optional<uint16_t> tile,
    uint32_t runtime_end, uint32_t required_size,
    std::span<const AddressRange> additional_reserved);

// The base of a code region free on every tile at once: the allocations of all
// tiles of `graph.schedule` are reserved together. Fails with "allocation
// address overflow" for the first allocation whose end exceeds 32 bits, else
// as `executable_region_base_for_tile` without a tile ("no common ...").
[[nodiscard]] KELM_EXPORT Result<uint32_t> executable_region_base(const ExecutableGraph& graph,
                                                                  uint32_t runtime_end,
                                                                  uint32_t required_size);

// Packs separate executable objects into the tile's free code regions followed
// by `additional_available`, with `pack_objects_in_gaps` and the description
// "static executable". The additional intervals are taken as the caller gives
// them: not widened, sorted or checked against the reserved ranges. An
// interval may overlap a free region or another interval: the packer never
// gives one byte to two objects (see `pack_objects_in_gaps`), and the gaps
// keep their order and the figures of a failure count each gap as listed.
//
// Fails with the errors of `executable_regions_for_tile` and of the packer, and
// when an additional interval ends before it starts ("additional available
// interval [0x.., 0x..) ends before it starts") or an object placed in one
// ends within one element of 2^32 ("executable object range [0x.., 0x..)
// cannot be widened to whole memory elements below 2^32").
[[nodiscard]] KELM_EXPORT Result<PackedExecutableObjects> pack_executable_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, uint16_t tile, uint32_t runtime_end,
    std::span<const AddressRange> objects, std::span<const AddressRange> additional_reserved,
    std::span<const AddressRange> additional_available);

}  // namespace kelm_runtime
