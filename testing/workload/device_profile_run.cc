// The simulated run of a workload (device_workload.h says what it models).
//
// The device runs every tile's lowered program on one clock. A tile runs its
// compute and idle steps on its own; at the synchronisation part of an
// exchange step it waits for every tile whose program holds an exchange step
// of the same (phase, epoch), and all of them leave together, run the
// exchange in lockstep and go on. The profile's boundaries say where on the
// lowered steps a profile step ends, so the counters follow from this one
// timeline whatever the granularity.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/exchange/topology.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "testing/workload/device_workload.h"
#include "testing/workload/mixing.h"

namespace kelm_workload {
namespace {

using kelm_compiler::LoweredTileStep;
using kelm_runtime::ProfileBoundary;

[[noreturn]] void stop(const char* text) {
  std::fprintf(stderr, "internal error: %s\n", text);
  std::abort();
}

// The device's costs, in cycles of its clock:
//
//   kernel          KERNEL_SETUP + its work at ELEMENTS_PER_CYCLE (the product
//                   of its shape), or MACS_PER_CYCLE for a matrix product (a
//                   shape of three or more dimensions), plus a jitter of up to
//                   1/16 of that; a slow tile's kernels take a quarter longer
//   after a kernel  STEP_GAP_MIN plus up to 15 (the runtime's own cycles
//   or idle step    before the next step; no counter covers them)
//   idle step       IDLE_CYCLES plus up to 15
//   barrier         the latest arrival plus BARRIER_LATENCY, on every tile
//   exchange        EXCHANGE_SETUP plus the largest bytes any tile of the
//                   (phase, epoch) sends or receives, at EXCHANGE_BYTES_PER_CYCLE
constexpr uint64_t KERNEL_SETUP = 100;
constexpr uint64_t ELEMENTS_PER_CYCLE = 8;
constexpr uint64_t MACS_PER_CYCLE = 1024;
constexpr uint64_t STEP_GAP_MIN = 4;
constexpr uint64_t IDLE_CYCLES = 16;
constexpr uint64_t BARRIER_LATENCY = 64;
constexpr uint64_t EXCHANGE_SETUP = 64;
constexpr uint64_t EXCHANGE_BYTES_PER_CYCLE = 4;
// Bounds a kernel's work, so that no shape overflows the clock.
constexpr uint64_t MAX_WORK = uint64_t{1} << 40;

// The counter starts close to 2^32 on every tile, so that long runs wrap.
constexpr uint32_t START_COUNTER = 0xFFFF8000u;

// The host result holds other outputs before the profile region.
constexpr uint64_t OUTPUT_OFFSET = 4096;
constexpr uint64_t CLOCK_HZ = 1'330'000'000;

constexpr uint32_t NONE = UINT32_MAX;

uint64_t kernel_cycles(const kelm_compiler::LoweredComputeCommand& command) {
  const std::vector<uint64_t>& shape = command.specialization.shape;
  uint64_t work = 1;
  for (const uint64_t size : shape) {
    if (size != 0 && work > MAX_WORK / size) {
      work = MAX_WORK;
      break;
    }
    work *= size;
  }
  return KERNEL_SETUP + work / (shape.size() >= 3 ? MACS_PER_CYCLE : ELEMENTS_PER_CYCLE);
}

// Where each tile's samples go and in which form: `add_tile(i, file_offset,
// physical, boundary_samples)` per program, then the host result itself,
// from `boundaries_of(i)`, the boundaries of program i's profile, and
// `step_count(i)`, its number of profile steps. Both runs below (records and
// compact profile) are this one.
class Simulation {
 public:
  template <typename StepCount, typename BoundariesOf, typename AddTile>
  Simulation(const DeviceWorkload& workload, StepCount step_count, BoundariesOf boundaries_of,
             AddTile add_tile, std::vector<uint8_t>& host_result, uint64_t output_offset)
      : workload_(workload), host_result_(host_result), output_offset_(output_offset) {
    const kelm_exchange::Topology topology = kelm_exchange::Topology::w240();
    tiles_.reserve(workload.programs.size());
    uint64_t offset = 0;
    for (size_t i = 0; i < workload.programs.size(); ++i) {
      const kelm_compiler::LoweredTileProgram& program = workload.programs[i];
      if (program.tile >= topology.logical_to_physical.size()) {
        stop("a program names a tile the device does not have");
      }
      TileRun& run = tiles_.emplace_back();
      run.boundaries = boundaries_of(i);
      run.sample_count = step_count(i);
      run.file_offset = offset;
      run.physical = topology.logical_to_physical[program.tile];
      run.boundary_samples = program.tile % 5 == 4;
      run.slow = slow_tile(program.tile);
      check_boundaries(program, run);
      add_tile(i, run.file_offset, run.physical, run.boundary_samples);
      const kelm_runtime::Result<uint64_t> size =
          kelm_runtime::profile_sample_block_size(run.sample_count, run.boundary_samples);
      if (!size) stop("the workload's sample blocks overflow");
      offset = (offset + *size + 63) & ~uint64_t{63};
    }
    host_result_.assign(output_offset_ + offset, 0);
  }

