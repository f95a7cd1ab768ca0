// pack_objects_in_gaps against a literal model of the best-fit packer.
//
// Wherever the model gives no byte to two objects (always so for gaps that do
// not overlap one another) the packer must give exactly its result or error,
// figures included. Where the model would place a byte twice, the packer must
// still be sound: objects 8-aligned, apart, each wholly inside one given gap.
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "kelm/runtime/placement/gap_packer.h"
#include "placement_model.h"

namespace {

using kelm_fuzz::AddressRange;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  const auto tile = data.ConsumeIntegral<uint16_t>();
  std::vector<AddressRange> gaps(data.ConsumeIntegralInRange<size_t>(0, 10));
  for (AddressRange& gap : gaps) gap = kelm_fuzz::range_near(data, 0x1000, 0x3000, 0x600, true);
  std::vector<AddressRange> objects(data.ConsumeIntegralInRange<size_t>(0, 14));
  for (size_t i = 0; i < objects.size(); ++i) {
    // Starts are distinct unless the input asks for a repeat.
    const uint32_t start =
        data.ConsumeBool() && i > 0 ? objects[i - 1].start : static_cast<uint32_t>(i) * 0x10000;
    const uint32_t object_size = kelm_fuzz::size_of(data, 0x300);
    objects[i] = {start, data.ConsumeIntegralInRange<int>(0, 31) == 0
                             ? data.ConsumeIntegral<uint32_t>()
                             : static_cast<uint32_t>(start + object_size)};
  }

  const std::vector<AddressRange> given = gaps;
  const auto packed = kelm_runtime::pack_objects_in_gaps(tile, objects, gaps, "static data");
  const kelm_fuzz::LiteralPacking literal =
      kelm_fuzz::reference_pack(tile, objects, given, "static data");
  FUZZ_CHECK(!literal.gives_a_byte_twice || !kelm_fuzz::pairwise_disjoint(given),
             "the model gave a byte twice with disjoint gaps");

  if (!literal.gives_a_byte_twice) {
    const auto& expected = literal.result;
    FUZZ_CHECK(packed.has_value() == expected.has_value(),
               packed ? "model failed: " + expected.error().message
                      : "packer failed: " + packed.error().message);
    if (packed) {
      FUZZ_CHECK(*packed == *expected, "relocations or placed differ from the model");
    } else {
      FUZZ_CHECK(packed.error() == expected.error(),
                 packed.error().message + " vs " + expected.error().message);
    }
  } else if (!packed) {
    FUZZ_CHECK(packed.error().message.starts_with("no tile-memory gap can hold a "),
               packed.error().message);
  }
  if (!packed) return 0;

  // Whether or not object starts repeat, every object's bytes are in `placed`
  // and no two objects share one: the merged ranges cover exactly their sum.
  uint64_t object_bytes = 0;
  for (const AddressRange& object : objects) object_bytes += kelm_fuzz::object_size(object);
  uint64_t placed_bytes = 0;
  for (const AddressRange& range : packed->placed) placed_bytes += range.end - range.start;
  FUZZ_CHECK(placed_bytes == object_bytes, "placed ranges do not hold exactly the objects' bytes");

  std::vector<AddressRange> valid;
  for (const AddressRange& gap : given) {
    if (gap.end > gap.start) valid.push_back(gap);
  }
  const std::vector<AddressRange> cover = kelm_fuzz::merged(valid);
  const std::vector<AddressRange> ranges = kelm_fuzz::check_packed(*packed, objects, cover);
  // Overlapping gaps or not, no two objects share bytes, and each object lies
  // wholly inside one gap as given.
  FUZZ_CHECK(kelm_fuzz::pairwise_disjoint(ranges), "two objects share bytes");
  for (const AddressRange& range : ranges) {
    bool inside = range.end == range.start;
    for (const AddressRange& gap : given) {
      inside = inside || (gap.start <= range.start && range.end <= gap.end);
    }
    FUZZ_CHECK(inside, "object straddles gaps at " + kelm_fuzz::hex(range.start));
  }
  return 0;
}
