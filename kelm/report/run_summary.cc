#include "kelm/report/run_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "kelm/report/internal/report_source.h"
#include "kelm/report/internal/string_interner.h"
#include "kelm/report/internal/trace_time.h"

namespace kelm_report {
namespace {

using internal::Clock;
using internal::CounterReader;
using internal::uint128;
using kelm_package::ProfileStepKind;

void add(CategoryTimes& times, ProfileStepKind kind, uint64_t duration) {
  switch (kind) {
    case ProfileStepKind::Compute:
      times.compute_ns += duration;
      return;
    case ProfileStepKind::Exchange:
      times.exchange_ns += duration;
      return;
    case ProfileStepKind::Synchronization:
      times.synchronization_ns += duration;
      return;
    case ProfileStepKind::Idle:
      times.idle_ns += duration;
      return;
  }
  // A kind cast from outside the enumeration counts in no category.
}

double share(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// What one tile did in one phase, from one unbroken run of its samples.
struct TilePhase {
  uint32_t tile = 0;  // physical
  uint64_t end_ns = 0;
  uint64_t compute_ns = 0;
  bool computes = false;
};

// The synchronisation samples of one (phase, epoch): its barrier.
struct BarrierWork {
  uint32_t epoch = 0;
  uint64_t arrivals = 0;
  uint128 arrival_sum_ns = 0;
  uint64_t latest_ns = 0;  // the latest arrival
  uint32_t last_tile = 0;  // physical, the lowest of those arriving at latest_ns
  size_t last_entry = 0;   // the tile entry and sample of that arrival
  size_t last_sample = 0;
  bool used = false;  // by the critical-path walk
};

// What the critical path spends in one phase.
struct PhasePath {
  uint64_t time_ns = 0;
  uint64_t compute_ns = 0;
  std::optional<uint32_t> compute_tile;  // of the earliest compute piece met so far
  std::optional<uint32_t> longest_tile;  // of the longest piece, the earliest on a tie
  uint64_t longest_ns = 0;
  absl::InlinedVector<std::pair<size_t, uint64_t>, 2> kernels;  // into kernels_, compute time
};

struct PhaseWork {
  PhaseSummary summary;
  std::vector<TilePhase> tiles;       // one per run of the phase on a tile entry
  std::vector<BarrierWork> barriers;  // by first appearance of their epoch
  size_t last_barrier = 0;            // into barriers, when there are some
  size_t last_entry = std::numeric_limits<size_t>::max();   // tile entry of tiles.back()
  size_t last_kernel = std::numeric_limits<size_t>::max();  // into kernels_
  PhasePath path;
};

template <class Source>
class Summarizer {
 public:
  Summarizer(const Source& source, const Clock& clock, uint32_t origin)
      : source_(source), clock_(clock), origin_(origin) {}

  kelm_runtime::Result<RunSummary> run() {
    // A physical tile listed in two entries needs its phase figures merged
    // across entries (rare); otherwise each entry's are complete.
    std::vector<uint32_t> physical;
    for (size_t tile = 0; tile < source_.tile_count(); ++tile) {
      physical.push_back(source_.physical_tile(tile));
    }
    std::sort(physical.begin(), physical.end());
    repeated_tiles_ = std::adjacent_find(physical.begin(), physical.end()) != physical.end();

    size_t samples = 0;
    for (size_t tile = 0; tile < source_.tile_count(); ++tile) {
      samples += source_.sample_count(tile);
    }
    starts_.reserve(samples);
    ends_.reserve(samples);
    first_sample_.reserve(source_.tile_count());

    RunSummary out;
    out.clock_hz = source_.clock_hz();
    out.origin_cycle = origin_;
    out.start_ns = std::numeric_limits<uint64_t>::max();
    absl::flat_hash_map<uint32_t, TileSummary> tiles;
    for (size_t tile = 0; tile < source_.tile_count(); ++tile) {
      TileSummary& summary = tiles[source_.physical_tile(tile)];
      summary.physical_tile = source_.physical_tile(tile);
      if (!read_tile(tile, summary, out)) {
        return kelm_runtime::fail("profile time exceeds the summary's nanosecond range");
      }
    }
    // Every sum of times below (by category, phase, kernel or tile, with or
    // without the time between samples) is part of this one, so none wraps.
    if (summed_ns_ > std::numeric_limits<uint64_t>::max()) {
      return kelm_runtime::fail("profile time exceeds the summary's nanosecond range");
    }
    if (out.samples == 0) out.start_ns = 0;
    out.duration_ns = out.end_ns - out.start_ns;

    out.tiles.reserve(tiles.size());
    for (auto& [physical, tile] : tiles) {
      tile.busy_ns = tile.time.compute_ns + tile.time.exchange_ns;
      tile.busy_fraction = share(tile.busy_ns, out.duration_ns);
      out.tiles.push_back(tile);
    }
    std::sort(out.tiles.begin(), out.tiles.end(), [](const TileSummary& a, const TileSummary& b) {
      return a.physical_tile < b.physical_tile;
    });
    out.efficiency = efficiency(out.tiles, out.duration_ns);
    walk(out);
    std::vector<double> kernel_costs(kernels_.size(), 0.0);

    out.phases.reserve(phases_.size());
    uint128 barrier_wait_ns = 0;
    for (PhaseWork& phase : phases_) {
      std::optional<PhaseSummary> summary = finish(phase, repeated_tiles_);
      if (!summary) {
        return kelm_runtime::fail("profile time exceeds the summary's nanosecond range");
      }
      barrier_wait_ns += summary->barrier_wait_ns;
      add_path(phase, *summary, out, kernel_costs);
      out.phases.push_back(std::move(*summary));
    }
    if (barrier_wait_ns > std::numeric_limits<uint64_t>::max()) {
      return kelm_runtime::fail("profile time exceeds the summary's nanosecond range");
    }
    out.barrier_wait_ns = static_cast<uint64_t>(barrier_wait_ns);
    out.imbalance_cost_share = share(out.imbalance_cost_ns, out.duration_ns);
    std::sort(out.phases.begin(), out.phases.end(),
              [](const PhaseSummary& a, const PhaseSummary& b) { return a.phase < b.phase; });

    out.kernels.reserve(kernels_.size());
    for (size_t k = 0; k < kernels_.size(); ++k) {
      KernelSummary& kernel = kernels_[k];
      kernel.mean_ns = static_cast<double>(kernel.total_ns) / static_cast<double>(kernel.count);
      kernel.share = share(kernel.total_ns, out.time.compute_ns);
      kernel.imbalance_cost_ns = static_cast<uint64_t>(std::llround(kernel_costs[k]));
      out.kernels.push_back(std::move(kernel));
    }
    std::sort(out.kernels.begin(), out.kernels.end(),
              [](const KernelSummary& a, const KernelSummary& b) {
                if (a.total_ns != b.total_ns) return a.total_ns > b.total_ns;
                return a.name < b.name;
              });
    return out;
  }

 private:
  // Adds one tile's samples; false when a time does not fit 64 bits.
  bool read_tile(size_t tile, TileSummary& summary, RunSummary& out) {
    const uint32_t physical = source_.physical_tile(tile);
    const size_t count = source_.sample_count(tile);
    first_sample_.push_back(starts_.size());
    CounterReader counters(origin_);
    uint64_t first_start = 0;
    uint64_t previous_end = 0;
    size_t phase = NONE;  // into phases_
    TilePhase run;
    for (size_t sample = 0; sample < count; ++sample) {
      const uint128 start_wide =
          clock_.nanoseconds(counters.read(source_.start_cycle(tile, sample)));
      const uint128 end_wide = clock_.nanoseconds(counters.read(source_.end_cycle(tile, sample)));
      if (end_wide > std::numeric_limits<uint64_t>::max()) return false;
      const auto start = static_cast<uint64_t>(start_wide);
      const auto end = static_cast<uint64_t>(end_wide);
      const uint64_t duration = end - start;
      const uint64_t gap = sample == 0 ? 0 : start - previous_end;
      if (sample == 0) first_start = start;
      starts_.push_back(start);
      ends_.push_back(end);
      previous_end = end;

      const auto step = source_.step(tile, sample);
      const ProfileStepKind kind = step.kind();
      if (phase == NONE || phases_[phase].summary.phase != step.phase()) {
        if (phase != NONE) end_run(phase, tile, run);
        phase = phase_work(step.phase());
        run = TilePhase{.tile = physical, .end_ns = end, .compute_ns = 0, .computes = false};
      }
      PhaseSummary& phase_summary = phases_[phase].summary;
      phase_summary.start_ns = std::min(phase_summary.start_ns, start);
      phase_summary.end_ns = std::max(phase_summary.end_ns, end);
      ++phase_summary.samples;
      add(phase_summary.time, kind, duration);
      phase_summary.between_samples_ns += gap;
      run.end_ns = std::max(run.end_ns, end);
      if (kind == ProfileStepKind::Synchronization) {
        arrive(phases_[phase], step.epoch(), physical, start, tile, sample);
      } else if (kind == ProfileStepKind::Compute) {
        run.compute_ns += duration;
        run.computes = true;
        add_kernel(phases_[phase], step.kernel().empty() ? step.operation() : step.kernel(),
                   duration);
      }

      add(summary.time, kind, duration);
      add(out.time, kind, duration);
      out.between_samples_ns += gap;
      out.start_ns = std::min(out.start_ns, start);
      out.end_ns = std::max(out.end_ns, end);
    }
    if (phase != NONE) end_run(phase, tile, run);
    // The tile's counters only move forward, so its durations and gaps add
    // up to the span of its samples.
    summed_ns_ += previous_end - first_start;
    summary.samples += count;
    out.samples += count;
    return true;
  }

  // A run of a tile entry's samples in one phase ends. When the entry
  // comes back to a phase it already left, the runs are one tile's.
  void end_run(size_t phase, size_t entry, const TilePhase& run) {
    PhaseWork& work = phases_[phase];
    if (work.last_entry == entry) {
      TilePhase& tile = work.tiles.back();
      tile.end_ns = std::max(tile.end_ns, run.end_ns);
      tile.compute_ns += run.compute_ns;
      tile.computes = tile.computes || run.computes;
      return;
    }
    work.tiles.push_back(run);
    work.last_entry = entry;
  }

  // A tile arrives at the barrier of (phase, epoch) at `start`.
  static void arrive(PhaseWork& phase, uint32_t epoch, uint32_t tile, uint64_t start, size_t entry,
                     size_t sample) {
    std::vector<BarrierWork>& barriers = phase.barriers;
    // Consecutive samples of a phase mostly meet one barrier: the last one
    // met is tried first.
    if (barriers.empty() || barriers[phase.last_barrier].epoch != epoch) {
      const auto found = std::find_if(barriers.begin(), barriers.end(),
                                      [&](const BarrierWork& b) { return b.epoch == epoch; });
      phase.last_barrier = static_cast<size_t>(found - barriers.begin());
      if (found == barriers.end()) barriers.push_back(BarrierWork{.epoch = epoch});
    }
    BarrierWork& barrier = barriers[phase.last_barrier];
    if (barrier.arrivals == 0 || start > barrier.latest_ns ||
        (start == barrier.latest_ns && tile < barrier.last_tile)) {
      barrier.latest_ns = start;
      barrier.last_tile = tile;
      barrier.last_entry = entry;
      barrier.last_sample = sample;
    }
    ++barrier.arrivals;
    barrier.arrival_sum_ns += start;
  }

  // Phase numbers below DENSE_PHASES index a table directly (a schedule's
  // phases are numbered from 0); larger ones go through a hash map.
  size_t phase_work(uint32_t phase) {
    if (phase < dense_phases_.size() && dense_phases_[phase] != 0) return dense_phases_[phase] - 1;
    if (const auto it = sparse_phases_.find(phase); it != sparse_phases_.end()) return it->second;
    const size_t index = phases_.size();
    phases_.emplace_back();
    PhaseSummary& summary = phases_.back().summary;
    summary.phase = phase;
    summary.start_ns = std::numeric_limits<uint64_t>::max();
    if (phase < DENSE_PHASES) {
      if (phase >= dense_phases_.size()) dense_phases_.resize(size_t{phase} + 1, 0);
      dense_phases_[phase] = static_cast<uint32_t>(index + 1);
    } else {
      sparse_phases_.emplace(phase, index);
    }
    return index;
  }

  static Efficiency efficiency(const std::vector<TileSummary>& tiles, uint64_t duration_ns) {
    uint64_t with_samples = 0;
    uint128 compute_ns = 0;
    uint64_t largest_ns = 0;
    for (const TileSummary& tile : tiles) {
      if (tile.samples == 0) continue;
      ++with_samples;
      compute_ns += tile.time.compute_ns;
      largest_ns = std::max(largest_ns, tile.time.compute_ns);
    }
    Efficiency out;
    const double mean = with_samples == 0
                            ? 0.0
                            : static_cast<double>(compute_ns) / static_cast<double>(with_samples);
    out.load_balance = largest_ns == 0 ? 1.0 : mean / static_cast<double>(largest_ns);
    out.communication = share(largest_ns, duration_ns);
    out.parallel = out.load_balance * out.communication;
    return out;
  }

  uint64_t start_of(size_t entry, size_t sample) const {
    return starts_[first_sample_[entry] + sample];
  }
  uint64_t end_of(size_t entry, size_t sample) const {
    return ends_[first_sample_[entry] + sample];
  }

  // The critical-path walk (run_summary.h). Pieces are found from the run's
  // end backwards; the cursor only moves back, and every piece ends at it,
  // so the pieces never overlap.
  void walk(RunSummary& out) {
    CriticalPath& path = out.critical_path;
    size_t entry = NONE;
    for (size_t tile = 0; tile < source_.tile_count(); ++tile) {
      const size_t count = source_.sample_count(tile);
      if (count == 0) continue;
      if (entry == NONE) {
        entry = tile;
        continue;
      }
      const uint64_t end = end_of(tile, count - 1);
      const uint64_t best = end_of(entry, source_.sample_count(entry) - 1);
      if (end > best ||
          (end == best && source_.physical_tile(tile) < source_.physical_tile(entry))) {
        entry = tile;
      }
    }
    if (entry == NONE) return;
    size_t sample = source_.sample_count(entry) - 1;
    uint64_t cursor = out.end_ns;
    absl::flat_hash_map<uint32_t, CriticalPathTile> tiles;
    while (true) {
      auto step = source_.step(entry, sample);
      const size_t phase = phase_work(step.phase());
      if (step.kind() == ProfileStepKind::Synchronization) {
        BarrierWork& barrier = barrier_of(phases_[phase], step.epoch());
        if (!barrier.used) {
          barrier.used = true;
          ++path.barriers;
          if ((barrier.last_entry != entry || barrier.last_sample != sample) &&
              start_of(barrier.last_entry, barrier.last_sample) <= cursor) {
            entry = barrier.last_entry;
            sample = barrier.last_sample;
            step = source_.step(entry, sample);
          }
        }
      }
      const uint32_t physical = source_.physical_tile(entry);
      const uint64_t start = start_of(entry, sample);
      CriticalPathPiece piece{
          .tile = physical,
          .phase = step.phase(),
          .epoch = step.epoch(),
          .kind = step.kind(),
          .name = std::string(step.kernel().empty() ? step.operation() : step.kernel()),
          .start_ns = start,
          .end_ns = std::min(end_of(entry, sample), cursor)};
      count_piece(phase, piece, path, tiles);
      cursor = start;
      // Time before the sample: a gap of the tile, or the lead-in.
      const uint64_t before = sample == 0 ? out.start_ns : end_of(entry, sample - 1);
      if (before < cursor) {
        CriticalPathPiece gap{.tile = physical,
                              .phase = piece.phase,
                              .epoch = piece.epoch,
                              .kind = std::nullopt,
                              .name = {},
                              .start_ns = before,
                              .end_ns = cursor};
        count_piece(phase, gap, path, tiles);
        cursor = before;
      }
      if (sample == 0) break;
      --sample;
    }
    std::reverse(path.pieces.begin(), path.pieces.end());
    path.tiles.reserve(tiles.size());
    for (const auto& [physical, tile] : tiles) path.tiles.push_back(tile);
    std::sort(path.tiles.begin(), path.tiles.end(),
              [](const CriticalPathTile& a, const CriticalPathTile& b) {
                if (a.time_ns != b.time_ns) return a.time_ns > b.time_ns;
                return a.physical_tile < b.physical_tile;
              });
  }

  // Pieces come latest first: the last compute piece met in a phase is its
  // earliest.
  void count_piece(size_t phase, CriticalPathPiece& piece, CriticalPath& path,
                   absl::flat_hash_map<uint32_t, CriticalPathTile>& tiles) {
    const uint64_t duration = piece.duration_ns();
    PhasePath& in_phase = phases_[phase].path;
    in_phase.time_ns += duration;
    if (!in_phase.longest_tile || duration >= in_phase.longest_ns) {
      in_phase.longest_tile = piece.tile;
      in_phase.longest_ns = duration;
    }
    path.total_ns += duration;
    CriticalPathTile& tile = tiles[piece.tile];
    tile.physical_tile = piece.tile;
    ++tile.pieces;
    tile.time_ns += duration;
    if (!piece.kind) {
      path.between_samples_ns += duration;
    } else {
      add(path.time, *piece.kind, duration);
      if (*piece.kind == ProfileStepKind::Compute) {
        in_phase.compute_ns += duration;
        in_phase.compute_tile = piece.tile;
        const size_t kernel = static_cast<size_t>(kernel_ids_.intern(piece.name).iid - 1);
        kernels_[kernel].critical_path_ns += duration;
        const auto found = std::find_if(in_phase.kernels.begin(), in_phase.kernels.end(),
                                        [&](const auto& k) { return k.first == kernel; });
        if (found == in_phase.kernels.end()) {
          in_phase.kernels.emplace_back(kernel, duration);
        } else {
          found->second += duration;
        }
      }
    }
    path.pieces.push_back(std::move(piece));
  }

  // The phase's figures on the critical path, and its imbalance cost, split
  // over its kernels on the path by their time there.
  void add_path(const PhaseWork& work, PhaseSummary& summary, RunSummary& out,
                std::vector<double>& kernel_costs) const {
    const PhasePath& path = work.path;
    summary.critical_path_ns = path.time_ns;
    summary.critical_path_share = share(path.time_ns, out.critical_path.total_ns);
    summary.critical_path_tile = path.compute_tile ? path.compute_tile : path.longest_tile;
    const std::pair<size_t, uint64_t>* longest = nullptr;
    for (const auto& kernel : path.kernels) {
      if (longest == nullptr || kernel.second > longest->second ||
          (kernel.second == longest->second &&
           kernels_[kernel.first].name < kernels_[longest->first].name)) {
        longest = &kernel;
      }
    }
    if (longest != nullptr) summary.critical_path_kernel = kernels_[longest->first].name;
    if (!summary.imbalance || path.compute_ns == 0) return;
    const double excess = static_cast<double>(path.compute_ns) - summary.imbalance->mean_compute_ns;
    if (excess <= 0) return;
    summary.imbalance_cost_ns = static_cast<uint64_t>(std::llround(excess));
    out.imbalance_cost_ns += summary.imbalance_cost_ns;
    for (const auto& [kernel, time_ns] : path.kernels) {
      kernel_costs[kernel] += static_cast<double>(summary.imbalance_cost_ns) *
                              static_cast<double>(time_ns) / static_cast<double>(path.compute_ns);
    }
  }

  static BarrierWork& barrier_of(PhaseWork& phase, uint32_t epoch) {
    return *std::find_if(phase.barriers.begin(), phase.barriers.end(),
                         [&](const BarrierWork& b) { return b.epoch == epoch; });
  }

  void add_kernel(PhaseWork& phase, std::string_view name, uint64_t duration) {
    // A phase's compute samples mostly run one or two kernels: the phase's
    // last one is compared first.
    if (phase.last_kernel == NONE || kernels_[phase.last_kernel].name != name) {
      const internal::StringInterner::Id id = kernel_ids_.intern(name);
      if (id.added) {
        kernels_.emplace_back();
        kernels_.back().name = std::string(name);
      }
      phase.last_kernel = static_cast<size_t>(id.iid - 1);
    }
    KernelSummary& kernel = kernels_[phase.last_kernel];
    ++kernel.count;
    kernel.total_ns += duration;
    kernel.max_ns = std::max(kernel.max_ns, duration);
  }

  // The phase's per-tile figures. Each tile entry's runs are already one
  // figure; a physical tile listed in several entries is merged here.
  // Nothing when the phase's barrier wait does not fit 64 bits.
  static std::optional<PhaseSummary> finish(PhaseWork& work, bool repeated_tiles) {
    PhaseSummary summary = work.summary;
    summary.duration_ns = summary.end_ns - summary.start_ns;
    std::vector<TilePhase>& tiles = work.tiles;
    if (repeated_tiles) {
      std::sort(tiles.begin(), tiles.end(),
                [](const TilePhase& a, const TilePhase& b) { return a.tile < b.tile; });
      std::vector<TilePhase> merged;
      for (const TilePhase& run : tiles) {
        if (!merged.empty() && merged.back().tile == run.tile) {
          TilePhase& tile = merged.back();
          tile.end_ns = std::max(tile.end_ns, run.end_ns);
          tile.compute_ns += run.compute_ns;
          tile.computes = tile.computes || run.computes;
        } else {
          merged.push_back(run);
        }
      }
      tiles = std::move(merged);
    }
    summary.tiles = tiles.size();
    // Ties go to the lowest tile number.
    const auto later = [](const TilePhase& a, const TilePhase* b) {
      return b == nullptr || a.end_ns > b->end_ns || (a.end_ns == b->end_ns && a.tile < b->tile);
    };
    const auto slower = [](const TilePhase& a, const TilePhase* b) {
      return b == nullptr || a.compute_ns > b->compute_ns ||
             (a.compute_ns == b->compute_ns && a.tile < b->tile);
    };
    const TilePhase* critical = nullptr;
    const TilePhase* slowest = nullptr;
    uint64_t computing = 0;
    uint64_t compute_ns = 0;
    for (const TilePhase& tile : tiles) {
      if (later(tile, critical)) critical = &tile;
      if (!tile.computes) continue;
      ++computing;
      compute_ns += tile.compute_ns;
      if (slower(tile, slowest)) slowest = &tile;
    }
    if (critical != nullptr) summary.critical_tile = critical->tile;
    // With barriers, the critical tile is the last arrival at the one the
    // others waited at longest.
    uint128 wait_ns = 0;
    const BarrierWork* longest = nullptr;
    uint128 longest_wait_ns = 0;
    for (const BarrierWork& barrier : work.barriers) {
      // Every arrival is at or before the latest, so this is the sum of
      // (latest - arrival) and never wraps.
      const uint128 wait = uint128{barrier.arrivals} * barrier.latest_ns - barrier.arrival_sum_ns;
      wait_ns += wait;
      if (longest == nullptr || wait > longest_wait_ns ||
          (wait == longest_wait_ns && barrier.last_tile < longest->last_tile)) {
        longest = &barrier;
        longest_wait_ns = wait;
      }
    }
    if (wait_ns > std::numeric_limits<uint64_t>::max()) return std::nullopt;
    summary.barrier_wait_ns = static_cast<uint64_t>(wait_ns);
    summary.barrier_wait_share = share(summary.barrier_wait_ns, summary.time.total_ns());
    if (longest != nullptr) summary.critical_tile = longest->last_tile;
    if (slowest != nullptr) {
      const double mean = static_cast<double>(compute_ns) / static_cast<double>(computing);
      summary.imbalance = PhaseImbalance{
          .slowest_tile = slowest->tile,
          .slowest_compute_ns = slowest->compute_ns,
          .computing_tiles = computing,
          .mean_compute_ns = mean,
          .ratio = mean == 0 ? 1.0 : static_cast<double>(slowest->compute_ns) / mean,
          .load_balance =
              slowest->compute_ns == 0 ? 1.0 : mean / static_cast<double>(slowest->compute_ns)};
    }
    return summary;
  }

  const Source& source_;
  const Clock& clock_;
  uint32_t origin_;
  static constexpr uint32_t DENSE_PHASES = 1u << 20;
  bool repeated_tiles_ = false;
  uint128 summed_ns_ = 0;               // every sample's duration and gap, over all tiles
  std::vector<PhaseWork> phases_;       // in order of first appearance
  std::vector<uint32_t> dense_phases_;  // by phase number below DENSE_PHASES: index + 1
  absl::flat_hash_map<uint32_t, size_t> sparse_phases_;
  std::vector<KernelSummary> kernels_;  // in order of first appearance
  // Every sample's start and end, in nanoseconds, tile entry after tile
  // entry: the walk reads them back in any order.
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> ends_;
  std::vector<size_t> first_sample_;     // per tile entry, into starts_ and ends_
  internal::StringInterner kernel_ids_;  // id - 1 indexes kernels_
  static constexpr size_t NONE = std::numeric_limits<size_t>::max();
};

template <class Source>
kelm_runtime::Result<RunSummary> summarize_source(const Source& source) {
  const kelm_runtime::Result<Clock> clock = internal::report_clock(source.clock_hz());
  if (!clock) return std::unexpected(clock.error());
  return Summarizer<Source>(source, *clock, internal::counter_origin(source)).run();
}

}  // namespace

kelm_runtime::Result<RunSummary> summarize(const kelm_package::ProfileReport& report) {
  return summarize_source(internal::source_of(report));
}

kelm_runtime::Result<RunSummary> summarize(const kelm_runtime::DeviceProfileReport& report) {
  return summarize_source(internal::source_of(report));
}

}  // namespace kelm_report
