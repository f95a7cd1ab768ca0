// Where the time of a profiled run went: per phase, per kernel, per tile,
// from the same nanoseconds the traces show.
//
//   kelm_runtime::Result<kelm_report::RunSummary> summary = kelm_report::summarize(report);
//   if (!summary) return summary.error();
//   kelm_report::write_summary_text(*summary, std::cout, {.top_rows = 5});
//   std::ofstream json("summary.json", std::ios::binary);
//   kelm_report::write_summary_json(*summary, json);
//   // The critical path as one more track of a trace:
//   kelm_report::write_perfetto_trace(report, trace, {.critical_path = &summary->critical_path});
//
// Time. Every sample's start and end are the trace's: counters unwrapped per
// tile from the shared origin and rounded to whole nanoseconds since it
// (kelm/report/trace_json.h). A sample's duration is its end minus its start.
//
// Definitions.
// - A sample counts in the category of its step's kind: compute, exchange,
//   synchronization or idle (the idle steps a tile runs while others compute).
//   Time between two consecutive samples of a tile, which no counter covers,
//   is "between samples" and counts in no category; it belongs to the phase
//   of the sample after it.
// - A phase's start and end are the earliest start and the latest end of its
//   samples over all tiles; its duration is end minus start. Its category
//   times are summed over tiles; their sum is the phase's tile-time.
// - Barriers. The synchronization samples of one (phase, epoch) are the
//   arrivals at one barrier: a tile arrives at the start of its sample (each
//   sample is one arrival). The barrier's wait is the sum over its arrivals
//   of (latest arrival - own arrival), the time the tiles spend waiting for
//   the last one. A phase's barrier wait is the sum over its barriers, and
//   its share is that over the phase's tile-time. It is part of the phase's
//   synchronization time, which also holds what a barrier takes after the
//   last arrival, as long as no tile leaves a barrier before its last
//   arrival (in a profile of tiles that do not wait, the wait can pass the
//   synchronization time, and its share 1).
// - A phase's critical tile is the tile the others waited for: the last
//   arrival at its barrier with the largest wait. Ties, of arrivals or of
//   barriers, go to the lowest physical tile. In a phase without
//   synchronization samples it is the physical tile whose last sample of the
//   phase ends last (the lowest-numbered one on a tie).
// - A compute phase is a phase with at least one compute sample. Its
//   imbalance is the compute time of its slowest tile over the mean compute
//   time of the tiles that run compute samples in it (tiles that only idle
//   are not part of the mean); 1 when that mean is 0.
// - A kernel is the name of a compute sample (its kernel, or its operation
//   when it names none): the number of samples, their total, mean and longest
//   duration, and the total as a share of all compute time.
// - A tile's busy time is its compute and exchange time; its busy fraction is
//   that over the run's duration (from the earliest start to the latest end
//   of any sample). A tile listed more than once in the report counts once,
//   with all its samples; a tile without samples is listed with zeros.
//
// - The critical path is the chain of work and waits that sets the run's
//   end, found by walking backwards from it with a cursor:
//   - The walk starts at the run's end, on the last sample of the tile
//     whose samples end last (the lowest physical tile on a tie).
//   - It walks back through the tile's samples, counting each one only up to
//     the cursor and then moving the cursor to its start. A sample counts
//     for its phase, category and kernel; the gap between two samples of the
//     tile counts as between samples, for the phase of the later one.
//   - The first time the walk meets a synchronization sample of a barrier
//     (phase, epoch), the barrier is used: the walk counts instead the
//     barrier's last arrival (its sample that starts latest, the lowest
//     physical tile on a tie) up to the cursor and goes on back from there,
//     on that tile. It stays on its own sample when that is the last arrival
//     or when the last arrival starts after the cursor. A synchronization
//     sample of a barrier already used counts as any other sample.
//   - The time from the run's start to the path's first sample is the
//     lead-in: between samples, for the phase of that sample.
//   The pieces are disjoint and lie within the run, so they never add up to
//   more than its duration; where every synchronization of a barrier ends
//   at one time (as in a run whose barriers release all tiles together),
//   they add up to it exactly. The walk ends: it moves to an earlier sample
//   of its tile at every step but a barrier's jump, and each barrier jumps
//   at most once.
//   A phase's critical-path time is the time of the pieces in it, and its
//   share that over the path's total. Its path tile is the tile of the
//   path's earliest compute piece in it, or, without compute on the path,
//   of the path's longest piece in it (the earliest on a tie).
// - Efficiency figures, over the tiles with at least one sample: the load
//   balance is the mean compute time of the tiles over the largest; the
//   communication efficiency is the largest compute time over the run's
//   duration; the parallel efficiency is their product, which is the mean
//   compute time over the duration. The load balance is 1 when no tile
//   computes. A compute phase's load balance is the mean over the slowest
//   compute time of the tiles that compute in it (1 / its imbalance).
// - Imbalance cost. A compute phase on the critical path costs the path's
//   compute time in it minus the mean compute time of the tiles that compute
//   in it (0 when that is negative), rounded to the nanosecond: about what
//   the run would save if the phase's work were spread evenly over those
//   tiles. A kernel's cost is its share of the phases' costs, split over the
//   path's compute pieces in each phase by their time. The run's cost is the
//   sum over phases.
//
// Orders: phases by phase number; kernels by total time, longest first, then
// by name; tiles by physical number. Shares and fractions are 0 when their
// denominator is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kelm/export.h"
#include "kelm/package/profile.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/device_profile_report.h"