  void run() {
    plan_barriers();
    std::vector<uint32_t>& ready = ready_;
    ready.reserve(tiles_.size());
    for (size_t i = tiles_.size(); i-- > 0;) ready.push_back(static_cast<uint32_t>(i));
    size_t finished = 0;
    while (!ready.empty()) {
      const uint32_t tile = ready.back();
      ready.pop_back();
      finished += advance(tile);
    }
    // Tiles still waiting hold exchange steps in an order no barrier can
    // complete (one waits at A before B, another at B before A).
    if (finished != tiles_.size()) stop("the programs' exchange steps never all meet");
  }

 private:
  // One tile's progress through its program and its profile steps.
  struct TileRun {
    std::span<const ProfileBoundary> boundaries;  // one per lowered step
    uint64_t sample_count = 0;
    uint64_t file_offset = 0;
    uint32_t physical = 0;
    bool boundary_samples = false;
    bool slow = false;
    bool open = false;           // profile step `sample` has begun
    bool last_written = false;   // boundary form: the counter after the last step
    size_t cursor = 0;           // the next lowered step
    uint64_t exchanges = 0;      // exchange steps passed
    uint64_t clock = 0;          // cycles since the run began
    uint64_t sample = 0;         // the profile step under way or next
  };

  // The tiles that meet at one (phase, epoch).
  struct Barrier {
    uint64_t epoch = 0;
    uint32_t members = 0;
    uint64_t largest_bytes = 0;  // over the members active in the epoch
    uint64_t latest = 0;         // the latest arrival so far
    std::vector<uint32_t> waiting;
  };

  // Each tile's program must mark exactly its profile steps' ends.
  static void check_boundaries(const kelm_compiler::LoweredTileProgram& program,
                               const TileRun& run) {
    if (run.boundaries.size() != program.steps.size()) {
      stop("the profile's boundaries must match the workload's programs");
    }
    uint64_t ends = 0;
    for (size_t i = 0; i < run.boundaries.size(); ++i) {
      const ProfileBoundary boundary = run.boundaries[i];
      if (boundary.after_sync &&
          !std::holds_alternative<LoweredTileStep::Exchange>(program.steps[i].variant)) {
        stop("only an exchange step has a synchronisation part to end a profile step");
      }
      ends += uint64_t{boundary.after_sync} + uint64_t{boundary.after_step};
    }
    if (ends != run.sample_count) stop("the profile's boundaries must match its steps");
  }

