// Placement of static data in one tile's memory.
//
// Data may use the whole tile memory window [0x4C000, 0xE8000) around the
// fixed reserved ranges, the runtime image [0x58000, runtime_end), the tensor
// allocations and the caller's further reservations. Unlike code it is placed
// byte-exact: nothing is widened to memory elements.
//
//   0x4C000 0x4C018      0x50000      0x58000   runtime_end           0xE8000
//   |header|  data only  |reserved    |runtime  |  data around allocations |
//
// The window [0x80000, 0x88000) is open to a single data region always, and to
// packed objects only when the caller allows interleaved placement.
//
//   auto base = kelm_runtime::data_region_base_for_tile({}, 0, 0x58000, 16, 4, {});  // 0x4C018
#pragma once

#include <cstdint>
#include <span>

#include "kelm/export.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/placement/gap_packer.h"
#include "kelm/runtime/ranges.h"

namespace kelm_runtime {

// The lowest `alignment`-aligned address at which `required_size` bytes fit
// in front of the next reserved range (first fit). `tile` only names the tile
// in messages. A `runtime_end` below 0x58000 means an empty runtime image.
//
// Fails with
//  - "data region size must be nonzero and alignment must be a power of two";
//  - "reserved range [0x.., 0x..) ends before it starts" for an inverted
//    allocation or additional reserved range;
//  - "data region address overflow" when cursor + size exceeds 32 bits while a
//    reserved range lies ahead;
//  - "data placement cursor 0x.. cannot be aligned to {alignment} bytes below
//    2^32" when the search must step past a reserved range that ends too close
//    to 2^32 to round up;
//  - "no tile-memory interval can hold {size} bytes of static data on tile
//    {tile}: {free} free bytes, {largest}-byte largest gap" when nothing fits;
//    the figures cover the gaps the scan measured (the total saturates at
//    2^32 - 1), not bytes lost to alignment.
[[nodiscard]] KELM_EXPORT Result<uint32_t> data_region_base_for_tile(
    std::span<const AddressRange> allocation_ranges, uint16_t tile, uint32_t runtime_end,
    uint32_t required_size, uint32_t alignment, std::span<const AddressRange> additional_reserved);

// Packs separate data objects into the free gaps of the tile (gap starts
// rounded up to a multiple of 8) with `pack_objects_in_gaps` and the
// description "static data". [0x80000, 0x88000) is reserved unless
// `allow_interleaved` is true.
//
// Fails with the packer's errors, "reserved range [0x.., 0x..) ends before it
// starts" for an inverted allocation or additional reserved range, and "data
// placement cursor 0x.. cannot be aligned to 8 bytes below 2^32" when a
// reserved range inside the window ends within 8 bytes of 2^32.
[[nodiscard]] KELM_EXPORT Result<PackedObjects> pack_data_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, uint16_t tile, uint32_t runtime_end,
    std::span<const AddressRange> objects, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved);

}  // namespace kelm_runtime
