// Template record interning and the patches between records.
//
// A random sequence of `values`, `words`, `shared_word` and `push_column`
// calls on one table: every returned TemplateValue must read back the column
// it was given (a constant, the shared word, the record slot, or the slot
// plus its offset), every row keeps the same length, and a failing call
// leaves the table as it was. Then patches between random records must turn
// one record into the other, and their storage size must follow the sizing
// table of patches.h.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "kelm/runtime/static_codegen/patches.h"
#include "kelm/runtime/static_codegen/template_records.h"
#include "template_model.h"

namespace {

namespace sc = kelm_runtime::static_codegen;
using Word = sc::StaticTemplateRecordWord;

// One word in eight is a one-letter symbol, a to c; otherwise a value, one time in four arbitrary
// and else 0 to 3 so columns often repeat.
Word draw_word(FuzzedDataProvider& data) {
  if (data.ConsumeIntegralInRange<int>(0, 7) == 0) {
    return sc::symbol_word(
        std::string(1, static_cast<char>('a' + data.ConsumeIntegralInRange(0, 2))));
  }
  return sc::value_word(data.ConsumeIntegralInRange<int>(0, 3) == 0
                            ? data.ConsumeIntegral<uint32_t>()
                            : data.ConsumeIntegralInRange<uint32_t>(0, 3));
}

// Builds one column of `count` values; `previous` is the last column given to values(), used for
// shifted and repeated columns.
std::vector<uint32_t> draw_values(FuzzedDataProvider& data, size_t count,
                                  const std::vector<uint32_t>& previous) {
  std::vector<uint32_t> column(count);
  switch (data.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: {  // all equal, small or large
      const uint32_t value = data.ConsumeBool() ? data.ConsumeIntegralInRange<uint32_t>(0, 0x100001)
                                                : data.ConsumeIntegral<uint32_t>();
      column.assign(count, value);
      break;
    }
    case 1:  // the previous column shifted (an affine reuse)
      if (previous.size() == count) {
        // The signed shift is cast to uint32, so the sum wraps: a previous 5 with shift -10 gives
        // 0xFFFFFFFB.
        const auto shift =
            static_cast<uint32_t>(data.ConsumeIntegralInRange<int64_t>(-70000, 70000));
        for (size_t i = 0; i < count; ++i) column[i] = previous[i] + shift;
        break;
      }
      // When `previous` has another length, as on the first call when it is empty, the case falls
      // through to small random values.
      [[fallthrough]];
    case 2:
      for (uint32_t& value : column) value = data.ConsumeIntegralInRange<uint32_t>(0, 3);
      break;
    case 3:
      if (previous.size() == count) {
        // An exact repeat of the previous column, so the table sees a column it has already
        // interned.
        column = previous;
        break;
      }
      [[fallthrough]];
    default:
      // Case 4, and case 3 without a usable previous column, gives arbitrary 32-bit words.
      for (uint32_t& value : column) value = data.ConsumeIntegral<uint32_t>();
  }
  return column;
}

// The word a value of the table reads for `row`, or nothing for a constant.
Word read_back(const sc::TemplateRecords& records, const sc::TemplateValue& value, size_t row) {
  if (const auto* constant = std::get_if<sc::TemplateValue::Constant>(&value.variant)) {
    return sc::value_word(constant->value);
  }
  if (const auto* shared = std::get_if<sc::TemplateValue::Shared>(&value.variant)) {
    FUZZ_CHECK(shared->index < records.shared.size(), "shared index past the list");
    return records.shared[shared->index];
  }
  if (const auto* record = std::get_if<sc::TemplateValue::Record>(&value.variant)) {
    FUZZ_CHECK(record->slot < records.slot_count(), "slot past the records");
    return records.rows[row][record->slot];
  }
  const auto& offset = std::get<sc::TemplateValue::RecordOffset>(value.variant);
  FUZZ_CHECK(offset.slot < records.slot_count(), "slot past the records");
  const auto* base = std::get_if<Word::Value>(&records.rows[row][offset.slot].variant);
  FUZZ_CHECK(base != nullptr, "offset from a symbol slot");
  // A RecordOffset must carry a nonzero offset in the table's answers.
  FUZZ_CHECK(offset.offset != 0, "zero offset");
  return sc::value_word(static_cast<uint32_t>(int64_t{base->value} + offset.offset));
}

// Copies rows and shared words whole but only the sizes of the three indexes, so same() catches
// any change to rows or shared and any growth of an index.
struct Snapshot {
  std::vector<sc::TemplateRecords::Column> rows;
  std::vector<Word> shared;
  size_t columns, affine, shared_values;

