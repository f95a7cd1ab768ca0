// The two lookup structures of the allocator memory profile's labels.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "kelm/runtime/profiling/internal/first_command_table.h"
#include "kelm/runtime/profiling/internal/named_intervals.h"

namespace kelm_runtime::internal {
namespace {

// 0x100        0x200        0x300        0x400
//   [== a ==========)
//          [== b ===)
//                     [== c ===)
//   [== d (whole range) ========================)
//                                  [e)            e: one byte at 0x380
TEST(NamedIntervals, FindsEveryOverlapOnceInNameOrder) {
  NamedIntervals intervals;
  // Intervals are added out of order on purpose: build sorts them by (start, end) before any
  // search.
  intervals.add(0x380, 0x381, "e");
  intervals.add(0x100, 0x200, "a");
  intervals.add(0x100, 0x400, "d");
  intervals.add(0x180, 0x200, "b");
  intervals.add(0x220, 0x300, "c");
  // A duplicate interval and name; overlapping sorts and dedupes names, so "b" is still reported
  // once.
  intervals.add(0x180, 0x200, "b");  // a second slice of the same binding
  intervals.build();
  struct Case {
    const char* name;
    uint32_t start;
    uint32_t end;
    std::vector<std::string_view> names;
  };
  const Case cases[] = {
      {"before everything", 0x0, 0x100, {}},
      {"touching a start does not overlap", 0x80, 0x100, {}},
      {"inside a and d", 0x110, 0x120, {"a", "d"}},
      {"touching an end does not overlap", 0x200, 0x220, {"d"}},
      {"across a, b and c", 0x1F0, 0x230, {"a", "b", "c", "d"}},
      {"one byte", 0x380, 0x381, {"d", "e"}},
      {"after everything", 0x400, 0x500, {}},
  };
  // Seeded with a value no case expects, proving that overlapping clears `names` before filling
  // it.
  std::vector<std::string_view> found = {"stale"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    intervals.overlapping(c.start, c.end, found);
    EXPECT_EQ(found, c.names);
  }
  // With no intervals, overlapping returns right after clearing `found`, even for the widest
  // range.
  NamedIntervals none;
  none.build();
  EXPECT_TRUE(none.empty());
  none.overlapping(0, 0xFFFFFFFF, found);
  EXPECT_TRUE(found.empty());
}

TEST(FirstCommandTable, TheFirstEntryOfAKeyAnswersAndResetForgets) {
  std::vector<CommandEntry> entries;
  // Keys are (i % 3, i % 7); 3 and 7 are coprime, so all 21 pairs appear by i = 20 and repeat
  // later. For example, key (1, 2) first appears at i = 16, so the expected answer is 1016.
  for (uint64_t i = 0; i < 100; ++i) entries.push_back({i % 3, i % 7, 1000 + i});
  FirstCommandTable table;
  // Before any reset, the default 16 empty slots answer NONE without reading `entries_`.
  EXPECT_EQ(table.find(0, 0), FirstCommandTable::NONE);
  // 100 entries need at least 200 slots, so bits_ grows from 4 to 8 (256 slots).
  table.reset(entries);
  for (uint64_t phase = 0; phase < 3; ++phase) {
    for (uint64_t tensor = 0; tensor < 7; ++tensor) {
      // The first i with i % 3 == phase and i % 7 == tensor.
      uint64_t first = 0;
      while (first % 3 != phase || first % 7 != tensor) ++first;
      EXPECT_EQ(table.find(phase, tensor), 1000 + first) << phase << ", " << tensor;
    }
  }
  EXPECT_EQ(table.find(3, 0), FirstCommandTable::NONE);
  const CommandEntry other[] = {{5, 5, 1}};
  // The second reset refills the slots from `other` alone, so earlier keys like (0, 0) are gone.
  table.reset(other);
  EXPECT_EQ(table.find(5, 5), 1u);
  EXPECT_EQ(table.find(0, 0), FirstCommandTable::NONE);
}

}  // namespace
}  // namespace kelm_runtime::internal
