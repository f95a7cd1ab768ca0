// device_profile_steps against profile_steps, and both against a plain walk
// over the single-step builders of profile_step.h, which read the schedule
// afresh for every step and so share none of the grouping under test.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/exchange/topology.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/internal/profile_walk.h"
#include "kelm/runtime/profiling/profile_step.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "kelm/runtime/profiling/testing/profile_steps_reference.h"
#include "kelm/runtime/profiling/testing/profiling_test_builder.h"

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
using profiling_test::Metadata;
using profiling_test::ProgramBuilder;
using profiling_test::reference_profile_steps;
using profiling_test::ScheduleBuilder;
using profiling_test::transfer;

constexpr ProfileGranularity ALL_GRANULARITIES[] = {
    ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step};

// Checks all forms agree on `programs`, program by program: the records of
// device_profile_steps, the compact device_profile (materialised, and read
// through its views), the per-tile profile_steps and the step-by-step walk.
void expect_forms_agree(const Schedule& schedule, const std::vector<LoweredTileProgram>& programs) {
  for (const ProfileGranularity granularity : ALL_GRANULARITIES) {
    SCOPED_TRACE(granularity);
    const std::vector<ProfileSteps> device = device_profile_steps(schedule, programs, granularity);
    const DeviceProfile compact = device_profile(schedule, programs, granularity);
    ASSERT_EQ(device.size(), programs.size());
    ASSERT_EQ(compact.tile_count(), programs.size());
    uint64_t step_count = 0;
    for (size_t i = 0; i < programs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "program " << i << ", tile " << programs[i].tile);
      const ProfileSteps single = profile_steps(schedule, programs[i], granularity);
      EXPECT_EQ(single, reference_profile_steps(schedule, programs[i], granularity));
      EXPECT_EQ(device[i], single);
      EXPECT_EQ(compact.to_profile_steps(i), single);
      EXPECT_EQ(compact.logical_tile(i), programs[i].tile);
      step_count += single.steps.size();
      // The views read what the records hold.
      const ProfileTileSteps steps = compact.steps(i);
      ASSERT_EQ(steps.size(), single.steps.size());
      size_t k = 0;
      for (const ProfileStepView step : steps) {
        const kelm_package::ProfileStep& record = single.steps[k++];
        EXPECT_EQ(step.operation(), record.operation);
        EXPECT_EQ(step.kernel(), record.kernel);
        ASSERT_EQ(step.metadata().size(), record.metadata.size());
        for (size_t e = 0; e < record.metadata.size(); ++e) {
          const ProfileEntryView entry = step.metadata()[e];
          EXPECT_EQ(entry.name, record.metadata[e].name);
          EXPECT_EQ(entry.value.view(), record.metadata[e].value);
        }
      }
    }
    EXPECT_EQ(compact.step_count(), step_count);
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
        builder.exchange(p, epoch,
                         pick == 2 ? std::vector<uint32_t>{}
                                   : std::vector<uint32_t>{sans(static_cast<uint8_t>(pick))});
      }
      continue;
    }
    const auto& compute = std::get<Phase::Compute>(phase.variant);
    bool any = false;
    for (const KernelCommand& command : compute.commands) {
      if (command.tile != tile) continue;
      any = true;
      kelm_compiler::LoweredComputeCommand step = lowered(
          p, command.specialization.operation, command.specialization.role, command.metadata);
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

// More programs than one block of the device walk holds: the blocks after
// the first start from the phase-by-phase walk's state anew.
TEST(DeviceProfileStepsTest, MatchesPerTileStepsOverSeveralBlocks) {
  std::mt19937 random(20261213);
  constexpr uint16_t TILE_COUNT = 7;
  const Schedule schedule = random_schedule(random, TILE_COUNT, 12);
  std::vector<LoweredTileProgram> programs;
  for (size_t p = 0; p < 2 * internal::TILES_PER_BLOCK + 3; ++p) {
    programs.push_back(program_for(random, schedule, static_cast<uint16_t>(p % TILE_COUNT)));
  }
  expect_forms_agree(schedule, programs);
}

TEST(DeviceProfileStepsTest, MatchesPerTileStepsOnOddPrograms) {
  const Schedule schedule =
      ScheduleBuilder()
          .exchange({transfer(0, 0, 1, 16), transfer(0, 1, 2, 32), transfer(1, 0, 3, 64),
                     transfer(1, 7, 4, 8)})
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
  // Tiles 0 and 1 only: the transfer to tile 7, above every profiled tile,
  // counts as tile 1's send and as no one's receive.
  expect_forms_agree(schedule, {programs.begin() + 1, programs.begin() + 4});
  EXPECT_TRUE(device_profile_steps(schedule, {}, ProfileGranularity::Step).empty());
  EXPECT_EQ(device_profile(schedule, {}, ProfileGranularity::Step).tile_count(), 0u);
}

// Numbers are kept in 30 bits where they fit, and elsewhere beside the
// entries; either way they read as the records' text.
TEST(DeviceProfileTest, NumbersOfEveryWidthReadAsTheirText) {
  kelm_compiler::LoweredComputeCommand command =
      lowered(0, "gemm_f16", "inner", {{"label", "wide"}});
  command.output = {(uint64_t{1} << 30) - 1};
  command.output_address = 0x3FFFFFFF;
  command.inputs = {{uint64_t{1} << 30}, {UINT64_MAX}};
  command.input_addresses = {0x40000000, 0xFFFFFFFF};
  command.arguments = {0, 4294967295u};
  const Schedule schedule = ScheduleBuilder().compute(0).build();
  const LoweredTileProgram program = ProgramBuilder(3).compute(command).build();
  const DeviceProfile compact =
      device_profile(schedule, std::span(&program, 1), ProfileGranularity::Step);
  const ProfileSteps records = profile_steps(schedule, program, ProfileGranularity::Step);
  EXPECT_EQ(compact.to_profile_steps(0), records);
  const ProfileEntries entries = compact.steps(0)[0].metadata();
  std::vector<std::string> texts;
  for (const ProfileEntryView entry : entries) texts.push_back(std::string(entry.value.view()));
  EXPECT_EQ(texts, (std::vector<std::string>{"inner", "64", "6", "0", "1073741823", "0x3fffffff",
                                             "1073741824", "0x40000000", "18446744073709551615",
                                             "0xffffffff", "0", "4294967295", "wide"}));
}

TEST(DeviceProfileTest, StepRecordsGoInAndComeOutUnchanged) {
  const std::vector<std::vector<kelm_package::ProfileStep>> tiles = {
      {{.local_index = 7,
        .phase = 2,
        .epoch = 1,
        .operation = "a",
        .kind = kelm_package::ProfileStepKind::Synchronization,
        .kernel = "",
        .metadata = {{"x", "1"}}},
       {.local_index = 0,
        .phase = 0,
        .epoch = 0,
        .operation = "",
        .kind = kelm_package::ProfileStepKind::Compute,
        .kernel = "k",
        .metadata = {{"x", ""}, {"", "y"}}}},
      {},
  };
  const DeviceProfile compact = device_profile_of_steps(tiles);
  ASSERT_EQ(compact.tile_count(), 2u);
  EXPECT_EQ(compact.step_count(), 2u);
  EXPECT_EQ(compact.to_profile_steps(0).steps, tiles[0]);
  EXPECT_TRUE(compact.to_profile_steps(1).steps.empty());
  EXPECT_TRUE(compact.boundaries(0).empty());
}

// The heap a profile reports counts its entries: the same steps with a few
// hundred metadata entries (numbers, so no text is added but their one name)
// hold at least those entries' bytes more, and not wildly more.
TEST(DeviceProfileTest, HeapBytesCountTheMetadataEntries) {
  constexpr uint32_t STEPS = 100;
  constexpr uint32_t ENTRIES_PER_STEP = 3;
  std::vector<std::vector<kelm_package::ProfileStep>> plain(2);
  for (std::vector<kelm_package::ProfileStep>& tile : plain) {
    for (uint32_t i = 0; i < STEPS; ++i) {
      tile.push_back({.local_index = i,
                      .phase = i,
                      .epoch = 0,
                      .operation = "op",
                      .kind = kelm_package::ProfileStepKind::Compute,
                      .kernel = "k",
                      .metadata = {}});
    }
  }
  std::vector<std::vector<kelm_package::ProfileStep>> with_metadata = plain;
  for (std::vector<kelm_package::ProfileStep>& tile : with_metadata) {
    for (kelm_package::ProfileStep& step : tile) {
      for (uint32_t k = 0; k < ENTRIES_PER_STEP; ++k) {
        step.metadata.push_back({"n", std::to_string(step.phase * ENTRIES_PER_STEP + k)});
      }
    }
  }
  const uint64_t without = device_profile_of_steps(plain).heap_bytes();
  const uint64_t with = device_profile_of_steps(with_metadata).heap_bytes();
  constexpr uint64_t ENTRY_BYTES = 2 * sizeof(uint32_t);  // a name and a value
  ASSERT_GT(with, without);
  EXPECT_GE(with - without, 2 * STEPS * ENTRIES_PER_STEP * ENTRY_BYTES);
  EXPECT_LT(with - without, uint64_t{4} << 20);
}

// A profile of step records stores a value as a number or a transfer only
// where its text is exactly that value's text; every other text stays a
// text. Either way the records come back unchanged.
TEST(DeviceProfileTest, StepRecordsKeepExactNumbersAndTransfersAsValues) {
  using enum ProfileValueForm;
  struct Case {
    const char* text;
    ProfileValueForm form;
  };
  const Case cases[] = {
      {"0", Decimal},
      {"1073741823", Decimal},
      {"1073741824", Wide},
      {"18446744073709551615", Wide},
      {"18446744073709551616", Text},  // past 64 bits
      {"007", Text},
      {"-1", Text},
      {"+1", Text},
      {"", Text},
      {"12x64", Text},
      {"0x0", Address},
      {"0x3fffffff", Address},
      {"0xffffffff", Wide},
      {"0x100000000", Text},  // past 32 bits
      {"0x00", Text},
      {"0x", Text},
      {"0xABC", Text},
      {"0X1", Text},
      {"tensor=3,destination_tile=7,bytes=256", Wide},
      {"tensor=18446744073709551615,source_tile=65535,bytes=4294967295", Wide},
      {"tensor=3,source_tile=65536,bytes=1", Text},
      {"tensor=3,source_tile=1,bytes=4294967296", Text},
      {"tensor=03,source_tile=1,bytes=1", Text},
      {"tensor=3,other_tile=1,bytes=1", Text},
      {"tensor=3,source_tile=1,bytes=1,", Text},
      {"tensor=3,source_tile=1,size=1", Text},
      {"tensor=3,source_tile=1", Text},
      {"tensor=3,source_tile=1,bytes=", Text},
      {"tensor=3,source_tile=1,bytes=2=2", Text},
      {"tensor=", Text},
  };
  std::vector<std::vector<kelm_package::ProfileStep>> tiles(1);
  // Each text twice, in two steps: a repeated transfer keeps one wide value.
  for (int copy = 0; copy < 2; ++copy) {
    kelm_package::ProfileStep& step = tiles[0].emplace_back();
    for (const Case& c : cases) step.metadata.push_back({"v", c.text});
  }
  const DeviceProfile compact = device_profile_of_steps(tiles);
  EXPECT_EQ(compact.to_profile_steps(0).steps, tiles[0]);
  std::vector<uint32_t> codes;
  for (const ProfileStepView step : compact.steps(0)) {
    step.for_each_metadata_code([&](uint32_t, uint32_t value) { codes.push_back(value); });
  }
  ASSERT_EQ(codes.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(profile_value_form(codes[i]), cases[i].form);
    if (std::string_view(cases[i].text).starts_with("tensor=")) {
      EXPECT_EQ(codes[i], codes[std::size(cases) + i]);
    }
  }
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
      {"mixed kinds after a sound program",
       {sound, mixed, boxless},
       ProfileGranularity::Phase,
       "internal error: one phase lowered to mixed step kinds"},
      {"exchange phase as compute run first",
       {compute_on_exchange, mixed},
       ProfileGranularity::Phase,
       "internal error: expected a compute phase"},
      {"missing command first",
       {boxless, compute_on_exchange},
       ProfileGranularity::Phase,
       "internal error: lowered compute step without a command"},
      {"missing command by step",
       {sound, mixed, boxless},
       ProfileGranularity::Step,
       "internal error: lowered compute step without a command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(device_profile_steps(schedule, c.programs, c.granularity), c.message);
    EXPECT_DEATH(device_profile(schedule, c.programs, c.granularity), c.message);
  }
  // The first broken program lies in a later block than the first: the
  // blocks before it are walked and kept, then the walk starts again
  // program by program.
  const size_t block = internal::TILES_PER_BLOCK;
  const auto later_block = [&](std::vector<LoweredTileProgram> broken) {
    std::vector<LoweredTileProgram> programs(block + 3, sound);
    programs.insert(programs.end(), broken.begin(), broken.end());
    programs.push_back(sound);
    return programs;
  };
  const Case later_cases[] = {
      {"mixed kinds in the second block", later_block({mixed, boxless}), ProfileGranularity::Phase,
       "internal error: one phase lowered to mixed step kinds"},
      {"exchange phase as compute run in the second block",
       later_block({compute_on_exchange, mixed}), ProfileGranularity::Phase,
       "internal error: expected a compute phase"},
      {"missing command in the second block by phase", later_block({boxless, mixed}),
       ProfileGranularity::Phase, "internal error: lowered compute step without a command"},
      {"missing command in the second block by step", later_block({mixed, boxless}),
       ProfileGranularity::Step, "internal error: lowered compute step without a command"},
  };
  for (const Case& c : later_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.programs.size(), block);
    EXPECT_DEATH(device_profile_steps(schedule, c.programs, c.granularity), c.message);
    EXPECT_DEATH(device_profile(schedule, c.programs, c.granularity), c.message);
  }
  // At Graph granularity nothing is looked at, so nothing stops.
  EXPECT_EQ(
      device_profile_steps(schedule, std::vector{boxless, mixed}, ProfileGranularity::Graph).size(),
      2u);
}

}  // namespace
}  // namespace kelm_runtime
