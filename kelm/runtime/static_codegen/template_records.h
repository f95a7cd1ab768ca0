// Template values and the per-template record table.
//
// A static template is one piece of tile code that serves several instances
// of the same work. Whatever differs between instances lives in a per-instance
// record (one 32-bit word per slot); whatever is common but too large for an
// immediate lives in the template's shared word list. `TemplateRecords` builds
// both: every operand of every template step offers it a column (one entry per
// instance, in instance order) and gets back a `TemplateValue` saying how the
// template code obtains the operand.
//
//   auto records = TemplateRecords::create(3);
//   records.values({10, 20, 30});  // Record{0}: a new slot
//   records.values({10, 20, 30});  // Record{0}: the same column again
//   records.values({11, 21, 31});  // RecordOffset{0, 1}: slot 0 plus one
//   records.values({7, 7, 7});     // Constant{7}: fits an immediate
//
// Slot and shared-index numbers depend only on the order of the calls, never
// on hash order: the hash maps are looked up, never iterated.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "kelm/export.h"
#include "kelm/package/memory_window.h"
#include "kelm/runtime/error.h"

namespace kelm_runtime::static_codegen {

// How a template step obtains one operand.
struct TemplateValue {
  // The same value for every instance, encoded as an immediate.
  // (The first alternatives carry no default member initializers: those would
  // keep the variant from being default-constructible inside its own record.
  // The variant value-initializes them to 0.)
  struct Constant {
    uint32_t value;
    bool operator==(const Constant&) const = default;
  };
  // Each instance reads its own word from `slot` of its record.
  struct Record {
    uint16_t slot = 0;
    bool operator==(const Record&) const = default;
  };
  // Each instance reads `slot` of its record and adds `offset`.
  struct RecordOffset {
    uint16_t slot = 0;
    int32_t offset = 0;
    bool operator==(const RecordOffset&) const = default;
  };
  // Word `index` of the template's shared list, the same for every instance.
  struct Shared {
    uint16_t index = 0;
    bool operator==(const Shared&) const = default;
  };

  std::variant<Constant, Record, RecordOffset, Shared> variant;

  bool operator==(const TemplateValue&) const = default;
};

KELM_EXPORT std::ostream& operator<<(std::ostream& out, const TemplateValue& value);

// One 32-bit word of a record or of the shared list.
struct StaticTemplateRecordWord {
  // A plain word.
  struct Value {
    uint32_t value;  // no default member initializer, see TemplateValue
    bool operator==(const Value&) const = default;
  };
  // The value of the named symbol, resolved by whoever writes the records out.
  struct Symbol {
    std::string name;
    bool operator==(const Symbol&) const = default;
  };

  std::variant<Value, Symbol> variant;

  bool operator==(const StaticTemplateRecordWord&) const = default;

  template <typename H>
  friend H AbslHashValue(H state, const StaticTemplateRecordWord& word) {
    state = H::combine(std::move(state), word.variant.index());
    if (const auto* value = std::get_if<Value>(&word.variant)) {
      return H::combine(std::move(state), value->value);
    }
    return H::combine(std::move(state), std::get<Symbol>(word.variant).name);
  }
};

KELM_EXPORT std::ostream& operator<<(std::ostream& out, const StaticTemplateRecordWord& word);

// Shorthands for building words.
inline StaticTemplateRecordWord value_word(uint32_t value) {
  return StaticTemplateRecordWord{StaticTemplateRecordWord::Value{value}};
}
inline StaticTemplateRecordWord symbol_word(std::string name) {
  return StaticTemplateRecordWord{StaticTemplateRecordWord::Symbol{std::move(name)}};
}

// What the static templates of one tile take of its memory at the least, as
// one call of `plan_static_templates` builds them. All templates of a tile,
// with their records and patches, must fit its memory together, so the call
// stops as soon as these figures pass TILE_MEMORY_SIZE, before it builds more:
//
//   template step   >= 4 bytes  at least one 32-bit instruction of template code
//   record word     >= 2 bytes  one slot of one instance's record: a 16-bit
//                               delta of a patch is the least a changed word
//                               is stored as (the first record's words take 4)
//
// A word equal to the previous instance's is not stored at all, so a template
// whose instances repeat most of their words over long stretches could fit a
// tile and still be refused; a slot exists only where instances differ, and
// in real programs (layers with their own addresses) its words change from
// instance to instance. Counting every record word is what bounds the host
// memory of a call: the records of all instances are built and handed on, and
// without the bound a few long plan rows among many instances, or many wide
// regions, would build gigabytes of them from a small input.
struct TileTemplateBudget {
  uint64_t steps = 0;         // template steps planned, or certain to be planned
  uint64_t record_words = 0;  // rows times slots, over all templates so far