  // The barriers of every (phase, epoch) of exchange, their members and the
  // cycles of their exchange. The schedule gives each tile's bytes over a
  // whole phase (it does not split a phase's transfers by epoch), so a tile
  // that sends in one epoch of a phase counts its whole phase in each epoch
  // in which it is active.
  void plan_barriers() {
    const kelm_compiler::Schedule& schedule = workload_.graph.schedule;
    const size_t tile_count = schedule.tile_count;
    std::vector<uint32_t> exchange_phase(schedule.phases.size(), NONE);
    uint32_t exchange_phases = 0;
    for (size_t p = 0; p < schedule.phases.size(); ++p) {
      if (std::holds_alternative<kelm_compiler::Phase::Exchange>(schedule.phases[p].variant)) {
        exchange_phase[p] = exchange_phases++;
      }
    }
    // Sent and received bytes per (exchange phase, logical tile).
    std::vector<uint64_t> sent(size_t{exchange_phases} * tile_count, 0);
    std::vector<uint64_t> received(sent.size(), 0);
    for (size_t p = 0; p < schedule.phases.size(); ++p) {
      const auto* exchange = std::get_if<kelm_compiler::Phase::Exchange>(&schedule.phases[p].variant);
      if (exchange == nullptr) continue;
      const size_t row = size_t{exchange_phase[p]} * tile_count;
      for (const kelm_compiler::Transfer& transfer : exchange->transfers) {
        if (transfer.source_tile >= tile_count || transfer.destination_tile >= tile_count) {
          stop("a transfer names a tile outside the schedule");
        }
        sent[row + transfer.source_tile] += transfer.bytes;
        received[row + transfer.destination_tile] += transfer.bytes;
      }
    }

    std::vector<std::vector<uint32_t>> barriers_of_phase(exchange_phases);
    exchange_begin_.assign(1, 0);
    for (const kelm_compiler::LoweredTileProgram& program : workload_.programs) {
      for (const LoweredTileStep& step : program.steps) {
        const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.variant);
        if (exchange == nullptr) continue;
        if (exchange->phase >= schedule.phases.size() ||
            exchange_phase[exchange->phase] == NONE || program.tile >= tile_count) {
          stop("an exchange step names no exchange phase of the schedule");
        }
        const uint32_t ordinal = exchange_phase[exchange->phase];
        std::vector<uint32_t>& of_phase = barriers_of_phase[ordinal];
        // A phase has few epochs: the last one found is tried first.
        auto found = std::find_if(of_phase.rbegin(), of_phase.rend(), [&](uint32_t b) {
          return barriers_[b].epoch == exchange->epoch;
        });
        uint32_t index = 0;
        if (found == of_phase.rend()) {
          index = static_cast<uint32_t>(barriers_.size());
          barriers_.emplace_back().epoch = exchange->epoch;
          of_phase.push_back(index);
        } else {
          index = *found;
        }
        Barrier& barrier = barriers_[index];
        ++barrier.members;
        if (kelm_compiler::exchange_is_active(*exchange)) {
          const size_t at = size_t{ordinal} * tile_count + program.tile;
          barrier.largest_bytes =
              std::max({barrier.largest_bytes, sent[at], received[at]});
        }
        barrier_of_.push_back(index);
      }
      exchange_begin_.push_back(barrier_of_.size());
    }
  }

  static uint64_t exchange_cycles(const Barrier& barrier) {
    return EXCHANGE_SETUP +
           (barrier.largest_bytes + EXCHANGE_BYTES_PER_CYCLE - 1) / EXCHANGE_BYTES_PER_CYCLE;
  }

