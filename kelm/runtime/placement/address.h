// Address arithmetic for tile memory placement.
//
// A tile address or size is an unsigned 32-bit count of bytes of one tile's
// memory. Every range is half-open: [start, end) covers start .. end - 1, and a
// range with end == start is empty. Allocation ranges, reserved ranges, gaps,
// regions and memory elements all follow this convention.
//
//   kelm_runtime::align_up(0x5A000, 0x4000);    // 0x5C000
//   kelm_runtime::align_down(0x60080, 0x4000);  // 0x60000
//   kelm_runtime::ranges_overlap(0x58000, 0x5C000, 0x5C000, 0x60000);  // false: they only touch
//   kelm_runtime::allocation_range(allocation);  // [address, address + size) or an overflow error
#pragma once

#include <cstdint>
#include <optional>

#include "kelm/compiler/schedule.h"
#include "kelm/export.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/ranges.h"

namespace kelm_runtime {

// Rounds `value` up with the mask form (value + alignment - 1) & ~(alignment - 1):
// for a power-of-two alignment, the smallest multiple of it that is not below
// `value`. Other alignments get the same mask arithmetic.
//
// Never undefined: an alignment of 0 means "no alignment" and returns `value`
// unchanged, and the arithmetic is modulo 2^32, so a value whose rounded result
// would be 2^32 or more wraps (align_up(0xFFFFFFF9, 8) == 0). Code that may see
// such values uses `checked_align_up`; the placement functions all do.
constexpr uint32_t align_up(uint32_t value, uint32_t alignment) {
  if (alignment == 0) return value;
  const uint32_t mask = alignment - 1;
  return (value + mask) & ~mask;
}

// `align_up`, or nullopt when the rounded value does not fit in 32 bits.
// An alignment of 0 returns `value` unchanged.
constexpr std::optional<uint32_t> checked_align_up(uint32_t value, uint32_t alignment) {
  if (alignment == 0) return value;
  const uint64_t mask = alignment - 1;
  const uint64_t rounded = (uint64_t{value} + mask) & ~mask;
  if (rounded > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(rounded);
}

// Clears the bits of alignment - 1: for a power-of-two alignment, the largest
// multiple of it that is not above `value`. An alignment of 0 returns `value`
// unchanged. Cannot overflow.
constexpr uint32_t align_down(uint32_t value, uint32_t alignment) {
  if (alignment == 0) return value;
  return value & ~(alignment - 1);
}

// True exactly when left_start < right_end and right_start < left_end. Ranges
// that only touch do not overlap; an empty range (x, x) overlaps a range that
// holds x strictly after its start.
constexpr bool ranges_overlap(uint32_t left_start, uint32_t left_end, uint32_t right_start,
                              uint32_t right_end) {
  return left_start < right_end && right_start < left_end;
}

// The range [address, address + size) that `allocation` occupies; a size of 0
// gives the empty range at its address. Fails with "allocation address
// overflow" when the end does not fit in 32 bits.
[[nodiscard]] KELM_EXPORT Result<AddressRange> allocation_range(
    const kelm_compiler::Allocation& allocation);

}  // namespace kelm_runtime
