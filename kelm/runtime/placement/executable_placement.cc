/*
 * Finds where executable code may go in tile memory. Every reserved range is widened to whole
 * memory elements and sorted, and a cursor sweep turns the gaps between them into the free code
 * regions. The base lookups take the first region that holds a rounded request. The packer hands
 * those regions, plus the caller's intervals, to the gap packer and then widens what it placed
 * into the elements that now belong to code. Each check or widening failure is returned unchanged
 * as the error.
 */
#include "kelm/runtime/placement/executable_placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "kelm/runtime/placement/address.h"
#include "kelm/runtime/placement/internal/placement_ranges.h"

namespace kelm_runtime {
namespace {

using internal::HEADER;
using internal::RESERVED_WINDOW;
using internal::RUNTIME_IMAGE_START;
using internal::UPPER_WINDOW;

// Rounds the start down and the end up to element boundaries. `what` names the
// range in the error raised when the end cannot be rounded within 32 bits.
Result<AddressRange> widen_to_elements(const AddressRange& range, std::string_view what) {
  // Only the end can fail: any end above 0xFFFFC000 rounds past 2^32, while the start only moves
  // down.
  const std::optional<uint32_t> end = checked_align_up(range.end, ELEMENT_SIZE);
  if (!end) {
    return fail(
        fmt::format("{} [0x{:x}, 0x{:x}) cannot be widened to whole memory elements below 2^32",
                    what, range.start, range.end));
  }
  return AddressRange{align_down(range.start, ELEMENT_SIZE), *end};
}

}  // namespace

Result<std::vector<AddressRange>> executable_regions_for_tile(
    std::span<const AddressRange> allocation_ranges, uint32_t runtime_end,
    std::span<const AddressRange> additional_reserved) {
  // The runtime range is not checked: an end below its start widens to a range ending at or below
  // the cursor, and the sweep skips it.
  if (Result<void> ok = internal::check_reserved_ranges(allocation_ranges); !ok) {
    return std::unexpected(ok.error());
  }
  if (Result<void> ok = internal::check_reserved_ranges(additional_reserved); !ok) {
    return std::unexpected(ok.error());
  }

  // The fixed tile-map ranges come first, then the runtime image; allocations and extra
  // reservations follow.
  std::vector<AddressRange> reserved = {
      HEADER, RESERVED_WINDOW, UPPER_WINDOW, {RUNTIME_IMAGE_START, runtime_end}};
  reserved.reserve(reserved.size() + allocation_ranges.size() + additional_reserved.size());
  reserved.insert(reserved.end(), allocation_ranges.begin(), allocation_ranges.end());
  reserved.insert(reserved.end(), additional_reserved.begin(), additional_reserved.end());
  for (AddressRange& range : reserved) {
    Result<AddressRange> widened = widen_to_elements(range, "reserved range");
    if (!widened) return std::unexpected(widened.error());
    range = *widened;
  }
  // The sweep below relies on the ranges arriving in ascending order.
  std::sort(reserved.begin(), reserved.end());

  // The cursor is the first address not yet known to be reserved. It stays
  // element-aligned without further rounding because every widened range is.
  // A range that is not skipped starts below the limit, so no region reaches
  // past it.
  std::vector<AddressRange> regions;
  uint32_t cursor = EXECUTABLE_SEARCH_START;
  for (const AddressRange& range : reserved) {
    // A range lying wholly below the cursor, such as one nested inside an earlier range, leaves no
    // gap.
    if (range.end <= cursor) continue;
    if (range.start >= EXECUTABLE_MEMORY_END) continue;
    // With the runtime image widened to [0x58000, 0x5C000) and an allocation to [0x60000,
    // 0x64000), this emits [0x5C000, 0x60000) once the cursor has reached 0x5C000.
    if (cursor < range.start) regions.push_back({cursor, range.start});
    // The max keeps the cursor from moving back when a range ends inside one already passed.
    cursor = std::max(cursor, range.end);
  }
  if (cursor < EXECUTABLE_MEMORY_END) regions.push_back({cursor, EXECUTABLE_MEMORY_END});
  return regions;
}

Result<uint32_t> executable_region_base_for_tile(
    std::span<const AddressRange> allocation_ranges, std::optional<uint16_t> tile,
    uint32_t runtime_end, uint32_t required_size,
    std::span<const AddressRange> additional_reserved) {
  const Result<std::vector<AddressRange>> regions =
      executable_regions_for_tile(allocation_ranges, runtime_end, additional_reserved);
  if (!regions) return std::unexpected(regions.error());

  // Rounded in 64 bits: a request within one element of 2^32 must not wrap to
  // a small size that some region would hold.
  const uint64_t required =
      (uint64_t{required_size} + ELEMENT_SIZE - 1) & ~uint64_t{ELEMENT_SIZE - 1};
  uint64_t free_bytes = 0;
  uint32_t largest_gap = 0;
  for (const AddressRange& region : *regions) {
    const uint32_t length = region.end - region.start;
    // First fit in ascending order, not the tightest region.
    if (length >= required) return region.start;
    // Summed in 64 bits so that many regions cannot wrap the free-byte figure.
    free_bytes += length;
    largest_gap = std::max(largest_gap, length);
  }
  const std::string tile_text = tile ? fmt::format("tile {} ", *tile) : std::string("common ");
  return fail(fmt::format(
      "no {}tile-memory interval can hold {} bytes of executable code: {} executable bytes free, "
      "{}-byte largest gap",
      tile_text, required, free_bytes, largest_gap));
}

Result<uint32_t> executable_region_base(const ExecutableGraph& graph, uint32_t runtime_end,
                                        uint32_t required_size) {
  std::vector<AddressRange> ranges;
  ranges.reserve(graph.schedule.allocations.size());
  // Allocations of every tile go into one list, so a region is free only where it is free on all
  // tiles.
  for (const kelm_compiler::Allocation& allocation : graph.schedule.allocations) {
    Result<AddressRange> range = allocation_range(allocation);
    if (!range) return std::unexpected(range.error());
    ranges.push_back(*range);
  }
  // No tile gives the "common " wording in the failure message.
  return executable_region_base_for_tile(ranges, std::nullopt, runtime_end, required_size, {});
}

Result<PackedExecutableObjects> pack_executable_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, uint16_t tile, uint32_t runtime_end,
    std::span<const AddressRange> objects, std::span<const AddressRange> additional_reserved,
    std::span<const AddressRange> additional_available) {
  Result<std::vector<AddressRange>> gaps =
      executable_regions_for_tile(allocation_ranges, runtime_end, additional_reserved);
  if (!gaps) return std::unexpected(gaps.error());
  // Caller intervals are checked only for order; they are appended after the free regions
  // unwidened, so the packer tries them last.
  if (Result<void> ok =
          internal::check_ranges_ordered(additional_available, "additional available interval");
      !ok) {
    return std::unexpected(ok.error());
  }
  gaps->insert(gaps->end(), additional_available.begin(), additional_available.end());

  Result<PackedObjects> packed =
      pack_objects_in_gaps(tile, objects, std::move(*gaps), "static executable");
  if (!packed) return std::unexpected(packed.error());

  std::vector<AddressRange> elements;
  elements.reserve(packed->placed.size());
  // Each placed range is widened separately, and ranges close together can land in the same
  // element: 0x84008 and 0x85000 both widen into [0x84000, 0x88000).
  for (const AddressRange& range : packed->placed) {
    Result<AddressRange> widened = widen_to_elements(range, "executable object range");
    if (!widened) return std::unexpected(widened.error());
    elements.push_back(*widened);
  }
  return PackedExecutableObjects{
      .relocations = std::move(packed->relocations),
      .placed = std::move(packed->placed),
      .elements = internal::sort_and_merge(std::move(elements)),
  };
}

}  // namespace kelm_runtime
