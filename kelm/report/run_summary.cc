#include "kelm/report/run_summary.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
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
};

struct PhaseWork {
  PhaseSummary summary;
  std::vector<TilePhase> tiles;       // one per run of the phase on a tile entry
  std::vector<BarrierWork> barriers;  // by first appearance of their epoch
  size_t last_barrier = 0;            // into barriers, when there are some
  size_t last_entry = std::numeric_limits<size_t>::max();   // tile entry of tiles.back()
  size_t last_kernel = std::numeric_limits<size_t>::max();  // into kernels_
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

    out.phases.reserve(phases_.size());
    uint128 barrier_wait_ns = 0;
    for (PhaseWork& phase : phases_) {
      std::optional<PhaseSummary> summary = finish(phase, repeated_tiles_);
      if (!summary) {
        return kelm_runtime::fail("profile time exceeds the summary's nanosecond range");
      }
      barrier_wait_ns += summary->barrier_wait_ns;
      out.phases.push_back(std::move(*summary));
    }
    if (barrier_wait_ns > std::numeric_limits<uint64_t>::max()) {
      return kelm_runtime::fail("profile time exceeds the summary's nanosecond range");
    }
    out.barrier_wait_ns = static_cast<uint64_t>(barrier_wait_ns);
    std::sort(out.phases.begin(), out.phases.end(),
              [](const PhaseSummary& a, const PhaseSummary& b) { return a.phase < b.phase; });

    out.kernels.reserve(kernels_.size());
    for (KernelSummary& kernel : kernels_) {
      kernel.mean_ns = static_cast<double>(kernel.total_ns) / static_cast<double>(kernel.count);
      kernel.share = share(kernel.total_ns, out.time.compute_ns);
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
        arrive(phases_[phase], step.epoch(), physical, start);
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
  static void arrive(PhaseWork& phase, uint32_t epoch, uint32_t tile, uint64_t start) {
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
          .ratio = mean == 0 ? 1.0 : static_cast<double>(slowest->compute_ns) / mean};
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
  std::vector<KernelSummary> kernels_;   // in order of first appearance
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
