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
//                   shape of three or more dimensions; the work is at most
//                   MAX_WORK), plus a jitter of up to 1/16 of that; a slow
//                   tile's kernels take a quarter longer
//   after a kernel  STEP_GAP_MIN plus up to 15 (the runtime's own cycles
//   or idle step    before the next step; no counter covers them)
//   idle step       IDLE_CYCLES plus up to 15
//   barrier         the latest arrival plus BARRIER_LATENCY, on every tile
//   exchange        EXCHANGE_SETUP plus the largest bytes any tile sends or
//                   receives in the phase, at EXCHANGE_BYTES_PER_CYCLE
constexpr uint64_t KERNEL_SETUP = 100;
constexpr uint64_t ELEMENTS_PER_CYCLE = 8;
constexpr uint64_t MACS_PER_CYCLE = 1024;
constexpr uint64_t STEP_GAP_MIN = 4;
constexpr uint64_t IDLE_CYCLES = 16;
constexpr uint64_t BARRIER_LATENCY = 64;
constexpr uint64_t EXCHANGE_SETUP = 64;
constexpr uint64_t EXCHANGE_BYTES_PER_CYCLE = 4;
// Bounds a kernel's work, so that no shape's product overflows and its
// cycles fit a step's code word.
constexpr uint64_t MAX_WORK = uint64_t{1} << 30;

// The counter starts close to 2^32 on every tile, so that long runs wrap.
constexpr uint32_t START_COUNTER = 0xFFFF8000u;

// The host result holds other outputs before the profile region.
constexpr uint64_t OUTPUT_OFFSET = 4096;
constexpr uint64_t CLOCK_HZ = 1'330'000'000;

constexpr uint64_t NO_EXCHANGE = UINT64_MAX;
constexpr uint32_t NONE = UINT32_MAX;