namespace kelm_report {

// Nanoseconds by category, summed over samples.
struct CategoryTimes {
  uint64_t compute_ns = 0;
  uint64_t exchange_ns = 0;
  uint64_t synchronization_ns = 0;
  uint64_t idle_ns = 0;

  uint64_t total_ns() const { return compute_ns + exchange_ns + synchronization_ns + idle_ns; }
  bool operator==(const CategoryTimes&) const = default;
};

struct PhaseImbalance {
  uint32_t slowest_tile = 0;  // physical; the lowest-numbered of equally slow tiles
  uint64_t slowest_compute_ns = 0;
  uint64_t computing_tiles = 0;  // tiles with compute samples in the phase
  double mean_compute_ns = 0;
  double ratio = 0;         // slowest_compute_ns / mean_compute_ns
  double load_balance = 0;  // mean_compute_ns / slowest_compute_ns (1 / ratio)

  bool operator==(const PhaseImbalance&) const = default;
};

struct PhaseSummary {
  uint32_t phase = 0;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  uint64_t duration_ns = 0;
  uint32_t critical_tile = 0;  // physical
  uint64_t tiles = 0;          // tiles with samples in the phase
  uint64_t samples = 0;
  CategoryTimes time;
  uint64_t between_samples_ns = 0;
  uint64_t barrier_wait_ns = 0;                // part of time.synchronization_ns
  double barrier_wait_share = 0;               // of time.total_ns()
  std::optional<PhaseImbalance> imbalance;     // compute phases only
  uint64_t critical_path_ns = 0;               // 0 when the phase is off the path
  double critical_path_share = 0;              // of the path's total
  std::optional<uint32_t> critical_path_tile;  // physical; none off the path
  std::string critical_path_kernel;            // the path's longest-running kernel here (or empty)
  uint64_t imbalance_cost_ns = 0;

  bool operator==(const PhaseSummary&) const = default;
};

struct KernelSummary {
  std::string name;
  uint64_t count = 0;
  uint64_t total_ns = 0;
  double mean_ns = 0;
  uint64_t max_ns = 0;
  double share = 0;  // of all compute time
  uint64_t critical_path_ns = 0;
  uint64_t imbalance_cost_ns = 0;

