#include "kelm/report/memory_peak.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kelm/report/internal/memory_lifetime.h"

namespace kelm_report {
namespace {

using internal::end_phase;
using internal::OPEN;
using internal::region_end;
using kelm_package::memory_profile::MemoryRegion;
using kelm_package::memory_profile::TileMemory;

// Covered length of a set of address ranges under insertions and removals:
// a segment tree over the distinct range edges, each node holding how many
// ranges cover it whole and how many bytes below it are covered.
class CoverTree {
 public:
  explicit CoverTree(std::vector<uint64_t> edges) : edges_(std::move(edges)) {
    const size_t leaves = edges_.size() < 2 ? 1 : edges_.size() - 1;
    count_.assign(4 * leaves, 0);
    covered_.assign(4 * leaves, 0);
  }

  void update(uint64_t start, uint64_t end, int delta) {
    if (edges_.size() < 2 || start >= end) return;
    const size_t first = edge_index(start);
    const size_t last = edge_index(end);
    update(1, 0, edges_.size() - 1, first, last, delta);
  }

  uint64_t covered() const { return covered_.empty() ? 0 : covered_[1]; }

 private:
  size_t edge_index(uint64_t value) const {
    return static_cast<size_t>(std::lower_bound(edges_.begin(), edges_.end(), value) -
                               edges_.begin());
  }

  // Node `node` spans edges [low, high); the update spans edges [first, last).
  void update(size_t node, size_t low, size_t high, size_t first, size_t last, int delta) {
    if (last <= low || high <= first) return;
    if (first <= low && high <= last) {
      count_[node] += delta;
    } else {
      const size_t middle = low + (high - low) / 2;
      update(2 * node, low, middle, first, last, delta);
      update(2 * node + 1, middle, high, first, last, delta);
    }
    if (count_[node] > 0) {
      covered_[node] = edges_[high] - edges_[low];
    } else if (high - low == 1) {
      covered_[node] = 0;
    } else {
      covered_[node] = covered_[2 * node] + covered_[2 * node + 1];
    }
  }

  std::vector<uint64_t> edges_;
  std::vector<int> count_;
  std::vector<uint64_t> covered_;
};

}  // namespace

uint64_t peak_bytes_in_use(const TileMemory& tile) {
  struct Event {
    uint64_t phase;
    size_t region;
    int delta;
  };
  std::vector<uint64_t> edges;
  std::vector<Event> events;
  edges.reserve(2 * tile.regions.size());
  events.reserve(2 * tile.regions.size());
  for (size_t i = 0; i < tile.regions.size(); ++i) {
    const MemoryRegion& region = tile.regions[i];
    if (region.size == 0) continue;
    edges.push_back(region.address);
    edges.push_back(region_end(region));
    events.push_back({region.live_from, i, +1});
    const uint64_t end = end_phase(region);
    if (end != OPEN) events.push_back({end, i, -1});
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.phase < b.phase; });

  // All events of one phase apply before it is measured: a region live until
  // phase p and one live from p never count together.
  CoverTree cover(std::move(edges));
  uint64_t peak = 0;
  for (size_t i = 0; i < events.size();) {
    const uint64_t phase = events[i].phase;
    for (; i < events.size() && events[i].phase == phase; ++i) {
      const MemoryRegion& region = tile.regions[events[i].region];
      cover.update(region.address, region_end(region), events[i].delta);
    }
    peak = std::max(peak, cover.covered());
  }
  return peak;
}

}  // namespace kelm_report
