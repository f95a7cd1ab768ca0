// device_profile_steps against profile_steps, and both against a plain walk
// over the single-step builders of profile_step.h, which read the schedule
// afresh for every step and so share none of the grouping under test.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kelm/exchange/topology.h"
#include "kelm/runtime/profiling/profile_step.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "kelm/runtime/profiling/profile_steps_reference.h"
#include "kelm/runtime/profiling/profiling_test_builder.h"

namespace kelm_runtime {
namespace {

using kelm_compiler::KernelCommand;
using kelm_compiler::LoweredTileProgram;
using kelm_compiler::LoweredTileStep;
using kelm_compiler::Phase;
using kelm_compiler::Schedule;
using kelm_exchange::sans;
using profiling_test::kernel;
using profiling_test::lowered;
using profiling_test::reference_profile_steps;
using profiling_test::Metadata;
using profiling_test::ProgramBuilder;
using profiling_test::ScheduleBuilder;
using profiling_test::transfer;

constexpr ProfileGranularity ALL_GRANULARITIES[] = {
    ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step};

// Checks all three forms agree on `programs`, program by program.
void expect_forms_agree(const Schedule& schedule, const std::vector<LoweredTileProgram>& programs) {
  for (const ProfileGranularity granularity : ALL_GRANULARITIES) {
    SCOPED_TRACE(granularity);
    const std::vector<ProfileSteps> device = device_profile_steps(schedule, programs, granularity);
    ASSERT_EQ(device.size(), programs.size());
    for (size_t i = 0; i < programs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "program " << i << ", tile " << programs[i].tile);
      const ProfileSteps single = profile_steps(schedule, programs[i], granularity);
      EXPECT_EQ(single, reference_profile_steps(schedule, programs[i], granularity));
      EXPECT_EQ(device[i], single);
    }
  }
}

// A schedule of `phase_count` phases over `tile_count` tiles, drawn from a
// fixed seed: exchange phases with transfers (self-transfers included) and
// compute phases whose commands share some metadata and differ in other; some
// compute phases have no commands and some tiles none in a phase.
Schedule random_schedule(std::mt19937& random, uint16_t tile_count, size_t phase_count) {
  const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const char* const kernels[] = {"add_u32", "gemm_f16_accumulate", "gelu_c16_to_a8"};
  const char* const roles[] = {"", "elementwise", "inner-block-1"};
  ScheduleBuilder builder;
  builder.tile_count(tile_count);
  for (size_t p = 0; p < phase_count; ++p) {
    if (below(2) == 0) {
      std::vector<kelm_compiler::Transfer> transfers;
      for (uint32_t n = below(8); n > 0; --n) {
        transfers.push_back(transfer(static_cast<uint16_t>(below(tile_count)),
                                     static_cast<uint16_t>(below(tile_count)), below(50),
                                     below(4096)));
      }
      builder.exchange(std::move(transfers));
      continue;
    }
    std::vector<KernelCommand> commands;
    const uint32_t command_count = below(4) == 0 ? 0 : below(3 * tile_count);
    const std::string layer = std::to_string(p / 4);
    for (uint32_t n = 0; n < command_count; ++n) {
      Metadata metadata;
      if (below(3) != 0) metadata["layer"] = below(8) == 0 ? "other" : layer;
      if (below(2) == 0) metadata["label"] = "command " + std::to_string(n);
      if (below(2) == 0) metadata["layer_part"] = "a";
      if (below(3) == 0) metadata["block"] = std::to_string(below(2));
      if (below(4) == 0) metadata["kernel"] = "meta";  // becomes a second next_kernel
      commands.push_back(kernel(static_cast<uint16_t>(below(tile_count)), kernels[below(3)],
                                roles[below(3)], {64, below(3) + 1}, std::move(metadata),
                                below(50)));
    }
    builder.compute(p, std::move(commands));
  }
  return builder.build();
}

// The lowered program `tile` would run: each exchange phase in one or two
// epochs (rows of selector 0, selector 1 or empty), each compute phase as the
// tile's commands or one idle step.
LoweredTileProgram program_for(std::mt19937& random, const Schedule& schedule, uint16_t tile) {
  ProgramBuilder builder(tile);
  for (uint64_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase& phase = schedule.phases[p];
    if (std::holds_alternative<Phase::Exchange>(phase.variant)) {
      for (uint64_t epoch = 0, epochs = 1 + random() % 2; epoch < epochs; ++epoch) {
        const uint32_t pick = static_cast<uint32_t>(random() % 3);
        builder.exchange(p, epoch, pick == 2 ? std::vector<uint32_t>{}
                                             : std::vector<uint32_t>{sans(static_cast<uint8_t>(pick))});
      }
      continue;
    }
    const auto& compute = std::get<Phase::Compute>(phase.variant);
    bool any = false;
    for (const KernelCommand& command : compute.commands) {
      if (command.tile != tile) continue;
      any = true;
      kelm_compiler::LoweredComputeCommand step =
          lowered(p, command.specialization.operation, command.specialization.role,
                  command.metadata);
      step.op = compute.op;
      step.output = command.output;
      step.output_address = 0x80000;
      builder.compute(std::move(step));
    }
    if (!any) builder.idle(compute.op.index, p);
  }
  return builder.build();
}

TEST(DeviceProfileStepsTest, MatchesPerTileStepsOnGeneratedSchedules) {
  std::mt19937 random(20261212);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const uint16_t tile_count = static_cast<uint16_t>(1 + random() % 6);
    const Schedule schedule = random_schedule(random, tile_count, 1 + random() % 24);
    std::vector<LoweredTileProgram> programs;
    for (uint16_t tile = 0; tile < tile_count; ++tile) {
      programs.push_back(program_for(random, schedule, tile));
    }
    // The same tile twice, and a tile no transfer or command names.
    programs.push_back(programs.front());
    programs.push_back(program_for(random, schedule, static_cast<uint16_t>(tile_count + 40)));
    expect_forms_agree(schedule, programs);
  }
}

