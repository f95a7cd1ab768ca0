// Packing separate objects into free intervals of one tile's memory.
//
// Objects are given as the ranges they occupy in the caller's own numbering
// (for example offsets in a code image); an object is identified by its start
// and its size is end - start (0 when end is below start). The packer places
// the largest object first, each into the gap that leaves the least slack, at
// a multiple of 8.
//
//   std::vector<kelm_runtime::AddressRange> gaps = {{0x100, 0x200}, {0x300, 0x340}};
//   auto packed = kelm_runtime::pack_objects_in_gaps(0, objects, gaps, "static data");
//   // a 64-byte object {0, 64} lands at 0x300: that gap fits it exactly
//   packed->relocations.at(0);  // 0x300
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "kelm/export.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/ranges.h"

namespace kelm_runtime {

// Every packed object starts at a multiple of this.
inline constexpr uint32_t PACKED_OBJECT_ALIGNMENT = 8;

// Where packed objects went.
struct PackedObjects {
  // Object start (in the caller's numbering) -> tile address chosen for it.
  std::map<uint32_t, uint32_t> relocations;
  // The tile ranges the objects occupy, sorted, overlapping and touching ones merged.
  std::vector<AddressRange> placed;

  bool operator==(const PackedObjects&) const = default;
};

// Places `objects` into `gaps`, largest object first (objects of equal size
// keep their input order), each into the qualifying gap with the least slack
// (the earliest such gap in the list on a tie). An object goes to the gap's
// start rounded up to a multiple of 8, and the gap then starts right after
// it; the bytes skipped for alignment are not reused. When two objects share
// a start, the later one's address is the one kept in `relocations`.
//
// Gaps are taken in the given order and may overlap one another; no two
// objects are ever given the same byte. A gap stays as it is, shortened from
// the front only, until it is the best fit for an object that would then land
// on bytes already placed (through another gap that holds them). Only then is
// it cut: it gives way to its parts that hold no placed byte, in its place in
// the list (the lower part first, so they win a tie of slack against every
// gap listed after it), and the object's gap is chosen again:
//
//   gaps:    0 [0x100, 0x400)                1 [0x200, 0x280)
//   a 0x80-byte object goes to gap 1 (no slack) at 0x200, leaving
//            0 [0x100, 0x400)                1 [0x280, 0x280)
//   two more go to gap 0 at 0x100 and 0x180; a fourth would land at 0x200,
//   so gap 0 gives way to [0x280, 0x400) and the object goes to 0x280.
//
// So wherever placing each object at its best fit among the gaps shortened
// from the front gives no byte to two objects, that is exactly the result
// (relocations, placed ranges, and the figures of a failure), whether or not
// the gaps overlap.
//
// Fails, with no partial result, when
//  - a gap ends before it starts: "tile-memory gap [0x.., 0x..) ends before it starts";
//  - a gap starts within 8 bytes of 2^32, so it has no aligned start:
//    "tile-memory gap [0x.., 0x..) has no 8-byte aligned start below 2^32";
//  - an object fits in no gap: "no tile-memory gap can hold a {size}-byte
//    {description} object on tile {tile}: {free} free bytes, {largest}-byte
//    largest gap", where the figures describe the gaps of the list as they
//    stand: shortened by the objects already placed (and cut as above, where
//    that happened), each counted in full, so bytes that two gaps share count
//    twice (the free total saturates at 2^32 - 1).
[[nodiscard]] KELM_EXPORT Result<PackedObjects> pack_objects_in_gaps(
    uint16_t tile, std::span<const AddressRange> objects, std::vector<AddressRange> gaps,
    std::string_view description);

}  // namespace kelm_runtime
