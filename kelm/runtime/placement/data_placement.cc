#include "kelm/runtime/placement/data_placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <vector>

#include "kelm/package/memory_window.h"
#include "kelm/runtime/placement/address.h"
#include "kelm/runtime/placement/internal/placement_ranges.h"

namespace kelm_runtime {
namespace {

using internal::HEADER;
using internal::RESERVED_WINDOW;
using internal::RUNTIME_IMAGE_START;
using internal::UPPER_WINDOW;

Result<uint32_t> data_memory_end() {
  return checked_add(kelm_package::TILE_MEMORY_BASE, kelm_package::TILE_MEMORY_SIZE,
                     "tile memory range overflow");
}

// The fixed ranges, then the allocations, then the caller's further
// reservations, sorted by start and end. Nothing is widened.
Result<std::vector<AddressRange>> sorted_reserved_list(
    std::span<const AddressRange> allocation_ranges, uint32_t runtime_end,
    bool reserve_upper_window, std::span<const AddressRange> additional_reserved) {
  if (Result<void> ok = internal::check_reserved_ranges(allocation_ranges); !ok) {
    return std::unexpected(ok.error());
  }
  if (Result<void> ok = internal::check_reserved_ranges(additional_reserved); !ok) {
    return std::unexpected(ok.error());
  }
  // A runtime_end below the image start makes an inverted range here; it is
  // harmless, because [0x50000, 0x58000) always moves the scans' cursor to at
  // least 0x58000 before it, so the scans skip it.
  std::vector<AddressRange> reserved = {
      HEADER, RESERVED_WINDOW, {RUNTIME_IMAGE_START, runtime_end}};
  if (reserve_upper_window) reserved.push_back(UPPER_WINDOW);
  reserved.reserve(reserved.size() + allocation_ranges.size() + additional_reserved.size());
  reserved.insert(reserved.end(), allocation_ranges.begin(), allocation_ranges.end());
  reserved.insert(reserved.end(), additional_reserved.begin(), additional_reserved.end());
  std::sort(reserved.begin(), reserved.end());
  return reserved;
}

Result<uint32_t> align_cursor(uint32_t cursor, uint32_t alignment) {
  const std::optional<uint32_t> aligned = checked_align_up(cursor, alignment);
  if (!aligned) {
    return fail(fmt::format("data placement cursor 0x{:x} cannot be aligned to {} bytes below 2^32",
                            cursor, alignment));
  }
  return *aligned;
}

}  // namespace

Result<uint32_t> data_region_base_for_tile(std::span<const AddressRange> allocation_ranges,
                                           uint16_t tile, uint32_t runtime_end,
                                           uint32_t required_size, uint32_t alignment,
                                           std::span<const AddressRange> additional_reserved) {
  if (required_size == 0 || !std::has_single_bit(alignment)) {
    return fail("data region size must be nonzero and alignment must be a power of two");
  }
  const Result<uint32_t> memory_end = data_memory_end();
  if (!memory_end) return std::unexpected(memory_end.error());
  const Result<std::vector<AddressRange>> reserved =
      sorted_reserved_list(allocation_ranges, runtime_end, false, additional_reserved);
  if (!reserved) return std::unexpected(reserved.error());

  // The cursor is the next aligned candidate base; every range before it in
  // sorted order ends at or below it.
  Result<uint32_t> cursor = align_cursor(kelm_package::TILE_MEMORY_BASE, alignment);
  if (!cursor) return cursor;
  uint32_t free_bytes = 0;
  uint32_t largest_gap = 0;
  for (const AddressRange& range : *reserved) {
    if (range.end <= *cursor) continue;
    if (range.start >= *memory_end) continue;
    const uint32_t gap = range.start > *cursor ? range.start - *cursor : 0;
    free_bytes = saturating_add(free_bytes, gap);
    largest_gap = std::max(largest_gap, gap);
    const Result<uint32_t> candidate_end =
        checked_add(*cursor, required_size, "data region address overflow");
    if (!candidate_end) return candidate_end;
    if (*candidate_end <= range.start) return *cursor;
    cursor = align_cursor(std::max(*cursor, range.end), alignment);
    if (!cursor) return cursor;
  }
  const uint32_t final_gap = *cursor < *memory_end ? *memory_end - *cursor : 0;
  free_bytes = saturating_add(free_bytes, final_gap);
  largest_gap = std::max(largest_gap, final_gap);

  // Summed in 64 bits: an end past 2^32 simply does not fit the window.
  if (uint64_t{*cursor} + required_size <= *memory_end) return *cursor;
  return fail(fmt::format(
      "no tile-memory interval can hold {} bytes of static data on tile {}: {} free bytes, "
      "{}-byte largest gap",
      required_size, tile, free_bytes, largest_gap));
}

Result<PackedObjects> pack_data_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, uint16_t tile, uint32_t runtime_end,
    std::span<const AddressRange> objects, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved) {
  const Result<uint32_t> memory_end = data_memory_end();
  if (!memory_end) return std::unexpected(memory_end.error());
  const Result<std::vector<AddressRange>> reserved =
      sorted_reserved_list(allocation_ranges, runtime_end, !allow_interleaved, additional_reserved);
  if (!reserved) return std::unexpected(reserved.error());

  // Unlike the region search, the cursor stays unrounded: it is the first byte
  // not known to be reserved, and only each gap's start is rounded.
  std::vector<AddressRange> gaps;
  uint32_t cursor = kelm_package::TILE_MEMORY_BASE;
  for (const AddressRange& range : *reserved) {
    if (range.end <= cursor) continue;
    if (range.start >= *memory_end) continue;
    const Result<uint32_t> gap_start = align_cursor(cursor, PACKED_OBJECT_ALIGNMENT);
    if (!gap_start) return std::unexpected(gap_start.error());
    if (*gap_start < range.start) gaps.push_back({*gap_start, range.start});
    cursor = std::max(cursor, range.end);
  }
  const Result<uint32_t> gap_start = align_cursor(cursor, PACKED_OBJECT_ALIGNMENT);
  if (!gap_start) return std::unexpected(gap_start.error());
  if (*gap_start < *memory_end) gaps.push_back({*gap_start, *memory_end});

  return pack_objects_in_gaps(tile, objects, std::move(gaps), "static data");
}

}  // namespace kelm_runtime
