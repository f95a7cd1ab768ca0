// Static data placement: the first-fit data region and packing of data
// objects.
//
// The region search is compared with a model: the lowest aligned candidate
// (the window start or the end of a reserved range, rounded up) that lies in
// the window and that no reserved range blocks. Packing is compared with the
// literal packer model over the free gaps, and checked for its invariants:
// objects are 8-aligned, inside the window, never share bytes with each
// other or with any reserved range, allocation or (unless interleaving is
// allowed) the window above the code limit.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kelm/package/memory_window.h"
#include "kelm/runtime/placement/data_placement.h"
#include "placement_model.h"

namespace {

using kelm_fuzz::AddressRange;
using kelm_package::TILE_MEMORY_BASE;
using kelm_package::TILE_MEMORY_SIZE;
constexpr uint64_t kWindowEnd = uint64_t{TILE_MEMORY_BASE} + TILE_MEMORY_SIZE;

// The reserved list as the data placement sees it (runtime image possibly inverted).
std::vector<AddressRange> reserved_list(const std::vector<AddressRange>& allocations,
                                        uint32_t runtime_end,
                                        const std::vector<AddressRange>& reserved,
                                        bool upper_window) {
  std::vector<AddressRange> all = {{0x4C000, 0x4C018}, {0x50000, 0x58000}, {0x58000, runtime_end}};
  if (upper_window) all.push_back({0x80000, 0x88000});
  all.insert(all.end(), allocations.begin(), allocations.end());
  all.insert(all.end(), reserved.begin(), reserved.end());
  return all;
}

// The model of the first-fit search; nullopt when nothing fits.
std::optional<uint32_t> first_fit(const std::vector<AddressRange>& all, uint32_t size,
                                  uint32_t alignment) {
  const auto align = [&](uint64_t value) {
    return (value + alignment - 1) / alignment * alignment;
  };
  std::vector<uint64_t> candidates = {align(TILE_MEMORY_BASE)};
  for (const AddressRange& range : all) candidates.push_back(align(range.end));
  std::optional<uint64_t> best;
  for (const uint64_t c : candidates) {
    if (c < TILE_MEMORY_BASE || c + size > kWindowEnd) continue;
    bool blocked = false;
    for (const AddressRange& range : all) {
      // A range ahead of the candidate that starts before the candidate's end,
      // even an empty one, stands in the way.
      if (range.start < kWindowEnd && range.end > c && range.start < c + size) blocked = true;
    }
    if (!blocked && (!best || c < *best)) best = c;
  }
  if (!best) return std::nullopt;
  return static_cast<uint32_t>(*best);
}

// The free gaps that packing sees, from one walk over the sorted reserved
// list: each gap runs from the furthest reserved end so far, rounded up to 8,
// to the next reserved start, and the last one to the window end. When a
// gap's start cannot be rounded below 2^32, `unalignable` is the end it
// would have been rounded from.
struct DataGaps {
  std::vector<AddressRange> gaps;
  std::optional<uint32_t> unalignable;
};

DataGaps data_gaps(std::vector<AddressRange> reserved) {
  std::sort(reserved.begin(), reserved.end());
  DataGaps out;
  uint32_t cursor = TILE_MEMORY_BASE;
  const auto add_gap_up_to = [&](uint64_t end) {
    const uint64_t start = (uint64_t{cursor} + 7) / 8 * 8;
    if (start > UINT32_MAX) {
      out.unalignable = cursor;
      return false;
    }
    if (start < end) out.gaps.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end)});
    return true;
  };
  for (const AddressRange& range : reserved) {
    if (range.end <= cursor || range.start >= kWindowEnd) continue;
    if (!add_gap_up_to(range.start)) return out;
    cursor = std::max(cursor, range.end);
  }
  add_gap_up_to(kWindowEnd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  const auto tile = data.ConsumeIntegral<uint16_t>();
  const uint32_t runtime_end = kelm_fuzz::address_near(data, 0x56000, 0x2C000);
  std::vector<AddressRange> allocations(data.ConsumeIntegralInRange<size_t>(0, 8));
  for (AddressRange& range : allocations) {
    range = kelm_fuzz::range_near(data, 0x4C000, 0x9C000, 0x10000, true);
  }
  std::vector<AddressRange> reserved(data.ConsumeIntegralInRange<size_t>(0, 3));
  for (AddressRange& range : reserved) {
    range = kelm_fuzz::range_near(data, 0x4C000, 0x9C000, 0x10000, true);
  }
  const uint32_t required = kelm_fuzz::size_of(data, 0x20000);
  const uint32_t alignment = data.ConsumeIntegralInRange<int>(0, 15) == 0
                                 ? data.ConsumeIntegral<uint32_t>()
                                 : uint32_t{1} << data.ConsumeIntegralInRange<int>(0, 16);
  const bool interleaved = data.ConsumeBool();
  std::vector<AddressRange> objects(data.ConsumeIntegralInRange<size_t>(0, 12));
  for (size_t i = 0; i < objects.size(); ++i) {
    const auto start = static_cast<uint32_t>(i) * 0x100000;
    objects[i] = {start, start + kelm_fuzz::size_of(data, 0x8000) % 0x100000};
  }

  std::optional<std::string> inverted;
  for (const auto* list : {&allocations, &reserved}) {
    for (const AddressRange& range : *list) {
      if (range.end < range.start && !inverted) {
        inverted = fmt::format("reserved range [0x{:x}, 0x{:x}) ends before it starts", range.start,
                               range.end);
      }
    }
  }

  // The single data region.
  const auto base = kelm_runtime::data_region_base_for_tile(allocations, tile, runtime_end,
                                                            required, alignment, reserved);
  if (required == 0 || !std::has_single_bit(alignment)) {
    FUZZ_CHECK(!base &&
               base.error().message ==
                   "data region size must be nonzero and alignment must be a power of two");
  } else if (inverted) {
    FUZZ_CHECK(!base && base.error().message == *inverted);
  } else {
    const std::vector<AddressRange> all = reserved_list(allocations, runtime_end, reserved, false);
    const std::optional<uint32_t> expected = first_fit(all, required, alignment);
    if (base) {
      FUZZ_CHECK(expected && *base == *expected,
                 fmt::format("base {} vs model {}", kelm_fuzz::hex(*base),
                             expected ? kelm_fuzz::hex(*expected) : "none"));
      FUZZ_CHECK(*base % alignment == 0);
      FUZZ_CHECK(kelm_package::in_tile_memory_window(*base, required));
    } else if (base.error().message.starts_with("no tile-memory interval")) {
      FUZZ_CHECK(!expected,
                 "model fits at " + kelm_fuzz::hex(*expected) + ": " + base.error().message);
    } else {
      // The arithmetic limits of the scan: only for requests or ranges near 2^32.
      const bool near_limit = base.error().message == "data region address overflow" ||
                              base.error().message.starts_with("data placement cursor 0x");
      FUZZ_CHECK(near_limit, base.error().message);
    }
  }

  // Packed data objects.
  const auto packed = kelm_runtime::pack_data_objects_for_tile(allocations, tile, runtime_end,
                                                               objects, interleaved, reserved);
  if (inverted) {
    FUZZ_CHECK(!packed && packed.error().message == *inverted);
    return 0;
  }
  // The data gaps never overlap, so the literal packer over them is sound and
  // the result is exactly its, failures and their figures included.
  const DataGaps model = data_gaps(reserved_list(allocations, runtime_end, reserved, !interleaved));
  if (model.unalignable) {
    FUZZ_CHECK(!packed && packed.error().message ==
                              fmt::format("data placement cursor 0x{:x} cannot be aligned to 8 "
                                          "bytes below 2^32",
                                          *model.unalignable),
               packed ? "packed" : packed.error().message);
    return 0;
  }
  const kelm_fuzz::LiteralPacking literal =
      kelm_fuzz::reference_pack(tile, objects, model.gaps, "static data");
  FUZZ_CHECK(!literal.gives_a_byte_twice, "the data gaps overlap");
  FUZZ_CHECK(packed.has_value() == literal.result.has_value(),
             packed ? "model failed: " + literal.result.error().message
                    : "packer failed: " + packed.error().message);
  if (!packed) {
    FUZZ_CHECK(packed.error() == literal.result.error(),
               packed.error().message + " vs " + literal.result.error().message);
    return 0;
  }
  FUZZ_CHECK(*packed == *literal.result, "data packing differs from the model");
  const std::vector<AddressRange> window = {{TILE_MEMORY_BASE, static_cast<uint32_t>(kWindowEnd)}};
  const std::vector<AddressRange> ranges = kelm_fuzz::check_packed(*packed, objects, window);
  FUZZ_CHECK(kelm_fuzz::pairwise_disjoint(ranges), "two data objects share bytes");
  for (const AddressRange& range : ranges) {
    for (const AddressRange& taken :
         reserved_list(allocations, runtime_end, reserved, !interleaved)) {
      FUZZ_CHECK(!kelm_fuzz::share_bytes(range, taken),
                 fmt::format("object [{}, {}) on reserved [{}, {})", kelm_fuzz::hex(range.start),
                             kelm_fuzz::hex(range.end), kelm_fuzz::hex(taken.start),
                             kelm_fuzz::hex(taken.end)));
    }
  }
  return 0;
}
