/*
 * Tests `TemplateRecords` through its public calls. It covers how `values` picks an encoding for
 * each column, and that `words` and `values` find each other's stored columns. It also checks that
 * the slot, shared-index and word limits fail without changing the table, that a column of the
 * wrong length aborts, and how many add-immediate steps an offset needs.
 */
#include "kelm/runtime/static_codegen/template_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kelm/runtime/static_codegen/testing/test_programs.h"

namespace kelm_runtime::static_codegen {
namespace {

using namespace test_programs;

TEST(TemplateRecordsTest, InternsEqualColumnsShiftedColumnsAndCommonWords) {
  TemplateRecords records = TemplateRecords::create(3);
  // Three calls, but only one slot: the repeat finds slot 0, and the column shifted by one reuses
  // it with an offset. The equal value of at least 2^20 becomes shared index 0, and its repeat
  // finds it.
  EXPECT_EQ(records.values({10, 20, 30}), record(0));
  EXPECT_EQ(records.values({10, 20, 30}), record(0));
  EXPECT_EQ(records.values({11, 21, 31}), record_offset(0, 1));
  EXPECT_EQ(records.values({0x3F800000, 0x3F800000, 0x3F800000}), shared(0));
  EXPECT_EQ(records.values({0x3F800000, 0x3F800000, 0x3F800000}), shared(0));

  // Only slot 0 exists, holding 10, 20 and 30 for the three instances.
  const std::vector<std::vector<StaticTemplateRecordWord>> rows = {
      {value_word(10)}, {value_word(20)}, {value_word(30)}};
  EXPECT_EQ(records.rows, rows);
  EXPECT_EQ(records.shared, std::vector{value_word(0x3F800000)});
}

// Each case feeds the columns to `values` in order and expects one result each.
TEST(TemplateRecordsTest, ValuesPicksTheCheapestEncoding) {
  // Yields first, first + 1, ..., first + count - 1.
  auto sequence = [](uint32_t first, uint32_t count) {
    std::vector<uint32_t> column(count);
    for (uint32_t i = 0; i < count; ++i) column[i] = first + i;
    return column;
  };
  struct Case {
    const char* name;
    uint64_t rows;
    std::vector<std::vector<uint32_t>> columns;
    // In the offset cases, 131072 needs ceil(131072 / 32767) = 5 steps: too many for 2 rows, but
    // fewer than 27. The newest-shape case reuses slot 1 with offset 1 rather than slot 0 with
    // offset 131073. With one row every column is all-equal, so a value becomes a constant below
    // 2^20 and a shared word from 2^20 on.
    std::vector<TemplateValue> expected;
  } cases[] = {
      {"an offset needing 5 add steps does not pay for 2 rows",
       2,
       {{1, 2}, {131073, 131074}},
       {record(0), record(1)}},
      {"an offset needing 5 add steps pays for 27 rows",
       27,
       {sequence(1, 27), sequence(131073, 27)},
       {record(0), record_offset(0, 131072)}},
      {"negative offsets are reused too",
       2,
       {{10, 20}, {9, 19}},
       {record(0), record_offset(0, -1)}},
      {"an offset beyond 32 signed bits takes a new slot",
       2,
       {{0, 1}, {0xFFFFFFF0, 0xFFFFFFF1}},
       {record(0), record(1)}},
      {"the newest column of a shape is the one reused",
       2,
       {{1, 2}, {131073, 131074}, {131074, 131075}},
       {record(0), record(1), record_offset(1, 1)}},
      {"equal values below 2^20 are immediates",
       3,
       {{0xFFFFF, 0xFFFFF, 0xFFFFF}},
       {constant(0xFFFFF)}},
      {"equal values from 2^20 on are shared",
       3,
       {{0x100000, 0x100000, 0x100000}, {0x100001, 0x100001, 0x100001}},
       {shared(0), shared(1)}},
      {"one row makes every column all-equal",
       1,
       {{5}, {0x200000}, {5}},
       {constant(5), shared(0), constant(5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case, so slot numbers restart at 0.
    TemplateRecords records = TemplateRecords::create(c.rows);
    std::vector<TemplateValue> got;
    for (const auto& column : c.columns) {
      Result<TemplateValue> value = records.values(column);
      // ASSERT returns from the whole test, so a failure skips the remaining cases.
      ASSERT_TRUE(value.has_value()) << value.error().message;
      got.push_back(*value);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(TemplateRecordsTest, WordsNeverYieldsConstantsAndSharesSlotsWithValues) {
  TemplateRecords records = TemplateRecords::create(2);
  // An all-equal column of small words still becomes shared, and asking for the same word directly
  // finds that index.
  EXPECT_EQ(records.words({value_word(1), value_word(1)}), shared(0));
  EXPECT_EQ(records.shared_word(value_word(1)), shared(0));
  // Different symbols need a slot; the second call finds it.
  EXPECT_EQ(records.words({symbol_word("kelm_stack_a"), symbol_word("kelm_stack_b")}), record(0));
  EXPECT_EQ(records.words({symbol_word("kelm_stack_a"), symbol_word("kelm_stack_b")}), record(0));
  // Columns stored by `values` and by `words` are found alike.
  EXPECT_EQ(records.values({7, 8}), record(1));
  EXPECT_EQ(records.words({value_word(7), value_word(8)}), record(1));
  EXPECT_EQ(records.words({value_word(3), value_word(4)}), record(2));
  EXPECT_EQ(records.values({3, 4}), record(2));
  EXPECT_EQ(records.slot_count(), 3u);
  EXPECT_EQ(records.shared, std::vector{value_word(1)});
  // Symbols are shared by name, apart from values.
  EXPECT_EQ(records.shared_word(symbol_word("kelm_stack_a")), shared(1));
  EXPECT_EQ(records.shared_word(symbol_word("kelm_stack_b")), shared(2));
  EXPECT_EQ(records.shared_word(symbol_word("kelm_stack_a")), shared(1));
  // Indices follow first use, across values and symbols alike.
  EXPECT_EQ(records.shared,
            (std::vector{value_word(1), symbol_word("kelm_stack_a"), symbol_word("kelm_stack_b")}));
  // A table of no instances has no slots.
  EXPECT_EQ(TemplateRecords::create(0).slot_count(), 0u);
}

TEST(TemplateRecordsTest, SlotAndSharedIndexOverflowChangeNothing) {
  constexpr uint64_t LIMIT = uint64_t{1} << 16;
  TemplateRecords records = TemplateRecords::create(2);
  // 65,536 slots in 2 rows are only 131,072 words, far below the word limit, so only the slot
  // number can fail here. `push_column` registers nothing, which is why the maps stay empty.
  for (uint64_t i = 0; i < LIMIT; ++i) {
    ASSERT_TRUE(records.push_column({value_word(0), value_word(1)}).has_value());
  }
  EXPECT_EQ(records.push_column({value_word(0), value_word(1)}).error().message,
            INTEGER_CONVERSION_MESSAGE);
  // Neither column can be found in the empty maps, so both need a 65,537th slot and fail.
  EXPECT_EQ(records.values({1, 2}).error().message, INTEGER_CONVERSION_MESSAGE);
  EXPECT_EQ(records.words({symbol_word("a"), symbol_word("b")}).error().message,
            INTEGER_CONVERSION_MESSAGE);
  EXPECT_EQ(records.slot_count(), LIMIT);
  EXPECT_EQ(records.rows[1].size(), LIMIT);
  EXPECT_TRUE(records.columns.empty());
  EXPECT_TRUE(records.affine_columns.empty());
  // Constants need no slot and still work.
  EXPECT_EQ(records.values({4, 4}), constant(4));

  // The constant above added no shared word, so values 0 to 65,535 take indices 0 to 65,535.
  for (uint32_t i = 0; i < LIMIT; ++i) {
    ASSERT_TRUE(records.shared_word(value_word(i)).has_value());
  }
  EXPECT_EQ(records.shared_word(value_word(0)), shared(0));
  // An all-equal value of at least 2^20 needs a new shared index, which no longer fits.
  EXPECT_EQ(records.values({0xFFFFFFFF, 0xFFFFFFFF}).error().message, INTEGER_CONVERSION_MESSAGE);
  EXPECT_EQ(records.shared.size(), LIMIT);
  EXPECT_EQ(records.shared_values.size(), LIMIT);
}

TEST(TemplateRecordsTest, RecordWordLimitChangesNothing) {
  // 1023 slots of 4097 rows stay within 2^22 words; a 1024th would not.
  constexpr uint64_t ROWS = 4097;
  // 4,194,304 / 4097 = 1023 slots, or 4,191,231 words; a 1024th slot would make 4,195,328.
  constexpr uint64_t SLOTS = MAX_TEMPLATE_RECORD_WORDS / ROWS;
  static_assert(SLOTS == 1023);
  const std::string message =
      "static template records of 4097 instances would hold more than 4194304 words";
  TemplateRecords records = TemplateRecords::create(ROWS);
  for (uint64_t slot = 0; slot < SLOTS; ++slot) {
    ASSERT_TRUE(records.push_column(TemplateRecords::Column(ROWS, value_word(0))).has_value());
  }
  // A column that differs in one row only still needs a slot in every row.
  std::vector<uint32_t> one_row_differs(ROWS, 0);
  one_row_differs[0] = 1;
  TemplateRecords::Column words(ROWS, value_word(0));
  words[0] = symbol_word("kelm_stack_a");
  // All three calls need a new slot and hit the same limit; the columns pushed above were never
  // registered, so the maps find nothing.
  EXPECT_EQ(records.push_column(words).error().message, message);
  EXPECT_EQ(records.values(one_row_differs).error().message, message);
  EXPECT_EQ(records.words(words).error().message, message);
  EXPECT_EQ(records.slot_count(), SLOTS);
  EXPECT_EQ(records.rows[ROWS - 1].size(), SLOTS);
  EXPECT_TRUE(records.columns.empty());
  EXPECT_TRUE(records.affine_columns.empty());
  // Values that need no slot still work.
  EXPECT_EQ(records.values(std::vector<uint32_t>(ROWS, 4)), constant(4));
  EXPECT_EQ(records.words(TemplateRecords::Column(ROWS, value_word(0x200000))), shared(0));
}

TEST(TemplateRecordsDeathTest, ColumnOfTheWrongLengthIsAProgrammingError) {
  TemplateRecords records = TemplateRecords::create(2);
  // Three entries for two rows; the expected text is matched as a regular expression against the
  // death output.
  EXPECT_DEATH((void)records.values({1, 2, 3}), "internal error: template column has 3 entries");
}

// Checks the boundaries on both sides: 32767 is the largest single upward step and 32768 needs
// two, while -32768 is one downward step and -32769 needs two. INT32_MAX needs ceil(2147483647 /
// 32767) = 65539 steps, and INT32_MIN exactly 2^31 / 2^15 = 65536.
TEST(AddImmediateStepsTest, CountsSigned16BitAdditions) {
  struct Case {
    int32_t offset;
    uint64_t steps;
  } cases[] = {
      {0, 0},
      {1, 1},
      {32767, 1},
      {32768, 2},
      {131072, 5},
      {-1, 1},
      {-32768, 1},
      {-32769, 2},
      {std::numeric_limits<int32_t>::max(), 65539},
      {std::numeric_limits<int32_t>::min(), 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(add_immediate_steps(c.offset), c.steps);
  }
}

}  // namespace
}  // namespace kelm_runtime::static_codegen