  explicit Snapshot(const sc::TemplateRecords& r)
      : rows(r.rows),
        shared(r.shared),
        columns(r.columns.size()),
        affine(r.affine_columns.size()),
        shared_values(r.shared_values.size()) {}
  bool same(const sc::TemplateRecords& r) const {
    return rows == r.rows && shared == r.shared && columns == r.columns.size() &&
           affine == r.affine_columns.size() && shared_values == r.shared_values.size();
  }
};

// Every row must have slot_count words, and shared_values must map each shared word back to its
// own index, one entry per word.
void check_table(const sc::TemplateRecords& records) {
  for (const auto& row : records.rows) {
    FUZZ_CHECK(row.size() == records.slot_count(), "rows of different lengths");
  }
  FUZZ_CHECK(records.shared_values.size() == records.shared.size());
  for (size_t i = 0; i < records.shared.size(); ++i) {
    const auto found = records.shared_values.find(records.shared[i]);
    FUZZ_CHECK(found != records.shared_values.end() && found->second == i, "shared map stale");
  }
}

void check_patch_sizes(const std::vector<Word>& previous, const std::vector<Word>& next) {
  // Builds the patch from `previous` to `next`, rows of equal length, which must succeed and
  // reproduce `next` when applied.
  const auto patch = sc::template_record_patch(previous, next);
  FUZZ_CHECK(patch.has_value(), patch.error().message);
  FUZZ_CHECK(kelm_fuzz::apply_patch(previous, *patch) == next, "patch does not reach the record");
  for (const auto& entry : *patch) {
    const auto* before = std::get_if<Word::Value>(&previous[entry.slot].variant);
    const auto* after = std::get_if<Word::Value>(&next[entry.slot].variant);
    // A delta is expected exactly when both words are plain values whose difference fits int16; 3
    // to 40003 differs by 40000 and needs a word entry, and any symbol does too.
    const bool small =
        before && after && std::in_range<int16_t>(int64_t{after->value} - int64_t{before->value});
    FUZZ_CHECK(
        small == std::holds_alternative<sc::StaticTemplatePatchValue::Delta>(entry.value.variant),
        "delta chosen wrongly");
  }
  // The segments cover the record in order, and each is sized by the table.
  const uint64_t split = (next.size() + 1) / 2;
  uint64_t cursor = 0;
  for (const kelm_runtime::IndexRange segment : sc::template_patch_ranges(next.size(), split)) {
    FUZZ_CHECK(segment.start == cursor && segment.end >= segment.start, "segments not gapless");
    cursor = segment.end;
    // `low` and `high` are the offsets, within the segment, of its first and last patched slot.
    uint64_t deltas = 0, words = 0, low = UINT64_MAX, high = 0;
    for (const auto& entry : *patch) {
      if (entry.slot < segment.start || entry.slot >= segment.end) continue;
      (std::holds_alternative<sc::StaticTemplatePatchValue::Delta>(entry.value.variant) ? deltas
                                                                                        : words)++;
      low = std::min<uint64_t>(low, entry.slot - segment.start);
      high = std::max<uint64_t>(high, entry.slot - segment.start);
    }
    uint64_t expected = 0;
    // A segment with no entries takes no storage.
    if (deltas + words > 0) {
      // The span runs from the 32-slot block holding `low` to the end of the block holding `high`,
      // clipped to the segment: size 50 with entries at 3 and 40 spans 50, and one delta plus one
      // word then gives 1 + 2 + 1 + 1 + 1 = 6.
      const uint64_t span = std::min((high / 32 + 1) * 32, segment.size()) - low / 32 * 32;
      expected = 1 + (span + 31) / 32 + (deltas + words + 31) / 32 + (deltas + 1) / 2 + words;
    }
    FUZZ_CHECK(sc::template_patch_storage_words_range(segment, *patch) == expected,
               "storage words differ from the sizing table");
  }
  // The segments must end exactly at the record's end.
  FUZZ_CHECK(cursor == next.size(), "segments do not end at the record's end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  // The table starts with 1 to 9 rows and no slots.
  const size_t count = data.ConsumeIntegralInRange<size_t>(1, 9);
  sc::TemplateRecords records = sc::TemplateRecords::create(count);
  FUZZ_CHECK(records.rows.size() == count && records.slot_count() == 0);
  std::vector<uint32_t> previous;
  const int calls = data.ConsumeIntegralInRange<int>(0, 40);
  // The loop also stops when the bytes run out, since the provider then returns only minimum
  // values.
  for (int call = 0; call < calls && data.remaining_bytes() > 0; ++call) {
    // Taken before each call so that a failing call can be shown to leave the table as it was.
    const Snapshot before(records);
    const int kind = data.ConsumeIntegralInRange<int>(0, 5);
    // Kinds 0 to 2 call values(), so half the calls do; 3 calls words(), 4 shared_word() and 5
    // push_column().
    if (kind <= 2) {
      const std::vector<uint32_t> column = draw_values(data, count, previous);
      // `previous` is updated even when values() fails, so the next column may shift or repeat it.
      previous = column;
      const auto value = records.values(column);
      if (!value) {
        FUZZ_CHECK(before.same(records), "failing values() changed the table");
        continue;
      }
      if (const auto* constant = std::get_if<sc::TemplateValue::Constant>(&value->variant)) {
        FUZZ_CHECK(constant->value < sc::TEMPLATE_IMMEDIATE_LIMIT, "constant too large");
      }
      for (size_t row = 0; row < count; ++row) {
        FUZZ_CHECK(read_back(records, *value, row) == sc::value_word(column[row]),
                   "values() reads back another column");
      }
    } else if (kind == 3) {
      std::vector<Word> column(count);
      for (Word& word : column) word = draw_word(data);
      const auto value = records.words(column);
      if (!value) {
        FUZZ_CHECK(before.same(records), "failing words() changed the table");
        continue;
      }
      // words() must answer with a Shared or a Record value.
      FUZZ_CHECK(!std::holds_alternative<sc::TemplateValue::Constant>(value->variant) &&
                 !std::holds_alternative<sc::TemplateValue::RecordOffset>(value->variant));
      for (size_t row = 0; row < count; ++row) {
        FUZZ_CHECK(read_back(records, *value, row) == column[row], "words() reads back another");
      }
    } else if (kind == 4) {
      const Word word = draw_word(data);
      const auto value = records.shared_word(word);
      if (!value) {
        FUZZ_CHECK(before.same(records), "failing shared_word() changed the table");
        continue;
      }
      // A shared value reads the same for every row, so row 0 suffices.
      FUZZ_CHECK(read_back(records, *value, 0) == word, "shared_word() reads back another");
    } else {
      std::vector<Word> column(count);
      for (Word& word : column) word = draw_word(data);
      const auto slot = records.push_column(column);
      if (!slot) {
        FUZZ_CHECK(before.same(records), "failing push_column() changed the table");
        continue;
      }
      // push_column() must add a new slot, so the slot it returns is the last one.
      FUZZ_CHECK(*slot + 1 == records.slot_count(), "push_column() is not the last slot");
      for (size_t row = 0; row < count; ++row) {
        FUZZ_CHECK(records.rows[row][*slot] == column[row], "push_column() stored another");
      }
    }
    // The table's invariants are checked after every successful call.
    check_table(records);
  }

  // Patches between the rows, in order and between the first and the last.
  for (size_t row = 1; row < count; ++row) {
    check_patch_sizes(records.rows[row - 1], records.rows[row]);
  }
  // The last-to-first patch closes the cycle; with one row only this runs, patching the row to
  // itself.
  check_patch_sizes(records.rows.back(), records.rows.front());
  return 0;
}
