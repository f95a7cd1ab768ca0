// Executable placement: free code regions, the first-fit region search, the
// common region of a graph, and packing objects into the regions plus the
// caller's available intervals.
//
// The regions are checked against a map of the 12 code elements; packing
// against the literal packer model wherever that model gives no byte to two
// objects (whether or not the regions and available intervals overlap), and
// for every input against the invariants: objects never share bytes, never
// touch a reserved element outside the caller's available intervals, and
// `elements` is the placed code widened to whole elements.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "kelm/package/memory_window.h"
#include "kelm/runtime/executable_graph.h"
#include "kelm/runtime/placement/address.h"
#include "kelm/runtime/placement/executable_placement.h"
#include "placement_model.h"

namespace {

using kelm_fuzz::AddressRange;
using kelm_runtime::ELEMENT_SIZE;
using kelm_runtime::EXECUTABLE_MEMORY_END;
using kelm_runtime::EXECUTABLE_SEARCH_START;

constexpr uint32_t kElements = (EXECUTABLE_MEMORY_END - EXECUTABLE_SEARCH_START) / ELEMENT_SIZE;
constexpr uint32_t kWidenLimit = UINT32_MAX - (ELEMENT_SIZE - 1);  // the largest end that widens

AddressRange range_of(kelm_package::TileMemoryRange range) { return {range.start, range.end}; }

std::optional<std::string> expected_reserved_error(const std::vector<AddressRange>& allocations,
                                                   uint32_t runtime_end,
                                                   const std::vector<AddressRange>& reserved) {
  for (const auto* list : {&allocations, &reserved}) {
    for (const AddressRange& range : *list) {
      if (range.end < range.start) {
        return fmt::format("reserved range [0x{:x}, 0x{:x}) ends before it starts", range.start,
                           range.end);
      }
    }
  }
  std::vector<AddressRange> all = {range_of(kelm_package::TILE_HEADER),
                                   range_of(kelm_package::TILE_RESERVED_WINDOW),
                                   range_of(kelm_package::TILE_UPPER_WINDOW),
                                   {kelm_package::TILE_RUNTIME_IMAGE_START, runtime_end}};
  all.insert(all.end(), allocations.begin(), allocations.end());
  all.insert(all.end(), reserved.begin(), reserved.end());
  for (const AddressRange& range : all) {
    if (range.end > kWidenLimit) {
      return fmt::format(
          "reserved range [0x{:x}, 0x{:x}) cannot be widened to whole memory elements below 2^32",
          range.start, range.end);
    }
  }
  return std::nullopt;
}

// Which code elements no reserved range (widened) touches.
std::vector<bool> free_elements(const std::vector<AddressRange>& allocations, uint32_t runtime_end,
                                const std::vector<AddressRange>& reserved) {
  std::vector<AddressRange> all = {{kelm_package::TILE_RUNTIME_IMAGE_START, runtime_end}};
  all.insert(all.end(), allocations.begin(), allocations.end());
  all.insert(all.end(), reserved.begin(), reserved.end());
  std::vector<bool> free(kElements, true);
  free[0] = free[1] = false;  // the reserved window
  for (const AddressRange& range : all) {
    const uint64_t start = range.start / ELEMENT_SIZE * ELEMENT_SIZE;
    const uint64_t end = (uint64_t{range.end} + ELEMENT_SIZE - 1) / ELEMENT_SIZE * ELEMENT_SIZE;
    for (uint32_t e = 0; e < kElements; ++e) {
      const uint64_t element = EXECUTABLE_SEARCH_START + uint64_t{e} * ELEMENT_SIZE;
      if (start < element + ELEMENT_SIZE && element < end) free[e] = false;
    }
  }
  return free;
}

// One input: a tile's allocations, reserved ranges, available intervals and
// code objects, drawn from the fuzzer's bytes.
struct Input {
  uint16_t tile = 0;
  uint32_t runtime_end = 0;
  std::vector<AddressRange> allocations;
  std::vector<AddressRange> reserved;
  std::vector<AddressRange> available;
  std::vector<AddressRange> objects;
  uint32_t required = 0;
};

Input draw_input(FuzzedDataProvider& data) {
  Input in;
  in.tile = data.ConsumeIntegral<uint16_t>();
  in.runtime_end = kelm_fuzz::address_near(data, 0x56000, 0x2C000);
  in.allocations.resize(data.ConsumeIntegralInRange<size_t>(0, 6));
  for (AddressRange& range : in.allocations) {
    range = kelm_fuzz::range_near(data, 0x4C000, 0x40000, 0x6000, true);
  }
  in.reserved.resize(data.ConsumeIntegralInRange<size_t>(0, 3));
  for (AddressRange& range : in.reserved) {
    range = kelm_fuzz::range_near(data, 0x4C000, 0x40000, 0x6000, true);
  }
  in.available.resize(data.ConsumeIntegralInRange<size_t>(0, 4));
  for (AddressRange& range : in.available) {
    range = kelm_fuzz::range_near(data, 0x4C000, 0x9C000, 0x8000, true);
  }
  in.objects.resize(data.ConsumeIntegralInRange<size_t>(0, 10));
  for (size_t i = 0; i < in.objects.size(); ++i) {
    const auto start = static_cast<uint32_t>(i) * 0x100000;
    in.objects[i] = {start, start + kelm_fuzz::size_of(data, 0x6000) % 0x100000};
  }
  in.required = kelm_fuzz::size_of(data, 0x30000);
  return in;
}

// The free regions: ascending, disjoint, element-aligned, inside the code
// window, and covering exactly the free elements.
void check_regions(const Input& in,
                   const kelm_runtime::Result<std::vector<AddressRange>>& regions) {
  const std::optional<std::string> reserved_error =
      expected_reserved_error(in.allocations, in.runtime_end, in.reserved);
  FUZZ_CHECK(regions.has_value() == !reserved_error.has_value(),
             regions ? *reserved_error : regions.error().message);
  if (!regions) {
    FUZZ_CHECK(regions.error().message == *reserved_error, regions.error().message);
    return;
  }
  const std::vector<bool> free = free_elements(in.allocations, in.runtime_end, in.reserved);
  std::vector<bool> in_region(kElements, false);
  uint32_t previous_end = 0;
  for (const AddressRange& region : *regions) {
    FUZZ_CHECK(region.start < region.end && region.start >= previous_end,
               "regions not ascending and disjoint");
    FUZZ_CHECK(region.start % ELEMENT_SIZE == 0 && region.end % ELEMENT_SIZE == 0,
               "region not element-aligned");
    FUZZ_CHECK(region.start >= EXECUTABLE_SEARCH_START && region.end <= EXECUTABLE_MEMORY_END);
    for (uint32_t a = region.start; a < region.end; a += ELEMENT_SIZE) {
      in_region[(a - EXECUTABLE_SEARCH_START) / ELEMENT_SIZE] = true;
    }
    previous_end = region.end;
  }
  FUZZ_CHECK(in_region == free, "regions do not cover exactly the free elements");
}

// The first-fit search for one tile: the first region that holds the
// required size rounded up to whole elements.
void check_first_fit(const Input& in,
                     const kelm_runtime::Result<std::vector<AddressRange>>& regions) {
  const auto base = kelm_runtime::executable_region_base_for_tile(
      in.allocations, in.tile, in.runtime_end, in.required, in.reserved);
  if (!regions) {
    FUZZ_CHECK(!base && base.error() == regions.error());
    return;
  }
  const uint64_t rounded = (uint64_t{in.required} + ELEMENT_SIZE - 1) / ELEMENT_SIZE * ELEMENT_SIZE;
  std::optional<uint32_t> first;
  for (const AddressRange& region : *regions) {
    if (region.end - region.start >= rounded) {
      first = region.start;
      break;
    }
  }
  FUZZ_CHECK(base.has_value() == first.has_value(), base ? "found" : base.error().message);
  if (base) FUZZ_CHECK(*base == *first, kelm_fuzz::hex(*base));
}

// The common region of a graph whose allocations are the input's: the tile
// search without a tile, or the allocation overflow.
void check_common_region(const Input& in) {
  kelm_runtime::ExecutableGraph graph;
  bool overflow = false;
  for (const AddressRange& range : in.allocations) {
    kelm_compiler::Allocation allocation;
    allocation.tile = in.tile;
    allocation.address = range.start;
    allocation.size = range.end - range.start;
    graph.schedule.allocations.push_back(allocation);
    overflow = overflow || uint64_t{range.start} + (range.end - range.start) > UINT32_MAX;
  }
  const auto common = kelm_runtime::executable_region_base(graph, in.runtime_end, in.required);
  if (overflow) {
    FUZZ_CHECK(!common && common.error().message == "allocation address overflow");
    return;
  }
  // Inverted allocation ranges became wrapped sizes, which overflow above.
  const auto same = kelm_runtime::executable_region_base_for_tile(in.allocations, std::nullopt,
                                                                  in.runtime_end, in.required, {});
  FUZZ_CHECK(common == same, "common region differs from the tile search without a tile");
}

// Where the literal packer gives no byte twice, packing equals it, or fails
// as it does (or on the first range that cannot be widened); elsewhere a
// failure is one the packer may report. Returns false when the packing
// failed as expected.
bool check_against_model(
    const Input& in, const std::vector<AddressRange>& gaps,
    const kelm_runtime::Result<kelm_runtime::PackedExecutableObjects>& packed) {
  const kelm_fuzz::LiteralPacking literal =
      kelm_fuzz::reference_pack(in.tile, in.objects, gaps, "static executable");
  if (literal.gives_a_byte_twice) {
    if (!packed) {
      FUZZ_CHECK(packed.error().message.starts_with("no tile-memory gap can hold a ") ||
                     packed.error().message.starts_with("executable object range [0x"),
                 packed.error().message);
    }
    return packed.has_value();
  }
  const auto& expected = literal.result;
  if (!expected) {
    FUZZ_CHECK(!packed && packed.error() == expected.error(),
               packed ? "packed" : packed.error().message);
    return false;
  }
  std::optional<std::string> widen_error;
  for (const AddressRange& range : expected->placed) {
    if (range.end > kWidenLimit && !widen_error) {
      widen_error = fmt::format(
          "executable object range [0x{:x}, 0x{:x}) cannot be widened to whole memory "
          "elements below 2^32",
          range.start, range.end);
    }
  }
  if (widen_error) {
    FUZZ_CHECK(!packed && packed.error().message == *widen_error,
               packed ? "packed" : packed.error().message);
    return false;
  }
  FUZZ_CHECK(packed.has_value(), packed.error().message);
  FUZZ_CHECK(packed->relocations == expected->relocations && packed->placed == expected->placed,
             "packing differs from the model");
  return true;
}

// What holds for every successful packing: objects share no bytes, elements
// are the placed code widened, and code outside the caller's available
// intervals lies in free elements of the code window only.
void check_packed_invariants(const Input& in, const std::vector<AddressRange>& gaps,
                             const kelm_runtime::PackedExecutableObjects& packed) {
  std::vector<AddressRange> valid;
  for (const AddressRange& gap : gaps) {
    if (gap.end > gap.start) valid.push_back(gap);
  }
  const std::vector<AddressRange> ranges =
      kelm_fuzz::check_packed(kelm_runtime::PackedObjects{packed.relocations, packed.placed},
                              in.objects, kelm_fuzz::merged(valid));
  FUZZ_CHECK(kelm_fuzz::pairwise_disjoint(ranges), "two code objects share bytes");
  std::vector<AddressRange> widened;
  for (const AddressRange& range : packed.placed) {
    widened.push_back({range.start / ELEMENT_SIZE * ELEMENT_SIZE,
                       (range.end + ELEMENT_SIZE - 1) / ELEMENT_SIZE * ELEMENT_SIZE});
  }
  FUZZ_CHECK(packed.elements == kelm_fuzz::merged(widened), "elements are not the widened code");
  const std::vector<bool> free = free_elements(in.allocations, in.runtime_end, in.reserved);
  for (const AddressRange& range : ranges) {
    if (range.start == range.end) continue;
    bool in_available = false;
    for (const AddressRange& interval : in.available) {
      in_available = in_available || kelm_fuzz::share_bytes(range, interval);
    }
    if (in_available) continue;
    FUZZ_CHECK(range.start >= EXECUTABLE_SEARCH_START && range.end <= EXECUTABLE_MEMORY_END,
               "code outside the code window at " + kelm_fuzz::hex(range.start));
    for (uint32_t a = range.start / ELEMENT_SIZE * ELEMENT_SIZE; a < range.end; a += ELEMENT_SIZE) {
      FUZZ_CHECK(free[(a - EXECUTABLE_SEARCH_START) / ELEMENT_SIZE],
                 "code on a reserved element at " + kelm_fuzz::hex(a));
    }
  }
}

// Packing: the regions' failure, the first inverted available interval, then
// the model and the invariants.
void check_packing(const Input& in,
                   const kelm_runtime::Result<std::vector<AddressRange>>& regions) {
  const auto packed = kelm_runtime::pack_executable_objects_for_tile(
      in.allocations, in.tile, in.runtime_end, in.objects, in.reserved, in.available);
  if (!regions) {
    FUZZ_CHECK(!packed && packed.error() == regions.error());
    return;
  }
  for (const AddressRange& range : in.available) {
    if (range.end < range.start) {
      FUZZ_CHECK(!packed && packed.error().message ==
                                fmt::format("additional available interval [0x{:x}, 0x{:x}) ends "
                                            "before it starts",
                                            range.start, range.end));
      return;
    }
  }
  std::vector<AddressRange> gaps = *regions;
  gaps.insert(gaps.end(), in.available.begin(), in.available.end());
  if (check_against_model(in, gaps, packed)) check_packed_invariants(in, gaps, *packed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  const Input in = draw_input(data);
  const auto regions =
      kelm_runtime::executable_regions_for_tile(in.allocations, in.runtime_end, in.reserved);
  check_regions(in, regions);
  check_first_fit(in, regions);
  if (in.reserved.empty()) check_common_region(in);
  check_packing(in, regions);
  return 0;
}
