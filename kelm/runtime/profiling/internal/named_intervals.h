// Internal to the profiling component: named address intervals of one tile,
// searched for the ones that overlap a range (the allocator memory profile
// names an allocation after the bindings whose slices it overlaps).
//
//   NamedIntervals bindings;
//   bindings.add(0x60000, 0x60100, "input");
//   bindings.add(0x60080, 0x60200, "weights");
//   bindings.build();
//   std::vector<std::string_view> names;
//   bindings.overlapping(0x600F0, 0x60110, names);  // {"input", "weights"}
//
// Intervals are half-open, [start, end).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

namespace kelm_runtime::internal {

// The intervals, sorted by (start, end), are read as an implicit balanced
// search tree: the node of the index range [lo, hi) is the interval at mid =
// lo + (hi - lo) / 2, its subtrees are [lo, mid) and [mid + 1, hi), and
// subtree_ends_[mid] is the largest end in [lo, hi). A search skips every
// subtree whose largest end cannot reach the range, so it costs about log n
// per overlapping interval found (plus log n), even when one interval spans
// the whole memory.
class NamedIntervals {
 public:
  // Adds [start, end) named `name` (borrowed: it must outlive the searches).
  void add(uint32_t start, uint32_t end, std::string_view name) {
    intervals_.push_back({start, end, name});
  }

  // Readies the searches; after the last add, before the first search.
  void build() {
    // Names of intervals with equal start and end may come in any order: the
    // names found are sorted before use.
    std::ranges::sort(intervals_, {}, [](const Interval& interval) {
      return std::tuple(interval.start, interval.end);
    });
    subtree_ends_.resize(intervals_.size());
    fill_subtree_ends(0, intervals_.size());
  }

  bool empty() const { return intervals_.empty(); }

  // The names of the intervals overlapping [address, end), ascending, each
  // once, in `names` (cleared first).
  void overlapping(uint32_t address, uint32_t end, std::vector<std::string_view>& names) const {
    names.clear();
    if (intervals_.empty()) return;
    // Only intervals that start before the range ends can overlap it.
    const auto past = std::ranges::partition_point(
        intervals_, [end](const Interval& interval) { return interval.start < end; });
    collect(0, intervals_.size(), static_cast<size_t>(past - intervals_.begin()), address, names);
    std::ranges::sort(names);
    const auto duplicates = std::ranges::unique(names);
    names.erase(duplicates.begin(), duplicates.end());
  }

 private:
  struct Interval {
    uint32_t start = 0;
    uint32_t end = 0;
    std::string_view name;
  };

  // Fills subtree_ends_ for [lo, hi) and returns its largest end (0 when
  // empty: no interval with end 0 can overlap anything).
  uint32_t fill_subtree_ends(size_t lo, size_t hi) {
    if (lo >= hi) return 0;
    const size_t mid = lo + (hi - lo) / 2;
    const uint32_t largest =
        std::max({intervals_[mid].end, fill_subtree_ends(lo, mid), fill_subtree_ends(mid + 1, hi)});
    subtree_ends_[mid] = largest;
    return largest;
  }

  // Collects the names of intervals in [lo, min(hi, limit)) that end above
  // `address`. Every interval below `limit` starts before the range ends, so
  // for them ending above its address is overlapping it.
  void collect(size_t lo, size_t hi, size_t limit, uint32_t address,
               std::vector<std::string_view>& names) const {
    while (lo < hi && lo < limit) {
      const size_t mid = lo + (hi - lo) / 2;
      if (subtree_ends_[mid] <= address) return;
      collect(lo, mid, limit, address, names);
      if (mid >= limit) return;
      if (intervals_[mid].end > address) names.push_back(intervals_[mid].name);
      lo = mid + 1;  // the right subtree, without another frame
    }
  }

  std::vector<Interval> intervals_;
  std::vector<uint32_t> subtree_ends_;
};

}  // namespace kelm_runtime::internal