  bool operator==(const KernelSummary&) const = default;
};

struct TileSummary {
  uint32_t physical_tile = 0;
  uint64_t samples = 0;
  CategoryTimes time;
  uint64_t busy_ns = 0;  // compute and exchange
  double busy_fraction = 0;

  bool operator==(const TileSummary&) const = default;
};

// One piece of the critical path: [start_ns, end_ns) of one sample, counted
// up to the cursor, or of time between samples.
struct CriticalPathPiece {
  uint32_t tile = 0;  // physical: the sample's, or the tile of the sample after a gap
  uint32_t phase = 0;
  uint32_t epoch = 0;
  // The sample's category; none for time between samples (a gap of the
  // tile, or the lead-in).
  std::optional<kelm_package::ProfileStepKind> kind;
  std::string name;  // the sample's kernel, or its operation; empty between samples
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;

  uint64_t duration_ns() const { return end_ns - start_ns; }
  bool operator==(const CriticalPathPiece&) const = default;
};

// A tile's part of the critical path.
struct CriticalPathTile {
  uint32_t physical_tile = 0;
  uint64_t pieces = 0;
  uint64_t time_ns = 0;

  bool operator==(const CriticalPathTile&) const = default;
};

// The result of the critical-path walk. Trace writers draw it as one more
// track (TraceOptions::critical_path).
struct CriticalPath {
  std::vector<CriticalPathPiece> pieces;  // in time order; adjacent, none overlapping
  uint64_t total_ns = 0;                  // the pieces' time
  uint64_t barriers = 0;                  // barriers used on the way
  CategoryTimes time;                     // the samples' pieces by category
  uint64_t between_samples_ns = 0;        // gaps and the lead-in
  std::vector<CriticalPathTile> tiles;    // by time on the path, longest first, then by tile

  bool operator==(const CriticalPath&) const = default;
};

// Efficiency figures over the tiles with samples; between 0 and 1.
struct Efficiency {
  double load_balance = 0;   // mean compute time / largest compute time
  double communication = 0;  // largest compute time / run duration
  double parallel = 0;       // load_balance * communication

  bool operator==(const Efficiency&) const = default;
};

struct RunSummary {
  uint64_t clock_hz = 0;
  uint32_t origin_cycle = 0;  // the counter value of time 0
  uint64_t samples = 0;
  uint64_t start_ns = 0;  // earliest sample start (0 without samples)
  uint64_t end_ns = 0;    // latest sample end
  uint64_t duration_ns = 0;
  CategoryTimes time;  // over all tiles
  uint64_t between_samples_ns = 0;
  uint64_t barrier_wait_ns = 0;        // over all phases
  std::vector<PhaseSummary> phases;    // by phase number
  std::vector<KernelSummary> kernels;  // by total time, longest first
  std::vector<TileSummary> tiles;      // by physical tile
  CriticalPath critical_path;
  Efficiency efficiency;
  uint64_t imbalance_cost_ns = 0;   // over all phases
  double imbalance_cost_share = 0;  // of the run's duration

  bool operator==(const RunSummary&) const = default;
};

// Summarizes `report` as described above. Fails with "profile clock_hz is 0,
// so cycles cannot be converted to time", and with "profile time exceeds the
// summary's nanosecond range" when a sample ends 2^64 or more nanoseconds
// after the origin, when the time summed over all tiles (each tile's span
// from its first start to its last end) reaches 2^64 nanoseconds, or when the
// barrier wait summed over all phases does, so that no total in the summary
// wraps.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<RunSummary> summarize(
    const kelm_package::ProfileReport& report);

// The same for a report decoded against a compact device profile.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<RunSummary> summarize(
    const kelm_runtime::DeviceProfileReport& report);

struct SummaryTextOptions {
  size_t top_rows = 10;  // rows of each table; 0 leaves the tables out

  bool operator==(const SummaryTextOptions&) const = default;
};

