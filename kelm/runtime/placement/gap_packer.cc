#include "kelm/runtime/placement/gap_packer.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>

#include "kelm/runtime/placement/address.h"
#include "kelm/runtime/placement/internal/placement_ranges.h"

namespace kelm_runtime {
namespace {

uint32_t object_size(const AddressRange& object) {
  return object.end > object.start ? object.end - object.start : 0;
}

Result<void> check_gaps(std::span<const AddressRange> gaps) {
  if (Result<void> ok = internal::check_ranges_ordered(gaps, "tile-memory gap"); !ok) {
    return ok;
  }
  for (const AddressRange& gap : gaps) {
    if (!checked_align_up(gap.start, PACKED_OBJECT_ALIGNMENT)) {
      return fail(
          fmt::format("tile-memory gap [0x{:x}, 0x{:x}) has no 8-byte aligned start below 2^32",
                      gap.start, gap.end));
    }
  }
  return {};
}

// Takes the bytes of `taken`, just placed into gap `chosen`, out of every
// other gap that shares any of them, so that no later object can be given
// them again. A gap that loses its front or its back shrinks (to an empty gap
// at its end when it loses everything); a gap that loses bytes from its
// middle splits into the part before and the part after, which take its
// place in the list in that order. Gaps that share no byte with `taken` stay
// exactly as they are, so gaps that do not overlap one another are packed
// as if this step did not exist.
void take_out_of_other_gaps(std::vector<AddressRange>& gaps, size_t chosen,
                            const AddressRange& taken) {
  if (taken.start == taken.end) return;
  for (size_t g = 0; g < gaps.size(); ++g) {
    AddressRange& gap = gaps[g];
    if (g == chosen || !ranges_overlap(gap.start, gap.end, taken.start, taken.end)) continue;
    if (taken.start <= gap.start) {
      gap.start = std::min(taken.end, gap.end);
    } else if (taken.end >= gap.end) {
      gap.end = taken.start;
    } else {
      const AddressRange after{taken.end, gap.end};
      gap.end = taken.start;
      gaps.insert(gaps.begin() + static_cast<ptrdiff_t>(g) + 1, after);
      // The part after lies beyond `taken` and the chosen gap keeps its index
      // only if it came before this one.
      if (chosen > g) ++chosen;
      ++g;
    }
  }
}

}  // namespace

Result<PackedObjects> pack_objects_in_gaps(uint16_t tile, std::span<const AddressRange> objects,
                                           std::vector<AddressRange> gaps,
                                           std::string_view description) {
  if (Result<void> checked = check_gaps(gaps); !checked) return std::unexpected(checked.error());

  // Largest first; equal-sized objects keep their input order (the index breaks
  // the tie), so the result never depends on the sort implementation.
  std::vector<size_t> order(objects.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t left, size_t right) {
    const uint32_t left_size = object_size(objects[left]);
    const uint32_t right_size = object_size(objects[right]);
    return left_size != right_size ? left_size > right_size : left < right;
  });

  PackedObjects packed;
  std::vector<AddressRange> placed;
  placed.reserve(objects.size());
  for (const size_t index : order) {
    const AddressRange& object = objects[index];
    const uint32_t size = object_size(object);

    std::optional<size_t> best;
    uint32_t best_address = 0;
    uint32_t best_slack = 0;
    for (size_t g = 0; g < gaps.size(); ++g) {
      // A gap shortened to within 8 bytes of 2^32 has no aligned start left, so
      // it can hold nothing; the input gaps were checked above.
      const std::optional<uint32_t> address =
          checked_align_up(gaps[g].start, PACKED_OBJECT_ALIGNMENT);
      if (!address) continue;
      const uint64_t end = uint64_t{*address} + size;
      if (end > gaps[g].end) continue;
      const uint32_t slack = gaps[g].end - static_cast<uint32_t>(end);
      if (!best || slack < best_slack) {
        best = g;
        best_address = *address;
        best_slack = slack;
      }
    }

    if (!best) {
      uint32_t free_bytes = 0;
      uint32_t largest_gap = 0;
      for (const AddressRange& gap : gaps) {
        // Every gap keeps start <= end: checked on entry, and shortening stops at the end.
        free_bytes = saturating_add(free_bytes, gap.end - gap.start);
        largest_gap = std::max(largest_gap, gap.end - gap.start);
      }
      return fail(
          fmt::format("no tile-memory gap can hold a {}-byte {} object on tile {}: {} free bytes, "
                      "{}-byte largest gap",
                      size, description, tile, free_bytes, largest_gap));
    }

    const uint32_t end = best_address + size;  // fits: it is at most the gap's end
    gaps[*best].start = end;
    take_out_of_other_gaps(gaps, *best, AddressRange{best_address, end});
    packed.relocations.insert_or_assign(object.start, best_address);
    placed.push_back(AddressRange{best_address, end});
  }
  packed.placed = internal::sort_and_merge(std::move(placed));
  return packed;
}

}  // namespace kelm_runtime
