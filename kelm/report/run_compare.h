// Two runs side by side: where a change made the run faster or slower.
//
//   kelm_report::RunComparison comparison = kelm_report::compare_runs(
//       *summarize(before), *summarize(after), {.same_program = true});
//   kelm_report::write_comparison_text(comparison, std::cout);
//
// Every figure is a difference of the two summaries: the run's duration, the
// category shares of the time over all tiles, and per phase, kernel and tile
// the time before and after. Runs of different programs (the caller says so,
// for instance from the profile files' fingerprints) compare their kernels
// and totals only, since their phases and tiles need not correspond.
//
// A phase's time is the run's time it accounts for: its time on the
// critical path (critical_path_ns), 0 off the path or absent from a run.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kelm/export.h"
#include "kelm/report/run_summary.h"
#include "kelm/runtime/error.h"

namespace kelm_report {

struct PhaseChange {
  uint32_t phase = 0;
  uint64_t before_ns = 0;  // the phase's time in each run (0 when absent)
  uint64_t after_ns = 0;
  uint64_t start_ns = 0;  // where the phase lies on the after run's axis (else the before run's)
  uint64_t end_ns = 0;
  uint64_t barrier_wait_before_ns = 0;
  uint64_t barrier_wait_after_ns = 0;
  std::optional<uint32_t> critical_tile_before;  // physical; none when absent
  std::optional<uint32_t> critical_tile_after;
  std::optional<uint32_t> critical_path_tile_before;  // physical; none off the path
  std::optional<uint32_t> critical_path_tile_after;

  int64_t change_ns() const { return static_cast<int64_t>(after_ns - before_ns); }
  bool operator==(const PhaseChange&) const = default;
};

struct KernelChange {
  std::string name;
  uint64_t before_ns = 0;  // total time (0 when absent)
  uint64_t after_ns = 0;

  int64_t change_ns() const { return static_cast<int64_t>(after_ns - before_ns); }
  bool operator==(const KernelChange&) const = default;
};

struct TileChange {
  uint32_t tile = 0;  // physical
  uint64_t before_busy_ns = 0;
  uint64_t after_busy_ns = 0;

  int64_t change_ns() const { return static_cast<int64_t>(after_busy_ns - before_busy_ns); }
  bool operator==(const TileChange&) const = default;
};

struct CompareOptions {
  bool same_program = true;
  std::string before_name = "before";  // how the runs are named in the outputs
  std::string after_name = "after";

  bool operator==(const CompareOptions&) const = default;
};

struct RunComparison {
  bool same_program = true;
  std::string before_name;
  std::string after_name;
  uint64_t before_duration_ns = 0;
  uint64_t after_duration_ns = 0;
  CategoryTimes before_time;  // over all tiles
  CategoryTimes after_time;
  // Largest change first (by its size, either way); ties by phase, name or tile.
  std::vector<PhaseChange> phases;  // empty for different programs
  std::vector<KernelChange> kernels;
  std::vector<TileChange> tiles;  // empty for different programs

  int64_t duration_change_ns() const {
    return static_cast<int64_t>(after_duration_ns - before_duration_ns);
  }
  // The change as a percentage of the before run (0 when it took no time).
  KELM_EXPORT double duration_change_percent() const;
  bool operator==(const RunComparison&) const = default;
};

// Compares two summaries. Never fails.
KELM_EXPORT RunComparison compare_runs(const RunSummary& before, const RunSummary& after,
                                       const CompareOptions& options = {});

// The comparison for a person: the run's time before and after, the category
// shares, then the phases, kernels and tiles that changed most (`top_rows`
// of each). Runs of different programs open with a line saying why only
// kernels and totals follow. Fails with "report output stream failed".
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_comparison_text(
    const RunComparison& comparison, std::ostream& out, size_t top_rows = 10);

// The whole comparison as one JSON object:
//   {"same_program", "before": {"name", "duration_ns", "time_ns": {...}},
//    "after": {...}, "duration_change_ns", "duration_change_percent",
//    "phases": [{"phase", "before_ns", "after_ns", "change_ns", "start_ns", "end_ns",
//                "barrier_wait_before_ns", "barrier_wait_after_ns",
//                "critical_tile_before", "critical_tile_after",
//                "critical_path_tile_before", "critical_path_tile_after"}],
//    "kernels": [{"name", "before_ns", "after_ns", "change_ns"}],
//    "tiles": [{"tile", "before_busy_ns", "after_busy_ns", "change_ns"}]}
// (an absent tile is null). Fails with "report output stream failed".
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_comparison_json(
    const RunComparison& comparison, std::ostream& out);

// One picture: each phase's change as a bar at its place on the run's time
// axis, up (slower, orange) or down (faster, blue): two colours that readers
// with any common colour-vision deficiency tell apart. Fails with "report
// output stream failed".
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_comparison_svg(
    const RunComparison& comparison, std::ostream& out);

}  // namespace kelm_report