  // Counts `more_steps` steps and `more_words` record words, or fails, with
  // the figures unchanged, when the total would pass TILE_MEMORY_SIZE:
  // "static templates of one tile need at least {} bytes, more than the
  // tile's {} bytes of memory: {} template steps of at least 4 bytes and {}
  // record words of at least 2 bytes" (the figures include the new ones).
  [[nodiscard]] KELM_EXPORT Result<void> take(uint64_t more_steps, uint64_t more_words);
};

// A column of plain values, looked up in the maps of `TemplateRecords`
// without building its words (`Value` words) or its differences (each value
// minus `base`, for `affine_columns`), so that a column found again costs no
// allocation.
struct PlainColumnKey {
  std::span<const uint32_t> values;
  uint32_t base = 0;  // subtracted from each value when it stands for differences
};

// Hash and equality of the `columns` map: a stored column of words, or a
// column of plain values read as `Value` words; equal columns hash alike
// whichever form they come in.
struct ColumnHash {
  using is_transparent = void;
  KELM_EXPORT size_t operator()(const std::vector<StaticTemplateRecordWord>& column) const;
  KELM_EXPORT size_t operator()(const PlainColumnKey& column) const;
};
struct ColumnEq {
  using is_transparent = void;
  bool operator()(const std::vector<StaticTemplateRecordWord>& left,
                  const std::vector<StaticTemplateRecordWord>& right) const {
    return left == right;
  }
  KELM_EXPORT bool operator()(const std::vector<StaticTemplateRecordWord>& stored,
                              const PlainColumnKey& key) const;
  bool operator()(const PlainColumnKey& key,
                  const std::vector<StaticTemplateRecordWord>& stored) const {
    return (*this)(stored, key);
  }
};

// Hash and equality of the `affine_columns` map: a stored difference vector,
// or a column of plain values minus its `base`.
struct DifferencesHash {
  using is_transparent = void;
  KELM_EXPORT size_t operator()(const std::vector<int64_t>& differences) const;
  KELM_EXPORT size_t operator()(const PlainColumnKey& column) const;
};
struct DifferencesEq {
  using is_transparent = void;
  bool operator()(const std::vector<int64_t>& left, const std::vector<int64_t>& right) const {
    return left == right;
  }
  KELM_EXPORT bool operator()(const std::vector<int64_t>& stored, const PlainColumnKey& key) const;
  bool operator()(const PlainColumnKey& key, const std::vector<int64_t>& stored) const {
    return (*this)(stored, key);
  }
};

// The interning table of one template: one row (record) per instance, the
// shared list, and the lookup maps that find equal columns and words again.
//
// A column handed to `push_column`, `words` or `values` has exactly one entry
// per row, in row order; `words` and `values` also need at least one entry.
// Handing in a column of another length is a programming error and stops the
// process (see `internal_error`).
//
// Every fallible operation fails only when a new slot or shared word would be
// needed and cannot be had, and then changes nothing: a 65,537th slot or
// shared word fails with INTEGER_CONVERSION_MESSAGE, a slot that would take
// the rows past MAX_TEMPLATE_RECORD_WORDS words with "static template records
// of {instances} instances would hold more than {limit} words", and, with a
// `budget`, a slot the budget cannot take with its message.
struct TemplateRecords {
  using Column = std::vector<StaticTemplateRecordWord>;

