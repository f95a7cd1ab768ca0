// Patches between the records of consecutive template instances, and the
// tile memory their storage takes.
//
// All instances of a template share one record location; patch i turns the
// record of instance i - 1 into that of instance i, so applying the patches in
// instance order walks the one record through all instances. A patch names
// only the slots that change: small changes of plain values as 16-bit deltas,
// anything else as the whole new word.
//
// Storage sizing, per segment of slots (see `template_patch_ranges`):
//
//   words = 0                                      no entry inside the segment
//   words = 1                                      fixed header word
//         + ceil(span / 32)                        one mask word per 32-slot group
//         + ceil((deltas + words) / 32)            one word per 32 entries
//         + ceil(deltas / 2)                       two 16-bit deltas per word
//         + words                                  one word per whole-word entry
//
// where span covers the 32-slot groups from the first to the last patched slot.
//
//   auto patch = template_record_patch(previous_row, next_row);
//   for (IndexRange segment : template_patch_ranges(row_length, split))
//     uint64_t words = template_patch_storage_words_range(segment, *patch);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <variant>
#include <vector>

#include "kelm/export.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/ranges.h"
#include "kelm/runtime/static_codegen/template_records.h"

namespace kelm_runtime::static_codegen {

// One word of an exchange plan rewritten with a sender instruction.
struct StaticPlanPatch {
  uint32_t word_address = 0;  // tile address of the rewritten plan word
  uint16_t word_offset = 0;   // its index within its plan, in words
  uint32_t instruction = 0;   // the sender instruction written there

  bool operator==(const StaticPlanPatch&) const = default;
};

// The new content of one record slot.
struct StaticTemplatePatchValue {
  // The slot takes this word.
  struct Word {
    StaticTemplateRecordWord word;
    bool operator==(const Word&) const = default;
  };
  // The slot holds a plain value; the new value is the old one plus `delta`.
  struct Delta {
    int16_t delta = 0;
    bool operator==(const Delta&) const = default;
  };

  std::variant<Word, Delta> variant;

  bool operator==(const StaticTemplatePatchValue&) const = default;
};

// One changed slot of a patch.
struct StaticTemplatePatchEntry {
  uint16_t slot = 0;
  StaticTemplatePatchValue value;

  bool operator==(const StaticTemplatePatchEntry&) const = default;
};

KELM_EXPORT std::ostream& operator<<(std::ostream& out, const StaticTemplatePatchEntry& entry);

// Entries in ascending slot order, at most one per slot.
using StaticTemplatePatch = std::vector<StaticTemplatePatchEntry>;

// The patch from `previous` to `next` (records of equal length): one entry per
// differing slot, `Delta` where both words are plain values whose difference
// fits signed 16 bits, else `Word` with the next word. Fails with
// INTEGER_CONVERSION_MESSAGE only for a slot index beyond 16 bits.
[[nodiscard]] KELM_EXPORT Result<StaticTemplatePatch> template_record_patch(
    std::span<const StaticTemplateRecordWord> previous,
    std::span<const StaticTemplateRecordWord> next);

// The four patch segments of a record of `record_words` slots split after
// `split` slots: the two halves of 0..split, then the two halves of
// split..record_words. Gapless and in order; any of them may be empty.
KELM_EXPORT std::array<IndexRange, 4> template_patch_ranges(uint64_t record_words, uint64_t split);

// Splits `range` after half its length rounded up to whole groups of 32
// slots, but not past its end: 100 -> 64 + 36, 65 -> 32 + 33, 3 -> 3 + 0.
KELM_EXPORT std::array<IndexRange, 2> template_patch_range_halves(IndexRange range);

// The whole 32-slot groups from the first to the last entry of `patch` inside
// `slots`, relative to `slots.start` and clipped to its length; absent when no
// entry lies inside.
KELM_EXPORT std::optional<IndexRange> template_patch_group_span(IndexRange slots,
                                                                const StaticTemplatePatch& patch);

// The 32-bit words of tile memory that the part of `patch` inside `slots`
// occupies (the table above); 0 when no entry lies inside.
KELM_EXPORT uint64_t template_patch_storage_words_range(IndexRange slots,
                                                        const StaticTemplatePatch& patch);

}  // namespace kelm_runtime::static_codegen
