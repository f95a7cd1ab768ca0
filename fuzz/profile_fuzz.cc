// Profile steps of lowered programs, and decoding their samples.
//
// Programs are drawn to match their schedule (a mismatch is a programming
// error, not an input). At every granularity the profile steps and their
// boundaries must agree: as many set flags as steps, each step's local index
// its position, and the number and kinds of steps those the lowered steps
// call for. The steps then go into a layout with random offsets and sample
// forms, and decoding a random host result must match a model decoder,
// including which failure comes first.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kelm/exchange/topology.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/device_profile_report.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "kelm/runtime/profiling/profile_steps.h"

namespace {

using kelm_compiler::LoweredTileStep;
using kelm_package::ProfileStepKind;

// Every tile index in this file is drawn from 0 to kTiles - 1, and the schedule claims the same
// count, so a program's tile is always one the schedule covers.
constexpr uint16_t kTiles = 4;

// Draws 1 to 8 phases, each either an exchange with 0 to 3 transfers or a compute with 0 to 3
// commands. Tensor and op ids come from 0 to 3 only, so repeats are frequent, and a transfer may
// have the same source and destination tile.
kelm_compiler::Schedule draw_schedule(FuzzedDataProvider& data) {
  kelm_compiler::Schedule schedule;
  schedule.tile_count = kTiles;
  const size_t phases = data.ConsumeIntegralInRange<size_t>(1, 8);
  for (size_t p = 0; p < phases; ++p) {
    if (data.ConsumeBool()) {
      kelm_compiler::Phase::Exchange exchange;
      // Zero transfers is allowed, so an exchange phase can carry nothing.
      exchange.transfers.resize(data.ConsumeIntegralInRange<size_t>(0, 3));
      for (auto& transfer : exchange.transfers) {
        transfer = {.source_tile = data.ConsumeIntegralInRange<uint16_t>(0, kTiles - 1),
                    .destination_tile = data.ConsumeIntegralInRange<uint16_t>(0, kTiles - 1),
                    .tensor = {data.ConsumeIntegralInRange<uint64_t>(0, 3)},
                    .bytes = data.ConsumeIntegral<uint32_t>()};
      }
      schedule.phases.push_back({exchange});
    } else {
      kelm_compiler::Phase::Compute compute;
      compute.op = {data.ConsumeIntegralInRange<uint64_t>(0, 3)};
      compute.commands.resize(data.ConsumeIntegralInRange<size_t>(0, 3));
      for (auto& command : compute.commands) {
        command.tile = data.ConsumeIntegralInRange<uint16_t>(0, kTiles - 1);
        command.output = {data.ConsumeIntegralInRange<uint64_t>(0, 3)};
        command.specialization.operation = data.ConsumeBool() ? "add_f16" : "gemm_f16";
        // The role is either empty or a fixed text, and the shape has 0 to 2 dimensions of 64, so
        // step texts vary without growing.
        command.specialization.role = data.ConsumeBool() ? "" : "elementwise";
        command.specialization.shape.resize(data.ConsumeIntegralInRange<size_t>(0, 2), 64);
        if (data.ConsumeBool()) command.metadata["label"] = "layer";
        if (data.ConsumeBool())
          command.metadata["layer"] = std::to_string(data.ConsumeIntegralInRange(0, 2));
      }
      schedule.phases.push_back({compute});
    }
  }
  return schedule;
}

// Walks the schedule's phases in order and emits steps of the matching kind, so a program never
// disagrees with its schedule. About one phase in five is skipped. A compute phase gives an idle
// step or 1 to 2 compute steps; an exchange phase gives 1 to 2 exchange steps with epochs 0 and 1.
kelm_compiler::LoweredTileProgram draw_program(FuzzedDataProvider& data,
                                               const kelm_compiler::Schedule& schedule,
                                               uint16_t tile) {
  kelm_compiler::LoweredTileProgram program{.tile = tile, .steps = {}};
  for (uint64_t p = 0; p < schedule.phases.size(); ++p) {
    // Drawing 0 out of 0 to 4 skips the phase, a one-in-five chance per phase.
    if (data.ConsumeIntegralInRange<int>(0, 4) == 0) continue;  // a phase the tile skips
    if (const auto* compute =
            std::get_if<kelm_compiler::Phase::Compute>(&schedule.phases[p].variant)) {
      const size_t calls = data.ConsumeIntegralInRange<size_t>(0, 2);
      // With no calls, the tile still leaves one idle step for the phase, so a phase the tile
      // takes part in never yields zero steps.
      if (calls == 0)
        program.steps.push_back({LoweredTileStep::IdleCompute{.op = compute->op, .phase = p}});
      for (size_t c = 0; c < calls; ++c) {
        kelm_compiler::LoweredComputeCommand command;
        command.op = compute->op;
        command.phase = p;
        command.specialization.operation = data.ConsumeBool() ? "add_f16" : "gemm_f16";
        // Only the second input address and tensor are drawn; the first pair stays fixed.
        command.input_addresses = {0x50000, data.ConsumeIntegral<uint32_t>()};
        command.inputs = {{1}, {data.ConsumeIntegral<uint64_t>()}};
        command.arguments.resize(data.ConsumeIntegralInRange<size_t>(0, 2), 7);
        if (data.ConsumeBool()) command.metadata["label"] = "call";
        program.steps.push_back(kelm_compiler::make_compute_step(command));
      }
    } else {
      const size_t epochs = data.ConsumeIntegralInRange<size_t>(1, 2);
      for (size_t e = 0; e < epochs; ++e) {
        std::vector<uint32_t> row;
        // One time in four the row stays empty; otherwise it holds one entry built from a drawn
        // bool.
        if (data.ConsumeIntegralInRange<int>(0, 3) != 0)
          row.push_back(kelm_exchange::sans(data.ConsumeBool()));
        program.steps.push_back({LoweredTileStep::Exchange{
            .phase = p, .epoch = e, .row = kelm_compiler::make_exchange_row(row)}});
      }
    }
  }
  return program;
}

// Checks one profile_steps result against the lowered program it came from. It first applies the
// rules that hold at every granularity, then rebuilds the expected kinds and phases step by step,
// and finally compares them in order.
void check_steps(const kelm_compiler::LoweredTileProgram& program,
                 const kelm_runtime::ProfileSteps& result,
                 kelm_runtime::ProfileGranularity granularity) {
  FUZZ_CHECK(result.boundaries.size() == program.steps.size(), "one boundary per lowered step");
  size_t flags = 0;
  // The bools add as 0 or 1. An exchange step with both flags set therefore counts 2, matching its
  // synchronization and exchange steps.
  for (const auto& boundary : result.boundaries) flags += boundary.after_sync + boundary.after_step;
  FUZZ_CHECK(flags == result.steps.size(), "set flags differ from the step count");
  for (size_t i = 0; i < result.steps.size(); ++i) {
    FUZZ_CHECK(result.steps[i].local_index == i, "local index is not the position");
  }
  // Since the flags must total the step count, an empty step list here also means every boundary
  // flag is clear.
  if (granularity == kelm_runtime::ProfileGranularity::Graph) {
    FUZZ_CHECK(result.steps.empty(), "graph granularity has steps");
    return;
  }
  // The kinds and phases the lowered steps call for, in order.
  std::vector<std::pair<ProfileStepKind, uint64_t>> expected;
  for (size_t i = 0; i < program.steps.size(); ++i) {
    const uint64_t phase = kelm_compiler::phase_of(program.steps[i]);
    // At Step and Phase granularity alike, an exchange step expands to a synchronization step
    // followed by an exchange step of the same phase, with both boundary flags set.
    if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&program.steps[i].variant)) {
      expected.push_back({ProfileStepKind::Synchronization, phase});
      expected.push_back({ProfileStepKind::Exchange, phase});
      FUZZ_CHECK(result.boundaries[i].after_sync && result.boundaries[i].after_step);
      (void)exchange;
      continue;
    }
    const bool compute = std::holds_alternative<LoweredTileStep::Compute>(program.steps[i].variant);
    // At Step granularity, each compute or idle step is profiled alone, and only after_step marks
    // its end.
    if (granularity == kelm_runtime::ProfileGranularity::Step) {
      expected.push_back({compute ? ProfileStepKind::Compute : ProfileStepKind::Idle, phase});
      FUZZ_CHECK(result.boundaries[i].after_step && !result.boundaries[i].after_sync);
    } else {
      // At Phase granularity, consecutive non-exchange steps of one phase form one run, closed
      // only after its last step. Example: phases [0, 0, 1] give after_step false, true, true and
      // two expected steps. A rotated program can split a phase into two runs.
      const bool last_of_run =
          i + 1 == program.steps.size() || kelm_compiler::phase_of(program.steps[i + 1]) != phase;
      FUZZ_CHECK(result.boundaries[i].after_step == last_of_run && !result.boundaries[i].after_sync,
                 "compute run boundary");
      // The kind recorded here is only a placeholder. The check below also accepts Idle for these
      // entries.
      if (last_of_run) expected.push_back({ProfileStepKind::Compute, phase});  // or Idle, see below
    }
  }
  FUZZ_CHECK(expected.size() == result.steps.size(), "step count differs from the lowered steps");
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& step = result.steps[i];
    // The expected phase is narrowed to 32 bits before the comparison, since the profile step's
    // phase field is uint32_t.
    FUZZ_CHECK(step.phase == static_cast<uint32_t>(expected[i].second), "phase differs");
    const bool either = granularity == kelm_runtime::ProfileGranularity::Phase &&
                        expected[i].first == ProfileStepKind::Compute;
    FUZZ_CHECK(step.kind == expected[i].first || (either && step.kind == ProfileStepKind::Idle),
               fmt::format("kind of step {}", i));
    // Only compute steps may name a kernel; idle, exchange and synchronization steps must leave it
    // empty.
    if (step.kind == ProfileStepKind::Idle || step.kind == ProfileStepKind::Exchange ||
        step.kind == ProfileStepKind::Synchronization) {
      FUZZ_CHECK(step.kernel.empty(), "kernel on a step without one");
    }
  }
}