  // What `affine_columns` remembers of a column of plain values.
  struct AffineColumn {
    uint16_t slot = 0;
    uint32_t base = 0;  // the column's first value
    bool operator==(const AffineColumn&) const = default;
  };

  std::vector<Column> rows;                      // rows[i][s]: instance i's word in slot s
  std::vector<StaticTemplateRecordWord> shared;  // in order of first use
  // Every stored column -> its slot.
  absl::flat_hash_map<Column, uint16_t, ColumnHash, ColumnEq> columns;
  // Columns of plain values stored by `values`: the values minus the first
  // value -> the newest slot with that shape and its first value.
  absl::flat_hash_map<std::vector<int64_t>, AffineColumn, DifferencesHash, DifferencesEq>
      affine_columns;
  absl::flat_hash_map<StaticTemplateRecordWord, uint16_t> shared_values;  // word -> index
  // When set, every new slot takes one record word per row from it. Not
  // owned; the planning call that sets it keeps it alive.
  TileTemplateBudget* budget = nullptr;

  // A table with `instance_count` empty rows and nothing shared.
  KELM_EXPORT static TemplateRecords create(uint64_t instance_count);

  // The number of slots (the length of every row; 0 without rows).
  uint64_t slot_count() const { return rows.empty() ? 0 : rows.front().size(); }

  // Appends `column` as a new slot and returns its number. The lookup maps
  // are not touched.
  [[nodiscard]] KELM_EXPORT Result<uint16_t> push_column(Column column);

  // `word` as a shared word: its existing index, or a new one.
  [[nodiscard]] KELM_EXPORT Result<TemplateValue> shared_word(StaticTemplateRecordWord word);

  // A column of arbitrary words: `Shared` when all entries are equal (never
  // `Constant`), else `Record` of an equal stored column or of a new slot.
  [[nodiscard]] KELM_EXPORT Result<TemplateValue> words(Column column);

  // A column of plain values: `Constant` when all are equal and below 2^20,
  // `Shared` when all are equal and larger, `Record` of an equal stored
  // column, `RecordOffset` of a stored column of the same differences when the
  // add-immediate steps for the offset cost fewer words than a new slot (one
  // per instance), else `Record` of a new slot.
  [[nodiscard]] KELM_EXPORT Result<TemplateValue> values(std::vector<uint32_t> column);
  // The same for a borrowed column, so that a caller can reuse its buffer.
  [[nodiscard]] KELM_EXPORT Result<TemplateValue> values(std::span<const uint32_t> column);
};

// The most words (rows times slots) the records of one template may hold.
// A slot costs one word in every row, so a column that differs in one row
// only still grows all of them: without a bound, a single wide exchange plan
// row among many instances (the others read as 0 past their end) would make
// a record table gigabytes large from a few hundred kilobytes of input. With
// the lookup maps' copies a word costs about 90 bytes of host memory, so the
// limit keeps one table below about 400 MiB, while a 65,536-slot record still
// fits up to 64 instances. Within `plan_static_templates` the tile memory
// bounds all templates of the call together far lower (see TileTemplateBudget).
inline constexpr uint64_t MAX_TEMPLATE_RECORD_WORDS = uint64_t{1} << 22;

// Values below this are encoded as immediates when all instances agree.
inline constexpr uint32_t TEMPLATE_IMMEDIATE_LIMIT = 0x100000;

// The number of signed 16-bit add-immediate instructions needed to add
// `offset`: ceil(offset / 32767) upwards, ceil(|offset| / 32768) downwards.
KELM_EXPORT uint64_t add_immediate_steps(int32_t offset);

}  // namespace kelm_runtime::static_codegen