// Writes the summary for a person: a head of totals (the run, its time by
// category, the barrier wait, the critical path by category and the tiles
// most on it, and the efficiency figures), then aligned tables of the phases
// by critical-path time, what to fix first (the compute phases by imbalance
// cost, opened by the run's total), the kernels by total time, the most
// imbalanced compute phases and the busiest tiles, each cut to `top_rows`
// rows (its title says how many there are). Times in microseconds with three
// decimals (exact nanoseconds), shares in percent with one decimal; a path
// tile or kernel that a phase lacks shows as "-":
//
//   run: 1472 tiles, 276736 samples, 101 phases in 220.597 us (clock 1330000000 Hz)
//   time over all tiles: compute 53.6%, exchange 12.9%, synchronization 33.2%, idle 0.1% (between
//   samples 0.2%)                                      <- one line in the output
//   barrier wait: 31.9% of the time over all tiles (part of synchronization)
//   critical path: 220.597 us through 63 barriers: compute 85.5%, exchange 12.9%,
//   synchronization 1.4%, idle 0.0%, between samples 0.3%          <- one line
//   most on the path: tiles 0 (13.6%), 989 (8.9%), 528 (8.4%) of 22 on it
//   parallel efficiency 53.6% = load balance 64.1% x communication efficiency 83.7%
//
//   phases by critical-path time (10 of 101)
//   phase  path us  share  path tile  kernel  duration us  critical tile  compute  exchange
//   synchronization  barrier wait  idle                                <- one line
//   ...
//   what to fix first (10 of 50)
//   balanced compute would save about 49.304 us (22.4%) of the run
//   phase  kernel               path tile  cost us  of run  path compute us  mean us  imbalance
//      67  gemm_f16_accumulate        989    1.948    0.9%            9.199    7.251       1.27
//   ...
//
// Texts are written as they are. Fails with "report output stream failed"
// when `out` fails.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_summary_text(
    const RunSummary& summary, std::ostream& out, const SummaryTextOptions& options = {});

// Writes the whole summary as one JSON object with these keys, in this order
// (times in integer nanoseconds; "_fraction", "share", "ratio" and the
// efficiency figures are numbers between 0 and 1, unrounded, except
// "ratio", which is 1 or more, and "barrier_wait_share", which passes 1 only
// where tiles leave a barrier before its last arrival):
//
//   {"clock_hz", "origin_cycle", "samples", "start_ns", "end_ns", "duration_ns",
//    "time_ns": {"compute", "exchange", "synchronization", "idle", "between_samples"},
//    "barrier_wait_ns",
//    "critical_path": {"total_ns", "barriers", "time_ns": {...as above},
//                      "tiles": [{"tile", "pieces", "time_ns"}]},
//    "efficiency": {"load_balance", "communication", "parallel"},
//    "imbalance_cost_ns", "imbalance_cost_share",
//    "phases": [{"phase", "start_ns", "end_ns", "duration_ns", "critical_tile", "tiles",
//                "samples", "time_ns": {...as above}, "barrier_wait_ns",
//                "barrier_wait_share",
//                "imbalance": null or {"slowest_tile", "slowest_compute_ns",
//                                      "computing_tiles", "mean_compute_ns", "ratio",
//                                      "load_balance"},
//                "critical_path_ns", "critical_path_share",
//                "critical_path_tile" (null off the path),
//                "critical_path_kernel" (null without compute on the path),
//                "imbalance_cost_ns"}],
//    "kernels": [{"name", "count", "total_ns", "mean_ns", "max_ns", "share",
//                 "critical_path_ns", "imbalance_cost_ns"}],
//    "tiles": [{"tile", "samples", "time_ns": {"compute", "exchange", "synchronization",
//               "idle"}, "busy_ns", "busy_fraction"}]}
//
// Arrays keep the summary's orders. Texts are escaped for JSON (invalid UTF-8
// becomes U+FFFD). Fails with "report output stream failed" when `out` fails.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_summary_json(const RunSummary& summary,
                                                                        std::ostream& out);

}  // namespace kelm_report