TEST(DeviceProfileStepsTest, MatchesPerTileStepsOnOddPrograms) {
  const Schedule schedule =
      ScheduleBuilder()
          .exchange({transfer(0, 0, 1, 16), transfer(0, 1, 2, 32), transfer(1, 0, 3, 64)})
          .compute(1, {kernel(1, "add_u32", "elementwise", {64}, {{"layer", "1"}, {"label", "x"}}),
                       kernel(1, "add_u32", "elementwise", {64}, {{"layer", "1"}})})
          .compute(2)
          .exchange()
          .build();
  const std::vector<LoweredTileProgram> programs = {
      // Steps that name phases of the other kind or none at all: described
      // as the builders describe them, without stopping, at Step granularity.
      ProgramBuilder(0).idle(7, 0).exchange(1, 0, {sans(1)}).idle(8, 99).build(),
      ProgramBuilder(1)
          .exchange(99, 0, {})
          .exchange(3, 0, {})
          .exchange(1, 0, {sans(1)})
          .exchange(2, 0, {})
          .exchange(UINT64_MAX, 0, {})
          .build(),
      // One phase in two runs, and an idle tile in a phase with commands.
      ProgramBuilder(0)
          .exchange(0, 0, {sans(1)})
          .idle(1, 1)
          .exchange(0, 1, {sans(0)})
          .idle(2, 2)
          .build(),
      ProgramBuilder(1)
          .compute(lowered(1, "add_u32", "elementwise", {{"label", "x"}}))
          .compute(lowered(1, "add_u32", "elementwise"))
          .build(),
      ProgramBuilder(5).build(),
  };
  for (const ProfileGranularity granularity : ALL_GRANULARITIES) {
    SCOPED_TRACE(granularity);
    for (const LoweredTileProgram& program : programs) {
      // The first program stops at Phase granularity (see the death test).
      if (granularity == ProfileGranularity::Phase && &program == &programs[0]) continue;
      SCOPED_TRACE(program.tile);
      const ProfileSteps single = profile_steps(schedule, program, granularity);
      EXPECT_EQ(single, reference_profile_steps(schedule, program, granularity));
      EXPECT_EQ(device_profile_steps(schedule, std::span(&program, 1), granularity)[0], single);
    }
  }
  expect_forms_agree(schedule, {programs.begin() + 1, programs.end()});
  EXPECT_TRUE(device_profile_steps(schedule, {}, ProfileGranularity::Step).empty());
}

TEST(DeviceProfileStepsDeathTest, StopsWithTheFirstBrokenProgramsText) {
  const Schedule schedule = ScheduleBuilder().exchange().compute(1).build();
  LoweredTileProgram boxless = ProgramBuilder(1).idle(1, 1).build();
  boxless.steps.push_back({LoweredTileStep::Compute{}});
  const LoweredTileProgram sound = ProgramBuilder(0).exchange(0, 0, {}).idle(1, 1).build();
  const LoweredTileProgram mixed = ProgramBuilder(2).exchange(0, 0, {}).idle(1, 0).build();
  const LoweredTileProgram compute_on_exchange = ProgramBuilder(3).idle(1, 0).build();
  struct Case {
    const char* name;
    std::vector<LoweredTileProgram> programs;
    ProfileGranularity granularity;
    const char* message;
  };
  const Case cases[] = {
      {"mixed kinds after a sound program", {sound, mixed, boxless}, ProfileGranularity::Phase,
       "internal error: one phase lowered to mixed step kinds"},
      {"exchange phase as compute run first", {compute_on_exchange, mixed},
       ProfileGranularity::Phase, "internal error: expected a compute phase"},
      {"missing command first", {boxless, compute_on_exchange}, ProfileGranularity::Phase,
       "internal error: lowered compute step without a command"},
      {"missing command by step", {sound, mixed, boxless}, ProfileGranularity::Step,
       "internal error: lowered compute step without a command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(device_profile_steps(schedule, c.programs, c.granularity), c.message);
  }
  // At Graph granularity nothing is looked at, so nothing stops.
  EXPECT_EQ(device_profile_steps(schedule, std::vector{boxless, mixed}, ProfileGranularity::Graph)
                .size(),
            2u);
}

}  // namespace
}  // namespace kelm_runtime