uint64_t kernel_cycles(const kelm_compiler::LoweredComputeCommand& command) {
  const std::vector<uint64_t>& shape = command.specialization.shape;
  uint64_t work = 1;
  for (const uint64_t size : shape) {
    if (__builtin_mul_overflow(work, size, &work)) work = MAX_WORK;
    work = std::min(work, MAX_WORK);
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
             AddTile add_tile, std::vector<uint8_t>& host_result, uint64_t output_offset,
             uint32_t slow_tile_period)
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
      run.seed = mix(mix(run.physical) ^ 0xC0);
      run.boundary_samples = program.tile % 5 == 4;
      run.slow = slow_tile(program.tile, slow_tile_period);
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
    plan();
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
    uint64_t seed = 0;  // of the tile's jitter, from its physical number
    bool boundary_samples = false;
    bool slow = false;
    bool open = false;          // profile step `sample` has begun
    bool last_written = false;  // boundary form: the counter after the last step
    size_t cursor = 0;          // the next lowered step
    uint64_t clock = 0;         // cycles since the run began
    uint64_t sample = 0;        // the profile step under way or next
  };

  // The tiles that meet at one (phase, epoch).
  struct Barrier {
    uint64_t phase = 0;
    uint64_t epoch = 0;
    uint32_t members = 0;
    uint64_t cycles = 0;  // of its exchange
    uint64_t latest = 0;  // the latest arrival so far
    std::vector<uint32_t> waiting;
  };

  // Each tile's program must mark exactly its profile steps' ends.
  static void check_boundaries(const kelm_compiler::LoweredTileProgram& program,
                               const TileRun& run) {
    if (run.boundaries.size() != program.steps.size()) {
      stop("the profile's boundaries must match the workload's programs");
    }
    uint64_t ends = 0;
    for (const ProfileBoundary boundary : run.boundaries) {
      ends += uint64_t{boundary.after_sync} + uint64_t{boundary.after_step};
    }
    if (ends != run.sample_count) stop("the profile's boundaries must match its steps");
  }

  // The barriers of every (phase, epoch) of exchange, their members and the
  // cycles of their exchange: from the largest bytes any tile sends or
  // receives in the phase. The schedule does not split a phase's transfers
  // by epoch, so each epoch of a phase takes the phase's largest.
  void plan() {
    const kelm_compiler::Schedule& schedule = workload_.graph.schedule;
    const size_t tile_count = schedule.tile_count;
    std::vector<uint64_t> sent(tile_count, 0);
    std::vector<uint64_t> received(tile_count, 0);
    std::vector<uint16_t> touched;
    largest_bytes_.assign(schedule.phases.size(), NO_EXCHANGE);
    for (size_t p = 0; p < schedule.phases.size(); ++p) {
      const auto* exchange =
          std::get_if<kelm_compiler::Phase::Exchange>(&schedule.phases[p].variant);
      if (exchange == nullptr) continue;
      for (const kelm_compiler::Transfer& transfer : exchange->transfers) {
        if (transfer.source_tile >= tile_count || transfer.destination_tile >= tile_count) {
          stop("a transfer names a tile outside the schedule");
        }
        sent[transfer.source_tile] += transfer.bytes;
        received[transfer.destination_tile] += transfer.bytes;
        touched.push_back(transfer.source_tile);
        touched.push_back(transfer.destination_tile);
      }
      uint64_t largest = 0;
      for (const uint16_t tile : touched) {
        largest = std::max({largest, sent[tile], received[tile]});
        sent[tile] = received[tile] = 0;
      }
      touched.clear();
      largest_bytes_[p] = largest;
    }

    // Every lowered step as a code word, and the barriers' members. The
    // steps are read a stretch of exchange steps and the compute or idle
    // steps after it at a time, tile after tile, so phase by phase: the order
    // in which the compiler wrote the commands and rows, and so about the
    // order they lie in memory. Most of the time goes to reading each
    // command's box and shape. (At 12 layers, CPU time of make_profile_run on
    // a compact profile, best of 20 calls: 11 ms this way; 19 ms when the
    // simulation read the steps itself as it ran, in the same order, where
    // the work between two steps leaves fewer reads in flight; 15 ms phase by
    // phase with the phase of every step read.)
    const std::span<const kelm_compiler::LoweredTileProgram> programs = workload_.programs;
    step_begin_.assign(1, 0);
    for (const kelm_compiler::LoweredTileProgram& program : programs) {
      step_begin_.push_back(step_begin_.back() + program.steps.size());
    }
    codes_.assign(step_begin_.back(), 0);
    barriers_of_phase_.assign(schedule.phases.size(), {});
    std::vector<size_t> cursor(programs.size(), 0);
    const auto is_exchange = [](const LoweredTileStep& step) {
      return std::holds_alternative<LoweredTileStep::Exchange>(step.variant);
    };
    uint32_t last = NONE;  // the barrier of the last exchange step read
    for (bool more = true; more;) {
      more = false;
      for (size_t t = 0; t < programs.size(); ++t) {
        prefetch_ahead(programs, cursor, t);
        const std::vector<LoweredTileStep>& steps = programs[t].steps;
        uint32_t* codes = codes_.data() + step_begin_[t];
        size_t& i = cursor[t];
        for (; i < steps.size() && is_exchange(steps[i]); ++i) {
          const auto& exchange = std::get<LoweredTileStep::Exchange>(steps[i].variant);
          // Tile after tile meets the same barrier.
          if (last == NONE || barriers_[last].phase != exchange.phase ||
              barriers_[last].epoch != exchange.epoch) {
            last = barrier_of(exchange);
          }
          ++barriers_[last].members;
          codes[i] = code(EXCHANGE, last);
        }
        for (; i < steps.size() && !is_exchange(steps[i]); ++i) {
          const auto* compute = std::get_if<LoweredTileStep::Compute>(&steps[i].variant);
          if (compute == nullptr) {
            codes[i] = code(IDLE, 0);
            continue;
          }
          if (compute->command == nullptr) stop("lowered compute step without a command");
          codes[i] = code(COMPUTE, kernel_cycles(*compute->command));
        }
        more = more || i < steps.size();
      }
    }
  }

  // Reading a tile's next stretch follows pointers the processor cannot
  // foresee: its steps, then a command's box, then the command's shape.
  // Asked for some tiles ahead, one level of pointers at a time, the misses
  // overlap. (At 48 layers, CPU time of this planning pass, best of 5 calls,
  // four processes of each taken in turn on the loaded 2-core machine:
  // 43-53 ms without prefetching, 29-32 ms with PREFETCH_TILES 2; 27-38 ms
  // with 4 in an earlier series.)
  static constexpr size_t PREFETCH_TILES = 2;

  static void prefetch_ahead(std::span<const kelm_compiler::LoweredTileProgram> programs,
                             std::span<const size_t> cursor, size_t t) {
    // The first command among the next few steps of tile u.
    const auto next_command = [&](size_t u) -> const kelm_compiler::LoweredComputeCommand* {
      if (u >= programs.size()) return nullptr;
      const std::vector<LoweredTileStep>& steps = programs[u].steps;
      for (size_t k = cursor[u]; k < steps.size() && k < cursor[u] + 3; ++k) {
        if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&steps[k].variant)) {
          return compute->command.get();
        }
      }
      return nullptr;
    };
    if (const size_t u = t + 3 * PREFETCH_TILES;
        u < programs.size() && cursor[u] < programs[u].steps.size()) {
      const LoweredTileStep* next = &programs[u].steps[cursor[u]];
      __builtin_prefetch(next);
      __builtin_prefetch(next + 1);
    }
    if (const auto* command = next_command(t + 2 * PREFETCH_TILES)) {
      __builtin_prefetch(&command->specialization.shape);
    }
    if (const auto* command = next_command(t + PREFETCH_TILES)) {
      __builtin_prefetch(command->specialization.shape.data());
    }
  }

  // The barrier of an exchange step's (phase, epoch), made at the first
  // step of its (phase, epoch).
  uint32_t barrier_of(const LoweredTileStep::Exchange& exchange) {
    if (exchange.phase >= largest_bytes_.size() || largest_bytes_[exchange.phase] == NO_EXCHANGE) {
      stop("an exchange step names no exchange phase of the schedule");
    }
    std::vector<uint32_t>& of_phase = barriers_of_phase_[exchange.phase];
    // A phase has few epochs.
    for (const uint32_t index : of_phase) {
      if (barriers_[index].epoch == exchange.epoch) return index;
    }
    if (barriers_.size() >= VALUE_MASK) stop("the workload has too many barriers");
    const auto index = static_cast<uint32_t>(barriers_.size());
    of_phase.push_back(index);
    Barrier& barrier = barriers_.emplace_back();
    barrier.phase = exchange.phase;
    barrier.epoch = exchange.epoch;
    barrier.cycles =
        EXCHANGE_SETUP +
        (largest_bytes_[exchange.phase] + EXCHANGE_BYTES_PER_CYCLE - 1) / EXCHANGE_BYTES_PER_CYCLE;
    return index;
  }

  // What the simulation reads of one lowered step, in one word: its kind in
  // the top two bits, below them a compute step's kernel cycles (before
  // jitter) or an exchange step's barrier.
  static constexpr uint32_t KIND_SHIFT = 30;
  static constexpr uint32_t VALUE_MASK = (uint32_t{1} << KIND_SHIFT) - 1;
  enum Kind : uint32_t { COMPUTE = 0, IDLE = 1, EXCHANGE = 2 };

  static uint32_t code(Kind kind, uint64_t value) {
    return kind << KIND_SHIFT | static_cast<uint32_t>(std::min<uint64_t>(value, VALUE_MASK));
  }

  // Runs tile `index` until it waits at a barrier (false) or its program
  // ends (true).
  bool advance(uint32_t index) {
    // A copy the compiler may keep in registers: the counters written below
    // are bytes, which could alias the tile's fields in memory.
    TileRun run = tiles_[index];
    const uint64_t begin = step_begin_[index];
    const uint64_t count = step_begin_[index + 1] - begin;
    const uint32_t* codes = codes_.data() + begin;
    while (run.cursor < count) {
      const uint32_t step = codes[run.cursor];
      const uint32_t value = step & VALUE_MASK;
      begin_part(run);
      if (step >> KIND_SHIFT == EXCHANGE) {
        // The synchronisation part: the tile has arrived.
        tiles_[index] = run;
        Barrier& barrier = barriers_[value];
        barrier.latest = std::max(barrier.latest, run.clock);
        barrier.waiting.push_back(index);
        if (barrier.waiting.size() == barrier.members) release(barrier);
        return false;
      }
      // One hash per step gives its jitter (high half) and its gap (low bits).
      const uint64_t hash = mix(run.seed ^ run.cursor);
      if (step >> KIND_SHIFT == COMPUTE) {
        run.clock += value + (((hash >> 32) * (value / 16 + 1)) >> 32);
        if (run.slow) run.clock += value / 4;
      } else {
        run.clock += IDLE_CYCLES + (hash >> 60);
      }
      const ProfileBoundary boundary = run.boundaries[run.cursor];
      if (boundary.after_sync) {
        stop("only an exchange step has a synchronisation part to end a profile step");
      }
      if (boundary.after_step) end_part(run);
      run.clock += STEP_GAP_MIN + (hash & 15);
      ++run.cursor;
    }
    if (run.boundary_samples && !run.last_written) {
      put(run.file_offset + 4 * run.sample_count, run.clock);
    }
    tiles_[index] = run;
    return true;
  }

  // Every member has arrived: all leave the barrier together, then run the
  // exchange in lockstep.
  void release(Barrier& barrier) {
    const uint64_t leave = barrier.latest + BARRIER_LATENCY;
    const uint64_t done = leave + barrier.cycles;
    // The tiles go on in the order they arrived.
    for (auto it = barrier.waiting.rbegin(); it != barrier.waiting.rend(); ++it) {
      const uint32_t index = *it;
      TileRun& run = tiles_[index];
      const ProfileBoundary boundary = run.boundaries[run.cursor];
      run.clock = leave;
      if (boundary.after_sync) end_part(run);
      begin_part(run);
      run.clock = done;
      if (boundary.after_step) end_part(run);
      ++run.cursor;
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
  std::vector<uint64_t> largest_bytes_;  // per phase; NO_EXCHANGE for a compute phase
  std::vector<uint32_t> codes_;          // every lowered step of every program, as code() makes
  std::vector<uint64_t> step_begin_;     // program i's codes start here
  std::vector<std::vector<uint32_t>> barriers_of_phase_;  // per phase, into barriers_
  std::vector<uint32_t> ready_;                           // tiles free to run on
};

}  // namespace

bool slow_tile(uint16_t tile, uint32_t period) { return period != 0 && tile % period == 0; }

DeviceProfileRun make_profile_run(const DeviceWorkload& workload,
                                  std::span<const kelm_runtime::ProfileSteps> steps,
                                  uint32_t slow_tile_period) {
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
      run.host_result, OUTPUT_OFFSET, slow_tile_period)
      .run();
  return run;
}

DeviceCompactProfileRun make_profile_run(const DeviceWorkload& workload,
                                         const kelm_runtime::DeviceProfile& profile,
                                         uint32_t slow_tile_period) {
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
      run.host_result, OUTPUT_OFFSET, slow_tile_period)
      .run();
  return run;
}

}  // namespace kelm_workload
