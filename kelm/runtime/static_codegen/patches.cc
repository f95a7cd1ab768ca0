/*
 * Computes the patch between the record columns of consecutive template instances and sizes the
 * tile storage such patches take, one slot segment at a time. template_record_patch walks the two
 * records slot by slot and emits entries in ascending slot order. A record is cut into four
 * segments by halving each side of a split point, rounding each cut to 32-slot groups. For each
 * segment, the storage count finds the groups spanned by the entries inside it and adds header,
 * mask, count, delta and whole-word terms.
 */
#include "kelm/runtime/static_codegen/patches.h"

#include <algorithm>
#include <utility>

#include "fmt/format.h"

namespace kelm_runtime::static_codegen {
namespace {

constexpr uint64_t GROUP = 32;  // slots per mask word, entries per count word

// Rounds up without forming n + d - 1, so it cannot overflow near the top of uint64_t:
// ceil_div(33, 32) = 1 + 1 = 2.
constexpr uint64_t ceil_div(uint64_t n, uint64_t d) { return n / d + (n % d != 0); }

// Half-open like IndexRange: a slot equal to slots.end lies outside.
bool inside(IndexRange slots, uint16_t slot) { return slot >= slots.start && slot < slots.end; }

}  // namespace

// Gives test failures a readable form such as "slot 3: Delta(-1)".
std::ostream& operator<<(std::ostream& out, const StaticTemplatePatchEntry& entry) {
  out << "slot " << entry.slot << ": ";
  if (const auto* delta = std::get_if<StaticTemplatePatchValue::Delta>(&entry.value.variant)) {
    return out << "Delta(" << delta->delta << ")";
  }
  return out << "Word(" << std::get<StaticTemplatePatchValue::Word>(entry.value.variant).word
             << ")";
}

Result<StaticTemplatePatch> template_record_patch(
    std::span<const StaticTemplateRecordWord> previous,
    std::span<const StaticTemplateRecordWord> next) {
  if (previous.size() != next.size()) {
    internal_error(fmt::format("template records of {} and {} slots cannot be patched",
                               previous.size(), next.size()));
  }
  StaticTemplatePatch patch;
  for (size_t slot = 0; slot < next.size(); ++slot) {
    // Equal slots are skipped before the index conversion, so a record longer than 65536 slots
    // still patches when every change lies below index 65536.
    if (previous[slot] == next[slot]) continue;
    const Result<uint16_t> index = checked_cast<uint16_t>(slot);
    if (!index) return std::unexpected(index.error());
    const auto* before = std::get_if<StaticTemplateRecordWord::Value>(&previous[slot].variant);
    const auto* after = std::get_if<StaticTemplateRecordWord::Value>(&next[slot].variant);
    if (before != nullptr && after != nullptr) {
      // Widened to int64_t so unsigned 32-bit values subtract without wrapping: 0 to 0xFFFFFFFF
      // gives 4294967295, which does not fit and falls through to Word.
      const int64_t difference = int64_t{after->value} - int64_t{before->value};
      if (std::in_range<int16_t>(difference)) {
        patch.push_back(
            {*index, {StaticTemplatePatchValue::Delta{static_cast<int16_t>(difference)}}});
        continue;
      }
    }
    // Reached when either side is a symbol and for value changes outside -32768..32767, e.g.
    // 0x54000 to 0x5C000 (+32768).
    patch.push_back({*index, {StaticTemplatePatchValue::Word{next[slot]}}});
  }
  return patch;
}

std::array<IndexRange, 2> template_patch_range_halves(IndexRange range) {
  const uint64_t length = range.size();
  // length / 2 floors before rounding up to a group: 65 gives 32 and cuts at 32, while 1 gives 0,
  // so a one-slot range goes wholly into the second half.
  const uint64_t cut = std::min(ceil_div(length / 2, GROUP) * GROUP, length);
  return {IndexRange{range.start, range.start + cut}, IndexRange{range.start + cut, range.end}};
}

std::array<IndexRange, 4> template_patch_ranges(uint64_t record_words, uint64_t split) {
  const auto [first, second] = template_patch_range_halves(IndexRange{0, split});
  const auto [third, fourth] = template_patch_range_halves(IndexRange{split, record_words});
  return {first, second, third, fourth};
}

std::optional<IndexRange> template_patch_group_span(IndexRange slots,
                                                    const StaticTemplatePatch& patch) {
  // Optional so that a first entry at relative slot 0 can be told apart from no entry at all; min
  // and max also mean entries need not be sorted here.
  std::optional<uint64_t> low;
  uint64_t high = 0;
  for (const StaticTemplatePatchEntry& entry : patch) {
    if (!inside(slots, entry.slot)) continue;
    const uint64_t relative = entry.slot - slots.start;
    low = std::min(low.value_or(relative), relative);
    high = std::max(high, relative);
  }
  if (!low) return std::nullopt;
  // Relative 67 and 70 in 64..256 give 64..96; relative 35 in 0..40 gives 32..64, clipped to
  // 32..40.
  return IndexRange{*low / GROUP * GROUP,
                    std::min(ceil_div(high + 1, GROUP) * GROUP, slots.size())};
}

uint64_t template_patch_storage_words_range(IndexRange slots, const StaticTemplatePatch& patch) {
  const std::optional<IndexRange> span = template_patch_group_span(slots, patch);
  if (!span) return 0;
  uint64_t deltas = 0;
  uint64_t words = 0;
  for (const StaticTemplatePatchEntry& entry : patch) {
    if (!inside(slots, entry.slot)) continue;
    if (std::holds_alternative<StaticTemplatePatchValue::Delta>(entry.value.variant)) {
      ++deltas;
    } else {
      ++words;
    }
  }
  // Forty deltas over 0..64 give 1 + 2 masks + 2 count words + 20 delta words + 0 = 25.
  return 1 + ceil_div(span->size(), GROUP) + ceil_div(deltas + words, GROUP) + ceil_div(deltas, 2) +
         words;
}

}  // namespace kelm_runtime::static_codegen