  // Runs tile `index` until it waits at a barrier (false) or its program
  // ends (true).
  bool advance(uint32_t index) {
    TileRun& run = tiles_[index];
    const std::vector<LoweredTileStep>& steps = workload_.programs[index].steps;
    while (run.cursor < steps.size()) {
      const LoweredTileStep& step = steps[run.cursor];
      begin_part(run);
      if (std::holds_alternative<LoweredTileStep::Exchange>(step.variant)) {
        // The synchronisation part: the tile has arrived.
        Barrier& barrier = barriers_[barrier_of_[exchange_begin_[index] + run.exchanges]];
        barrier.latest = std::max(barrier.latest, run.clock);
        barrier.waiting.push_back(index);
        if (barrier.waiting.size() == barrier.members) release(barrier);
        return false;
      }
      const uint64_t key = run.cursor;
      if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.variant)) {
        if (compute->command == nullptr) stop("lowered compute step without a command");
        const uint64_t cycles = kernel_cycles(*compute->command);
        const auto jitter_bound = static_cast<uint32_t>(std::min<uint64_t>(cycles / 16 + 1, UINT32_MAX));
        run.clock += cycles + pick(run.physical, key, 0xC0, jitter_bound);
        if (run.slow) run.clock += cycles / 4;
      } else {
        run.clock += IDLE_CYCLES + pick(run.physical, key, 0x1D, 16);
      }
      if (run.boundaries[run.cursor].after_step) end_part(run);
      run.clock += STEP_GAP_MIN + pick(run.physical, key, 0x6A, 16);
      ++run.cursor;
    }
    if (run.boundary_samples && !run.last_written) {
      put(run.file_offset + 4 * run.sample_count, run.clock);
    }
    return true;
  }

  // Every member has arrived: all leave the barrier together, then run the
  // exchange in lockstep.
  void release(Barrier& barrier) {
    const uint64_t leave = barrier.latest + BARRIER_LATENCY;
    const uint64_t done = leave + exchange_cycles(barrier);
    for (const uint32_t index : barrier.waiting) {
      TileRun& run = tiles_[index];
      const ProfileBoundary boundary = run.boundaries[run.cursor];
      run.clock = leave;
      if (boundary.after_sync) end_part(run);
      begin_part(run);
      run.clock = done;
      if (boundary.after_step) end_part(run);
      ++run.cursor;
      ++run.exchanges;
      ready_.push_back(index);
    }
    std::vector<uint32_t>().swap(barrier.waiting);
  }

  // A part of a lowered step begins at the tile's clock: it begins the next
  // profile step unless one is under way. In the boundary form that counter
  // is also the end of the step before, and once every profile step has
  // ended, the last counter.
  void begin_part(TileRun& run) {
    if (run.open) return;
    if (run.sample < run.sample_count) {
      put(run.file_offset + (run.boundary_samples ? 4 : 8) * run.sample, run.clock);
      run.open = true;
    } else if (run.boundary_samples && !run.last_written) {
      put(run.file_offset + 4 * run.sample_count, run.clock);
      run.last_written = true;
    }
  }

  // A boundary flag: the profile step under way ends at the tile's clock.
  void end_part(TileRun& run) {
    if (!run.boundary_samples) put(run.file_offset + 8 * run.sample + 4, run.clock);
    ++run.sample;
    run.open = false;
  }

  void put(uint64_t at, uint64_t clock) {
    const uint32_t value = START_COUNTER + static_cast<uint32_t>(clock);
    uint8_t* out = host_result_.data() + output_offset_ + at;
    for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(value >> (8 * b));
  }

  const DeviceWorkload& workload_;
  std::vector<uint8_t>& host_result_;
  uint64_t output_offset_;
  std::vector<TileRun> tiles_;  // one per program
  std::vector<Barrier> barriers_;
  std::vector<uint32_t> barrier_of_;      // per exchange step of every program, in order
  std::vector<uint64_t> exchange_begin_;  // program i's entries of barrier_of_ start here
  std::vector<uint32_t> ready_;           // tiles free to run on
};

}  // namespace

bool slow_tile(uint16_t tile) { return tile % SLOW_TILE_PERIOD == 0; }

DeviceProfileRun make_profile_run(const DeviceWorkload& workload,
                                  std::span<const kelm_runtime::ProfileSteps> steps) {
  if (steps.size() != workload.programs.size()) {
    stop("profile steps must have one entry per program");
  }
  DeviceProfileRun run;
  run.clock_hz = CLOCK_HZ;
  run.layout.output_offset = OUTPUT_OFFSET;
  run.layout.tiles.reserve(steps.size());
  Simulation(
      workload, [&](size_t i) { return steps[i].steps.size(); },
      [&](size_t i) { return std::span<const ProfileBoundary>(steps[i].boundaries); },
      [&](size_t i, uint64_t file_offset, uint32_t physical, bool boundary_samples) {
        run.layout.tiles.push_back({.steps = steps[i].steps,
                                    .file_offset = file_offset,
                                    .physical_tile = physical,
                                    .boundary_samples = boundary_samples});
      },
      run.host_result, OUTPUT_OFFSET)
      .run();
  return run;
}

DeviceCompactProfileRun make_profile_run(const DeviceWorkload& workload,
                                         const kelm_runtime::DeviceProfile& profile) {
  if (profile.tile_count() != workload.programs.size()) {
    stop("the profile must have one tile per program");
  }
  DeviceCompactProfileRun run;
  run.clock_hz = CLOCK_HZ;
  run.layout.output_offset = OUTPUT_OFFSET;
  run.layout.tiles.reserve(profile.tile_count());
  Simulation(
      workload, [&](size_t i) { return profile.steps(i).size(); },
      [&](size_t i) { return profile.boundaries(i); },
      [&](size_t i, uint64_t file_offset, uint32_t physical, bool boundary_samples) {
        run.layout.tiles.push_back({.tile = i,
                                    .file_offset = file_offset,
                                    .physical_tile = physical,
                                    .boundary_samples = boundary_samples});
      },
      run.host_result, OUTPUT_OFFSET)
      .run();
  return run;
}

}  // namespace kelm_workload
