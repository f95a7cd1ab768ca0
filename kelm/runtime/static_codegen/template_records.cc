/*
 * Interns template operands: each operand column becomes an immediate, a shared word, a reuse of a
 * stored slot (possibly plus an offset), or a new slot appended to every instance's record.
 * `words` and `values` first try the lookup maps, call `push_column` only on a miss, and then
 * register the new slot in the maps. `push_column` itself checks the slot number, the word limit
 * and the optional budget before any row grows. The hash helpers let a column of plain values be
 * looked up as if it were a stored column of `Value` words or a stored difference vector, without
 * building either.
 */
#include "kelm/runtime/static_codegen/template_records.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "fmt/format.h"

namespace kelm_runtime::static_codegen {
namespace {

// Also true for an empty column; the callers reject empty columns before asking.
template <typename T>
bool all_equal(const std::vector<T>& column) {
  return std::adjacent_find(column.begin(), column.end(), std::not_equal_to<>()) == column.end();
}

// The hash of a column of words, whichever form it comes in: every word as
// its kind (0 for `Value`, 1 for `Symbol`) and content, then the length.
struct HashedColumn {
  const std::vector<StaticTemplateRecordWord>* words = nullptr;  // or else
  std::span<const uint32_t> values;                              // plain values

  template <typename H>
  friend H AbslHashValue(H state, const HashedColumn& column) {
    // Both branches must feed the hash the same sequence of combines: a uint8_t tag 0 and the
    // uint32_t value per plain word, then the size_t length. That way a plain column and its
    // stored `Value` words land in the same bucket.
    if (column.words == nullptr) {
      for (const uint32_t value : column.values) {
        state = H::combine(std::move(state), uint8_t{0}, value);
      }
      return H::combine(std::move(state), column.values.size());
    }
    for (const StaticTemplateRecordWord& word : *column.words) {
      if (const auto* value = std::get_if<StaticTemplateRecordWord::Value>(&word.variant)) {
        state = H::combine(std::move(state), uint8_t{0}, value->value);
      } else {
        // A `Symbol` is tagged 1, apart from plain values; a plain column can only equal a stored
        // column made entirely of `Value` words.
        state = H::combine(std::move(state), uint8_t{1},
                           std::get<StaticTemplateRecordWord::Symbol>(word.variant).name);
      }
    }
    return H::combine(std::move(state), column.words->size());
  }
};

// The hash of a difference vector, stored or read off a column of values.
struct HashedDifferences {
  const std::vector<int64_t>* stored = nullptr;  // or else
  PlainColumnKey column;                         // its values minus its base

