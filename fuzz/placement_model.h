// Small reference models and checks shared by the placement harnesses.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/placement/gap_packer.h"
#include "kelm/runtime/ranges.h"

namespace kelm_fuzz {

using kelm_runtime::AddressRange;

inline uint32_t object_size(const AddressRange& object) {
  return object.end > object.start ? object.end - object.start : 0;
}

// True when two ranges share at least one byte (empty ranges share none).
inline bool share_bytes(const AddressRange& a, const AddressRange& b) {
  return std::max(a.start, b.start) < std::min(a.end, b.end);
}

// True when no two of `ranges` share a byte.
inline bool pairwise_disjoint(std::span<const AddressRange> ranges) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (size_t j = i + 1; j < ranges.size(); ++j) {
      if (share_bytes(ranges[i], ranges[j])) return false;
    }
  }
  return true;
}

// Sorted, with overlapping and touching ranges merged.
inline std::vector<AddressRange> merged(std::vector<AddressRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<AddressRange> out;
  for (const AddressRange& range : ranges) {
    if (!out.empty() && range.start <= out.back().end) {
      out.back().end = std::max(out.back().end, range.end);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

// True when every byte of `range` lies in one of the (merged) `cover` ranges.
inline bool covered_by(const AddressRange& range, std::span<const AddressRange> cover) {
  if (range.end <= range.start) return true;
  for (const AddressRange& piece : cover) {
    if (piece.start <= range.start && range.end <= piece.end) return true;
  }
  return false;
}

// The packer written straight from its description: largest object first
// (input order among equal sizes), best fit, earliest gap on equal slack,
// the chosen gap shortened from the front and no other gap touched, so with
// overlapping gaps it may give one byte to two objects. `gives_a_byte_twice`
// says whether it did, up to its result or its failure.
struct LiteralPacking {
  kelm_runtime::Result<kelm_runtime::PackedObjects> result;
  bool gives_a_byte_twice = false;
};

inline LiteralPacking reference_pack(uint16_t tile, std::span<const AddressRange> objects,
                                     std::vector<AddressRange> gaps, std::string_view description) {
  LiteralPacking literal{kelm_runtime::PackedObjects{}};
  for (const AddressRange& gap : gaps) {
    if (gap.end < gap.start) {
      literal.result = kelm_runtime::fail(fmt::format(
          "tile-memory gap [0x{:x}, 0x{:x}) ends before it starts", gap.start, gap.end));
      return literal;
    }
  }
  for (const AddressRange& gap : gaps) {
    if (gap.start > UINT32_MAX - 7) {
      literal.result = kelm_runtime::fail(
          fmt::format("tile-memory gap [0x{:x}, 0x{:x}) has no 8-byte aligned start below 2^32",
                      gap.start, gap.end));
      return literal;
    }
  }
  std::vector<size_t> order(objects.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const uint32_t left = object_size(objects[a]);
    const uint32_t right = object_size(objects[b]);
    return left != right ? left > right : a < b;
  });
  std::vector<AddressRange> placed;
  for (size_t index : order) {
    const uint32_t size = object_size(objects[index]);
    std::optional<size_t> best;
    uint64_t best_slack = 0;
    uint64_t best_address = 0;
    for (size_t g = 0; g < gaps.size(); ++g) {
      const uint64_t address = (uint64_t{gaps[g].start} + 7) / 8 * 8;
      const uint64_t end = address + size;
      if (address > UINT32_MAX || end > gaps[g].end) continue;
      const uint64_t slack = gaps[g].end - end;
      if (!best || slack < best_slack) {
        best = g;
        best_slack = slack;
        best_address = address;
      }
    }
    if (!best) {
      uint64_t free_bytes = 0;
      uint32_t largest = 0;
      for (const AddressRange& gap : gaps) {
        free_bytes += gap.end - gap.start;
        largest = std::max(largest, gap.end - gap.start);
      }
      literal.result = kelm_runtime::fail(fmt::format(
          "no tile-memory gap can hold a {}-byte {} object on tile {}: {} free bytes, "
          "{}-byte largest gap",
          size, description, tile, std::min<uint64_t>(free_bytes, UINT32_MAX), largest));
      return literal;
    }
    const auto address = static_cast<uint32_t>(best_address);
    const AddressRange range{address, address + size};
    gaps[*best].start = range.end;
    for (const AddressRange& other : placed) {
      literal.gives_a_byte_twice = literal.gives_a_byte_twice || share_bytes(range, other);
    }
    literal.result->relocations[objects[index].start] = address;
    placed.push_back(range);
  }
  literal.result->placed = merged(std::move(placed));
  return literal;
}

// Checks that hold for every successful packing: every address is 8-aligned;
// and when object starts are distinct (so `relocations` names every object),
// each object lies inside `allowed` (merged) and `placed` is the merged list
// of the objects' ranges. Returns the objects' tile ranges in input order, or
// nothing when starts repeat.
inline std::vector<AddressRange> check_packed(const kelm_runtime::PackedObjects& packed,
                                              std::span<const AddressRange> objects,
                                              std::span<const AddressRange> allowed) {
  for (const auto& [start, address] : packed.relocations) {
    FUZZ_CHECK(address % kelm_runtime::PACKED_OBJECT_ALIGNMENT == 0, hex(address));
  }
  FUZZ_CHECK(packed.relocations.size() <= objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    for (size_t j = i + 1; j < objects.size(); ++j) {
      if (objects[i].start == objects[j].start) return {};
    }
  }
  FUZZ_CHECK(packed.relocations.size() == objects.size());
  std::vector<AddressRange> ranges;
  for (const AddressRange& object : objects) {
    const uint32_t address = packed.relocations.at(object.start);
    const uint64_t end = uint64_t{address} + object_size(object);
    FUZZ_CHECK(end <= UINT32_MAX, hex(address));
    const AddressRange range{address, static_cast<uint32_t>(end)};
    FUZZ_CHECK(covered_by(range, allowed), "object outside every gap at " + hex(address));
    ranges.push_back(range);
  }
  FUZZ_CHECK(packed.placed == merged(ranges), "placed is not the merged object ranges");
  return ranges;
}

}  // namespace kelm_fuzz