// Reads 32 bits little-endian, so the caller must keep at + 3 inside bytes. Example: bytes 01 02
// 00 00 give 0x201, which is 513.
uint32_t read_le(const std::vector<uint8_t>& bytes, uint64_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

// A separate model of ProfileLayout::decode. The failures are checked in a fixed order: the output
// offset first, then for each tile in layout order the size overflow and then the range. The first
// failing tile ends decoding, so the real decoder must report the same first error.
kelm_runtime::Result<kelm_package::ProfileReport> model_decode(
    const kelm_runtime::ProfileLayout& layout, const std::vector<uint8_t>& output,
    uint64_t clock_hz) {
  if (layout.output_offset > output.size())
    return kelm_runtime::fail("profile output offset exceeds host result");
  const unsigned __int128 region = output.size() - layout.output_offset;
  kelm_package::ProfileReport report{.clock_hz = clock_hz, .tiles = {}};
  for (const auto& tile : layout.tiles) {
    const unsigned __int128 n = tile.steps.size();
    // With boundary samples, n steps share n + 1 counters of 4 bytes, and step i reads counters i
    // and i + 1. Otherwise each step has its own 8-byte start and end. Example: n = 3 needs 16
    // bytes with boundary samples and 24 without.
    const unsigned __int128 size = tile.boundary_samples ? 4 * (n + 1) : 8 * n;
    if (size > UINT64_MAX) return kelm_runtime::fail("profile sample size overflow");
    // The sum is done in 128 bits because file_offset may be any 64-bit value. An offset of 2^64 -
    // 1 plus 8 bytes would otherwise wrap around to 7 and pass the check.
    if (tile.file_offset + size > region)
      return kelm_runtime::fail("profile tile range exceeds host result");
    kelm_package::TileProfile profile{.physical_tile = tile.physical_tile, .samples = {}};
    // This cannot wrap, because the range check above keeps block + size within output.size().
    const uint64_t block = layout.output_offset + tile.file_offset;
    for (size_t i = 0; i < tile.steps.size(); ++i) {
      const uint64_t start = block + (tile.boundary_samples ? 4 * i : 8 * i);
      profile.samples.push_back(
          {tile.steps[i], read_le(output, start), read_le(output, start + 4)});
    }
    report.tiles.push_back(std::move(profile));
  }
  return report;
}

}  // namespace