  template <typename H>
  friend H AbslHashValue(H state, const HashedDifferences& differences) {
    // Differences are formed in int64_t, so a value below the base stays negative instead of
    // wrapping. For {10, 20, 30} with base 10, both branches combine 0, 10 and 20, then the length
    // 3.
    if (differences.stored != nullptr) {
      for (const int64_t difference : *differences.stored) {
        state = H::combine(std::move(state), difference);
      }
      return H::combine(std::move(state), differences.stored->size());
    }
    for (const uint32_t value : differences.column.values) {
      state = H::combine(std::move(state), int64_t{value} - int64_t{differences.column.base});
    }
    return H::combine(std::move(state), differences.column.values.size());
  }
};

}  // namespace

size_t ColumnHash::operator()(const std::vector<StaticTemplateRecordWord>& column) const {
  return absl::Hash<HashedColumn>{}(HashedColumn{.words = &column, .values = {}});
}

size_t ColumnHash::operator()(const PlainColumnKey& column) const {
  return absl::Hash<HashedColumn>{}(HashedColumn{.words = nullptr, .values = column.values});
}

bool ColumnEq::operator()(const std::vector<StaticTemplateRecordWord>& stored,
                          const PlainColumnKey& key) const {
  if (stored.size() != key.values.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    // A stored `Symbol` entry never equals a plain value, so `values` never finds such a column.
    const auto* value = std::get_if<StaticTemplateRecordWord::Value>(&stored[i].variant);
    if (value == nullptr || value->value != key.values[i]) return false;
  }
  return true;
}

size_t DifferencesHash::operator()(const std::vector<int64_t>& differences) const {
  return absl::Hash<HashedDifferences>{}(HashedDifferences{.stored = &differences, .column = {}});
}

size_t DifferencesHash::operator()(const PlainColumnKey& column) const {
  return absl::Hash<HashedDifferences>{}(HashedDifferences{.stored = nullptr, .column = column});
}

bool DifferencesEq::operator()(const std::vector<int64_t>& stored,
                               const PlainColumnKey& key) const {
  if (stored.size() != key.values.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    // Uses the same int64_t subtraction as the hash, so equality agrees with it for every base.
    if (stored[i] != int64_t{key.values[i]} - int64_t{key.base}) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const TemplateValue& value) {
  struct Visitor {
    std::ostream& out;
    void operator()(const TemplateValue::Constant& v) const {
      out << fmt::format("Constant(0x{:x})", v.value);
    }
    void operator()(const TemplateValue::Record& v) const { out << "Record(" << v.slot << ")"; }
    void operator()(const TemplateValue::RecordOffset& v) const {
      out << "RecordOffset(" << v.slot << ", " << v.offset << ")";
    }
    void operator()(const TemplateValue::Shared& v) const { out << "Shared(" << v.index << ")"; }
  };
  std::visit(Visitor{out}, value.variant);
  return out;
}

std::ostream& operator<<(std::ostream& out, const StaticTemplateRecordWord& word) {
  if (const auto* value = std::get_if<StaticTemplateRecordWord::Value>(&word.variant)) {
    return out << fmt::format("Value(0x{:x})", value->value);
  }
  return out << "Symbol(" << std::get<StaticTemplateRecordWord::Symbol>(word.variant).name << ")";
}

// Counts 4 bytes per template step and 2 per record word over the new totals: 10 steps and 100
// words make 40 + 200 = 240 bytes. The figures are stored only when the total fits, so a failure
// leaves them as they were.
Result<void> TileTemplateBudget::take(uint64_t more_steps, uint64_t more_words) {
  constexpr uint64_t STEP_BYTES = 4;
  constexpr uint64_t WORD_BYTES = 2;
  constexpr uint64_t LIMIT = kelm_package::TILE_MEMORY_SIZE;
  const uint64_t new_steps = saturating_add(steps, more_steps);
  const uint64_t new_words = saturating_add(record_words, more_words);
  // Saturating, so that the figures of the message stay meaningful for any
  // count a caller's input can produce.
  uint64_t step_bytes = 0;
  uint64_t word_bytes = 0;
  uint64_t bytes = 0;
  // Any overflowing product or sum sets the total to the largest uint64_t, which the limit check
  // below then compares against.
  if (__builtin_mul_overflow(STEP_BYTES, new_steps, &step_bytes) ||
      __builtin_mul_overflow(WORD_BYTES, new_words, &word_bytes) ||
      __builtin_add_overflow(step_bytes, word_bytes, &bytes)) {
    bytes = std::numeric_limits<uint64_t>::max();
  }
  if (bytes > LIMIT) {
    return fail(fmt::format(
        "static templates of one tile need at least {} bytes, more than the tile's {} bytes of "
        "memory: {} template steps of at least {} bytes and {} record words of at least {} bytes",
        bytes, LIMIT, new_steps, STEP_BYTES, new_words, WORD_BYTES));
  }
  steps = new_steps;
  record_words = new_words;
  return {};
}

TemplateRecords TemplateRecords::create(uint64_t instance_count) {
  TemplateRecords records;
  records.rows.resize(instance_count);
  return records;
}

Result<uint16_t> TemplateRecords::push_column(Column column) {
  // A length mismatch is a programming error, reported through `internal_error` rather than as a
  // failure result.
  if (column.size() != rows.size()) {
    internal_error(
        fmt::format("template column has {} entries for {} records", column.size(), rows.size()));
  }
  // Check the slot number and the table size before any row grows, so a
  // failure changes nothing.
  const Result<uint16_t> slot = checked_cast<uint16_t>(slot_count());
  if (!slot) return slot;
  // Written as a division so that (slots + 1) × rows cannot overflow; the integer quotient gives
  // the same answer. With 4097 rows the quotient is 4,194,304 / 4097 = 1023, so the 1024th slot
  // fails. With no rows the check is skipped, which also avoids dividing by zero.
  if (!rows.empty() && slot_count() + 1 > MAX_TEMPLATE_RECORD_WORDS / rows.size()) {
    return fail(fmt::format("static template records of {} instances would hold more than {} words",
                            rows.size(), MAX_TEMPLATE_RECORD_WORDS));
  }
  if (budget != nullptr) {
    // The new slot costs one record word per row and no steps; the budget is charged only after
    // the other checks pass.
    if (Result<void> taken = budget->take(0, rows.size()); !taken) {
      return std::unexpected(taken.error());
    }
  }
  // Each row grows by one entry, so all rows keep the common length that `slot_count` reads from
  // the first.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].push_back(std::move(column[i]));
  return slot;
}

Result<TemplateValue> TemplateRecords::shared_word(StaticTemplateRecordWord word) {
  // A known word returns its first index, so duplicates never grow the shared list.
  if (const auto found = shared_values.find(word); found != shared_values.end()) {
    return TemplateValue{TemplateValue::Shared{found->second}};
  }
  // The index is checked before the push, so a 65,537th shared word fails with the list and the
  // map unchanged.
  const Result<uint16_t> index = checked_cast<uint16_t>(shared.size());
  if (!index) return std::unexpected(index.error());
  shared.push_back(word);
  shared_values.emplace(std::move(word), *index);
  return TemplateValue{TemplateValue::Shared{*index}};
}

Result<TemplateValue> TemplateRecords::words(Column column) {
  if (column.empty() || column.size() != rows.size()) {
    internal_error(
        fmt::format("template column has {} entries for {} records", column.size(), rows.size()));
  }
  // All-equal columns go to the shared list even when they are small, so `words` never yields
  // `Constant`. `front` exists because empty columns were rejected above.
  if (all_equal(column)) return shared_word(std::move(column.front()));
  if (const auto found = columns.find(column); found != columns.end()) {
    return TemplateValue{TemplateValue::Record{found->second}};
  }
  // A copy goes into the rows, which keeps `column` for the map key. Nothing is entered into
  // `affine_columns` here, so only columns stored by `values` can be reused with an offset.
  const Result<uint16_t> slot = push_column(column);
  if (!slot) return std::unexpected(slot.error());
  columns.emplace(std::move(column), *slot);
  return TemplateValue{TemplateValue::Record{*slot}};
}

Result<TemplateValue> TemplateRecords::values(std::vector<uint32_t> column) {
  return values(std::span<const uint32_t>(column));
}

Result<TemplateValue> TemplateRecords::values(std::span<const uint32_t> column) {
  if (column.empty() || column.size() != rows.size()) {
    internal_error(
        fmt::format("template column has {} entries for {} records", column.size(), rows.size()));
  }
  const uint32_t base = column.front();
  if (std::adjacent_find(column.begin(), column.end(), std::not_equal_to<>()) == column.end()) {
    // 0xFFFFF becomes `Constant`; 0x100000 becomes a shared `Value` word.
    if (base < TEMPLATE_IMMEDIATE_LIMIT) return TemplateValue{TemplateValue::Constant{base}};
    return shared_word(value_word(base));
  }

  // Both lookups read the column in place; its words and differences are
  // built only when it becomes a new slot.
  if (const auto found = columns.find(PlainColumnKey{column, 0}); found != columns.end()) {
    return TemplateValue{TemplateValue::Record{found->second}};
  }
  // Equal differences from the first value mean the column is a stored one shifted by a constant.
  // The earlier `columns` lookup ignored its key's base; here the base is subtracted.
  if (const auto found = affine_columns.find(PlainColumnKey{column, base});
      found != affine_columns.end()) {
    // Reuse pays only when the add-immediate steps for the offset take fewer
    // words of template code than a new slot takes in the records (one word
    // per instance).
    const int64_t offset = int64_t{base} - int64_t{found->second.base};
    // For example, with 27 rows, {131073, ...} against a stored {1, ...} gives offset 131072,
    // which needs ceil(131072 / 32767) = 5 steps; 5 < 27, so the slot is reused. With 2 rows the
    // same offset takes a new slot. An offset outside int32_t, such as from 0 to 0xFFFFFFF0, also
    // takes a new slot.
    if (std::in_range<int32_t>(offset) &&
        add_immediate_steps(static_cast<int32_t>(offset)) < rows.size()) {
      return TemplateValue{
          TemplateValue::RecordOffset{found->second.slot, static_cast<int32_t>(offset)}};
    }
  }

  // Built only once a new slot is to be tried; if `push_column` fails, neither map changes.
  Column word_column;
  word_column.reserve(column.size());
  for (const uint32_t value : column) word_column.push_back(value_word(value));
  const Result<uint16_t> slot = push_column(word_column);
  if (!slot) return std::unexpected(slot.error());
  columns.emplace(std::move(word_column), *slot);
  std::vector<int64_t> differences;
  differences.reserve(column.size());
  for (const uint32_t value : column) differences.push_back(int64_t{value} - int64_t{base});
  // The newest column of a shape is the one later columns of that shape reuse.
  affine_columns.insert_or_assign(std::move(differences), AffineColumn{*slot, base});
  return TemplateValue{TemplateValue::Record{*slot}};
}

// Upward steps add at most 32767 and downward steps at most 32768, the range of a signed 16-bit
// immediate. Each side is therefore a ceiling division: 32768 needs 2 steps, -32768 needs 1, and 0
// needs 0.
uint64_t add_immediate_steps(int32_t offset) {
  constexpr uint64_t UP = std::numeric_limits<int16_t>::max();  // 32767
  constexpr uint64_t DOWN = uint64_t{1} << 15;                  // 32768
  if (offset >= 0) return (static_cast<uint64_t>(offset) + UP - 1) / UP;
  // Negated in int64_t because negating INT32_MIN in int32_t would overflow; that case gives 2^31
  // / 2^15 = 65536 steps.
  const uint64_t magnitude = static_cast<uint64_t>(-int64_t{offset});
  return (magnitude + DOWN - 1) / DOWN;
}

}  // namespace kelm_runtime::static_codegen
