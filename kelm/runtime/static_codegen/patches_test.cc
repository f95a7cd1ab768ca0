/*
 * Checks patch construction, segment cutting and storage sizing against hand-worked records. The
 * patch cases probe where a value change switches from a 16-bit delta to a whole word, and how
 * symbol words are treated. The range cases show how rounding to 32-slot groups moves each cut.
 * The storage cases compare both the group span and the word count for one slot range at a time.
 */
#include "kelm/runtime/static_codegen/patches.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "kelm/runtime/static_codegen/testing/test_programs.h"

namespace kelm_runtime::static_codegen {
namespace {

using namespace test_programs;
using Row = std::vector<StaticTemplateRecordWord>;

// Builds a record of plain values only, so every differing slot can become a delta when its
// difference fits.
Row values(std::initializer_list<uint32_t> words) {
  Row row;
  for (const uint32_t w : words) row.push_back(value_word(w));
  return row;
}

// 0x52000 to 0x52020 is +32 and stays a delta, while 0x54000 to 0x5C000 is +32768, one past
// int16_t, and becomes a word. Likewise 40000 to 7232 is exactly -32768, but 32769 to 0 is -32769.
TEST(TemplateRecordPatchTest, StoresSmallValueChangesAsDeltasAndTheRestAsWords) {
  struct Case {
    const char* name;
    Row previous;
    Row next;
    StaticTemplatePatch expected;
  } cases[] = {
      {"consecutive instance records",
       values({3, 0x52000, 1, 0x54000}),
       values({4, 0x52020, 0, 0x5C000}),
       {delta(0, 1), delta(1, 32), delta(2, -1), word(3, value_word(0x5C000))}},
      {"the signed 16-bit edges",
       values({40000, 0, 0, 32769}),
       values({7232, 32767, 32768, 0}),
       {delta(0, -32768), delta(1, 32767), word(2, value_word(32768)), word(3, value_word(0))}},
      {"changes near the top of 32 bits",
       values({0xFFFFFFFF, 0}),
       values({0, 0xFFFFFFFF}),
       {word(0, value_word(0)), word(1, value_word(0xFFFFFFFF))}},
      {"symbols",
       Row{symbol_word("a"), symbol_word("b"), value_word(1)},
       Row{symbol_word("a"), symbol_word("c"), symbol_word("d")},
       {word(1, symbol_word("c")), word(2, symbol_word("d"))}},
      {"a symbol back to a value",
       Row{symbol_word("a")},
       Row{value_word(0)},
       {word(0, value_word(0))}},
      {"equal records", values({1, 2, 3}), values({1, 2, 3}), {}},
      {"empty records", Row{}, Row{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<StaticTemplatePatch> patch = template_record_patch(c.previous, c.next);
    ASSERT_TRUE(patch.has_value()) << patch.error().message;
    EXPECT_EQ(*patch, c.expected);
  }
}

// {5, 6} has length 1, whose half floors to 0, so its cut sits at the start; {10, 13} rounds its
// half up to 32, which is clipped to the whole range.
TEST(TemplatePatchRangesTest, HalvesRoundTheCutUpToWholeGroups) {
  struct Case {
    IndexRange range;
    std::array<IndexRange, 2> halves;
  } cases[] = {
      {{0, 100}, {{{0, 64}, {64, 100}}}}, {{0, 64}, {{{0, 32}, {32, 64}}}},
      {{0, 65}, {{{0, 32}, {32, 65}}}},   {{10, 13}, {{{10, 13}, {13, 13}}}},
      {{5, 6}, {{{5, 5}, {5, 6}}}},       {{7, 7}, {{{7, 7}, {7, 7}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.range);
    EXPECT_EQ(template_patch_range_halves(c.range), c.halves);
  }
  // Each side of the split is halved on its own, so 100..200 is cut at 100 + 64.
  EXPECT_EQ(template_patch_ranges(6, 3),
            (std::array<IndexRange, 4>{{{0, 3}, {3, 3}, {3, 6}, {6, 6}}}));
  EXPECT_EQ(template_patch_ranges(200, 100),
            (std::array<IndexRange, 4>{{{0, 64}, {64, 100}, {100, 164}, {164, 200}}}));
  EXPECT_EQ(template_patch_ranges(0, 0),
            (std::array<IndexRange, 4>{{{0, 0}, {0, 0}, {0, 0}, {0, 0}}}));
}

TEST(TemplatePatchStorageTest, SizesOnlyTheGroupsBetweenTheFirstAndLastChange) {
  StaticTemplatePatch forty_deltas;
  for (uint16_t slot = 0; slot < 40; ++slot) forty_deltas.push_back(delta(slot, 1));
  // In "only the entries inside count", slots 3, 4 and 5 fall inside 3..6 at relative 0..2. The
  // span is therefore the first group clipped to 0..3, and the size is 1 + 1 mask + 1 count word +
  // 1 for the one delta + 2 whole words = 6. Slot 100 lies outside 0..100 because the range is
  // half-open.
  struct Case {
    const char* name;
    IndexRange slots;
    StaticTemplatePatch patch;
    std::optional<IndexRange> span;
    uint64_t words;
  } cases[] = {
      // 1 fixed + 1 group + 1 count word + 1 word for the delta + 1 whole word.
      {"two changes in one group",
       {64, 256},
       {delta(131, 4), word(134, value_word(9))},
       IndexRange{64, 96},
       5},
      {"no change inside the slots", {0, 100}, {delta(100, 1), delta(150, 1)}, std::nullopt, 0},
      {"the span is clipped to the slots",
       {0, 40},
       {word(35, value_word(1))},
       IndexRange{32, 40},
       4},
      // 1 + 2 groups + 2 count words + 20 words of paired deltas.
      {"more than 32 entries", {0, 64}, forty_deltas, IndexRange{0, 64}, 25},
      {"only the entries inside count",
       {3, 6},
       {word(0, value_word(0)), delta(1, 1), delta(2, 32), delta(3, -1), word(4, symbol_word("s")),
        word(5, value_word(0x5C000))},
       IndexRange{0, 3},
       6},
  };
  // The clipped case counts 1 + 1 mask + 1 count word + 0 delta words + 1 whole word = 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(template_patch_group_span(c.slots, c.patch), c.span);
    EXPECT_EQ(template_patch_storage_words_range(c.slots, c.patch), c.words);
  }
}

}  // namespace
}  // namespace kelm_runtime::static_codegen
