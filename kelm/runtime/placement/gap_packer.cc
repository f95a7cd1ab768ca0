#include "kelm/runtime/placement/gap_packer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <vector>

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

// The bytes given to objects so far: start -> end of every non-empty placed
// range. The ranges never share a byte, so sorted by start they are sorted by
// end too.
using TakenBytes = std::map<uint32_t, uint32_t>;

// True when [start, end) shares a byte with a placed range. Of the ranges
// that start before `end`, the last one reaches furthest.
bool holds_taken_bytes(const TakenBytes& taken, uint32_t start, uint32_t end) {
  if (start >= end) return false;
  auto after = taken.lower_bound(end);
  if (after == taken.begin()) return false;
  return std::prev(after)->second > start;
}

// The parts of `gap` that hold no placed byte, ascending, empty ones left out.
std::vector<AddressRange> untaken_parts(const TakenBytes& taken, const AddressRange& gap) {
  std::vector<AddressRange> parts;
  auto it = taken.lower_bound(gap.start);
  if (it != taken.begin() && std::prev(it)->second > gap.start) --it;
  uint32_t cursor = gap.start;
  for (; it != taken.end() && it->first < gap.end; ++it) {
    if (it->first > cursor) parts.push_back({cursor, it->first});
    cursor = std::max(cursor, it->second);
  }
  if (cursor < gap.end) parts.push_back({cursor, gap.end});
  return parts;
}

// Best fit for `size` bytes: the qualifying gap with the least slack, the
// earliest on a tie.
struct Fit {
  size_t gap;
  uint32_t address;
};
std::optional<Fit> best_fit(const std::vector<AddressRange>& gaps, uint32_t size) {
  std::optional<Fit> best;
  uint32_t best_slack = 0;
  for (size_t g = 0; g < gaps.size(); ++g) {
    // A gap shortened or split to within 8 bytes of 2^32 has no aligned start
    // left, so it can hold nothing; the input gaps were checked on entry.
    const std::optional<uint32_t> address =
        checked_align_up(gaps[g].start, PACKED_OBJECT_ALIGNMENT);
    if (!address) continue;
    const uint64_t end = uint64_t{*address} + size;
    if (end > gaps[g].end) continue;
    const uint32_t slack = gaps[g].end - static_cast<uint32_t>(end);
    if (!best || slack < best_slack) {
      best = Fit{g, *address};
      best_slack = slack;
    }
  }
  return best;
}

// The order objects are placed in: largest first; equal-sized objects keep
// their input order (the index breaks the tie), so the result never depends
// on the sort implementation.
std::vector<size_t> largest_first(std::span<const AddressRange> objects) {
  std::vector<size_t> order(objects.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t left, size_t right) {
    const uint32_t left_size = object_size(objects[left]);
    const uint32_t right_size = object_size(objects[right]);
    return left_size != right_size ? left_size > right_size : left < right;
  });
  return order;
}

// The best fit for `size` bytes that lands on no placed bytes, or nothing.
//
// Gaps only ever shrink from the front, so a gap holds placed bytes only when
// the caller's gaps overlap. Such a gap is cut where it matters: when it is
// the best fit and the object would land on placed bytes. It then gives way
// to its untaken parts, in its place, and the choice is made again. Splitting
// a gap never makes another gap hold placed bytes, so this ends after at most
// one split per gap; and as long as no object would land on placed bytes,
// nothing is cut and every choice, as well as the figures of a failure, is
// that of the gaps shortened from the front.
std::optional<Fit> untaken_fit(std::vector<AddressRange>& gaps, const TakenBytes& taken,
                               uint32_t size) {
  std::optional<Fit> fit = best_fit(gaps, size);
  while (fit && holds_taken_bytes(taken, fit->address, fit->address + size)) {
    const std::vector<AddressRange> parts = untaken_parts(taken, gaps[fit->gap]);
    const auto at = gaps.begin() + static_cast<ptrdiff_t>(fit->gap);
    gaps.insert(gaps.erase(at), parts.begin(), parts.end());
    fit = best_fit(gaps, size);
  }
  return fit;
}

Error no_gap_error(std::span<const AddressRange> gaps, uint32_t size, std::string_view description,
                   uint16_t tile) {
  uint32_t free_bytes = 0;
  uint32_t largest_gap = 0;
  for (const AddressRange& gap : gaps) {
    // Every gap keeps start <= end: checked on entry, shortening stops at
    // the end, and split parts are never empty.
    free_bytes = saturating_add(free_bytes, gap.end - gap.start);
    largest_gap = std::max(largest_gap, gap.end - gap.start);
  }
  return Error{
      fmt::format("no tile-memory gap can hold a {}-byte {} object on tile {}: {} free bytes, "
                  "{}-byte largest gap",
                  size, description, tile, free_bytes, largest_gap)};
}

}  // namespace

Result<PackedObjects> pack_objects_in_gaps(uint16_t tile, std::span<const AddressRange> objects,
                                           std::vector<AddressRange> gaps,
                                           std::string_view description) {
  if (Result<void> checked = check_gaps(gaps); !checked) return std::unexpected(checked.error());

  PackedObjects packed;
  std::vector<AddressRange> placed;
  placed.reserve(objects.size());
  TakenBytes taken;
  for (const size_t index : largest_first(objects)) {
    const AddressRange& object = objects[index];
    const uint32_t size = object_size(object);
    const std::optional<Fit> fit = untaken_fit(gaps, taken, size);
    if (!fit) return std::unexpected(no_gap_error(gaps, size, description, tile));

    const uint32_t end = fit->address + size;  // fits: it is at most the gap's end
    gaps[fit->gap].start = end;
    if (size > 0) taken.emplace(fit->address, end);
    packed.relocations.insert_or_assign(object.start, fit->address);
    placed.push_back(AddressRange{fit->address, end});
  }
  packed.placed = internal::sort_and_merge(std::move(placed));
  return packed;
}

}  // namespace kelm_runtime
