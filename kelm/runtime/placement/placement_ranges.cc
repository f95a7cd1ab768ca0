/*
 * Checks caller-supplied address ranges, failing on the first whose end lies below its start, and
 * sorts overlapping or touching ranges into disjoint ones.
 */
#include "kelm/runtime/placement/internal/placement_ranges.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelm_runtime::internal {

Result<void> check_ranges_ordered(std::span<const AddressRange> ranges, std::string_view what) {
  for (const AddressRange& range : ranges) {
    // An empty range, start equal to end, passes.
    if (range.end < range.start) {
      return fail(
          fmt::format("{} [0x{:x}, 0x{:x}) ends before it starts", what, range.start, range.end));
    }
  }
  return {};
}

Result<void> check_reserved_ranges(std::span<const AddressRange> ranges) {
  return check_ranges_ordered(ranges, "reserved range");
}

std::vector<AddressRange> sort_and_merge(std::vector<AddressRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<AddressRange> merged;
  merged.reserve(ranges.size());
  for (const AddressRange& range : ranges) {
    // Sorted by start, each range only meets the last merged one; `<=` also joins touching ranges:
    // [0x10, 0x20) and [0x20, 0x30) become [0x10, 0x30).
    if (!merged.empty() && range.start <= merged.back().end) {
      // The max keeps a contained range, [0x18, 0x20) after [0x10, 0x40), from shrinking the end.
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

}  // namespace kelm_runtime::internal