// Draws one schedule and 0 to 3 programs for tiles that may repeat. Each program is checked at its
// own drawn granularity and then placed in a layout. The layout's decode, the device-wide forms
// and the block-size helper are then compared with models.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  const kelm_compiler::Schedule schedule = draw_schedule(data);
  kelm_runtime::ProfileLayout layout;
  std::vector<kelm_compiler::LoweredTileProgram> programs;
  const size_t tiles = data.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t t = 0; t < tiles; ++t) {
    const auto tile = data.ConsumeIntegralInRange<uint16_t>(0, kTiles - 1);
    kelm_compiler::LoweredTileProgram program = draw_program(data, schedule, tile);
    // One time in four, a non-empty program is rotated. by = 0 leaves it unchanged, and by = 1
    // turns steps of phases [0, 1, 2] into [1, 2, 0].
    if (!program.steps.empty() && data.ConsumeIntegralInRange<int>(0, 3) == 0) {
      // Phases out of schedule order: later phases first.
      const size_t by = data.ConsumeIntegralInRange<size_t>(0, program.steps.size() - 1);
      std::ranges::rotate(program.steps, program.steps.begin() + static_cast<ptrdiff_t>(by));
    }
    programs.push_back(program);
    // The integer 0 to 2 is cast straight to the enum, so the three drawn values are whichever
    // enumerators hold 0, 1 and 2.
    const auto granularity =
        static_cast<kelm_runtime::ProfileGranularity>(data.ConsumeIntegralInRange<int>(0, 2));
    const kelm_runtime::ProfileSteps result =
        kelm_runtime::profile_steps(schedule, program, granularity);
    check_steps(program, result, granularity);
    // The offset is usually small. One time in sixteen, the line below replaces it with any 64-bit
    // value to reach the range failure.
    kelm_runtime::ProfileTileLayout entry{
        .steps = result.steps,
        .file_offset = data.ConsumeIntegralInRange<uint64_t>(0, 64),
        .physical_tile = kelm_exchange::w240_logical_to_physical(tile),
        .boundary_samples = data.ConsumeBool()};
    if (data.ConsumeIntegralInRange<int>(0, 15) == 0)
      entry.file_offset = data.ConsumeIntegral<uint64_t>();
    layout.tiles.push_back(std::move(entry));
  }
  // The device-wide form equals the per-tile form, program by program.
  const auto device_granularity =
      static_cast<kelm_runtime::ProfileGranularity>(data.ConsumeIntegralInRange<int>(0, 2));
  const std::vector<kelm_runtime::ProfileSteps> device =
      kelm_runtime::device_profile_steps(schedule, programs, device_granularity);
  // So does the compact form, every text included, read as records and
  // through its views.
  const kelm_runtime::DeviceProfile compact =
      kelm_runtime::device_profile(schedule, programs, device_granularity);
  FUZZ_CHECK(device.size() == programs.size(), "device_profile_steps result count");
  FUZZ_CHECK(compact.tile_count() == programs.size(), "device_profile tile count");
  for (size_t i = 0; i < programs.size(); ++i) {
    const kelm_runtime::ProfileSteps single =
        kelm_runtime::profile_steps(schedule, programs[i], device_granularity);
    FUZZ_CHECK(device[i] == single, "device_profile_steps differs from profile_steps");
    FUZZ_CHECK(compact.to_profile_steps(i) == single, "device_profile differs from profile_steps");
    size_t k = 0;
    // k and e walk the record form in step with the compact views, so both list steps and metadata
    // entries in the same order.
    for (const kelm_runtime::ProfileStepView view : compact.steps(i)) {
      const kelm_package::ProfileStep& step = single.steps[k++];
      FUZZ_CHECK(view.operation() == step.operation && view.kernel() == step.kernel,
                 "compact step texts");
      size_t e = 0;
      for (const kelm_runtime::ProfileEntryView entry : view.metadata()) {
        FUZZ_CHECK(
            entry.name == step.metadata[e].name && entry.value.view() == step.metadata[e].value,
            "compact metadata texts");
        ++e;
      }
    }
  }

  // The output offset is usually 0 to 16. One time in sixteen it is any 64-bit value, which mostly
  // hits the first failure.
  layout.output_offset = data.ConsumeIntegralInRange<int>(0, 15) == 0
                             ? data.ConsumeIntegral<uint64_t>()
                             : data.ConsumeIntegralInRange<uint64_t>(0, 16);
  const uint64_t clock_hz = data.ConsumeIntegral<uint64_t>();
  // Up to 400 bytes, fewer once the input runs out, so counters are arbitrary and tiles often fall
  // beyond the end.
  std::vector<uint8_t> output =
      data.ConsumeBytes<uint8_t>(data.ConsumeIntegralInRange<size_t>(0, 400));

  const auto report = layout.decode(output, clock_hz);
  const auto expected = model_decode(layout, output, clock_hz);
  // The two results compare equal only when both hold equal reports or both hold equal errors. The
  // message shown is the error from whichever side has one.
  FUZZ_CHECK(report == expected, report ? (expected ? "reports differ" : expected.error().message)
                                        : report.error().message);

  // The compact decode of the same steps: the same report, or the same error.
  std::vector<std::vector<kelm_package::ProfileStep>> layout_steps;
  // Each compact tile refers to its steps by index. layout_steps is filled in the same order, so
  // the index is always the tile's position.
  kelm_runtime::DeviceProfileLayout compact_layout{.tiles = {},
                                                   .output_offset = layout.output_offset};
  for (const kelm_runtime::ProfileTileLayout& tile : layout.tiles) {
    compact_layout.tiles.push_back({.tile = layout_steps.size(),
                                    .file_offset = tile.file_offset,
                                    .physical_tile = tile.physical_tile,
                                    .boundary_samples = tile.boundary_samples});
    layout_steps.push_back(tile.steps);
  }
  const kelm_runtime::DeviceProfile layout_profile =
      kelm_runtime::device_profile_of_steps(layout_steps);
  const auto compact_report = compact_layout.decode(layout_profile, output, clock_hz);
  // The compact decode must follow the record decode, including the exact error when the record
  // decode fails.
  if (report) {
    FUZZ_CHECK(compact_report && compact_report->to_profile_report() == *report,
               "compact decode differs");
  } else {
    FUZZ_CHECK(!compact_report && compact_report.error() == report.error(),
               "compact decode error differs");
  }

  // The block sizes, at the edge of 64 bits too.
  const uint64_t count = data.ConsumeBool()
                             ? data.ConsumeIntegral<uint64_t>()
                             : UINT64_MAX / 8 - data.ConsumeIntegralInRange<uint64_t>(0, 4);
  const bool boundary = data.ConsumeBool();
  const auto block = kelm_runtime::profile_sample_block_size(count, boundary);
  // The reference is worked out in 128 bits, so it cannot wrap where the function under test must
  // report an overflow.
  const unsigned __int128 wide = boundary ? 4 * (static_cast<unsigned __int128>(count) + 1)
                                          : 8 * static_cast<unsigned __int128>(count);
  if (wide > UINT64_MAX) {
    FUZZ_CHECK(!block && block.error().message == "profile sample size overflow");
  } else {
    FUZZ_CHECK(block && *block == wide, "block size");
  }
  return 0;
}
