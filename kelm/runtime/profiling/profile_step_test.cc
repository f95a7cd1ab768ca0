/*
 * Checks each single-step builder of profile_step.h against small schedules made with
 * ScheduleBuilder. It covers the text forms of profile_metadata, the fixed entry order and naming
 * of compute_profile_step, the one-tile compute and idle descriptions, and the exchange and
 * synchronisation steps with their per-tile transfer lists and next-command entries. Most cases
 * run in tables under SCOPED_TRACE so that a failure names its case. Edge cases include 64-bit
 * indices cut to 32 bits, byte sums past 2^32, and a phase index whose successor would wrap to
 * zero.
 */
#include "kelm/runtime/profiling/profile_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kelm/runtime/profiling/testing/profiling_test_builder.h"

namespace kelm_runtime {
namespace {

using kelm_compiler::LoweredComputeCommand;
using kelm_compiler::Schedule;
using kelm_package::ProfileMetadata;
using kelm_package::ProfileStep;
using kelm_package::ProfileStepKind;
using profiling_test::Entries;
using profiling_test::entry_names;
using profiling_test::kernel;
using profiling_test::ScheduleBuilder;
using profiling_test::transfer;
using testing::ElementsAre;

// This is the largest 64-bit index. It renders as twenty decimal digits, and when used as a phase
// its successor would wrap to phase 0.
constexpr uint64_t MAX_INDEX = std::numeric_limits<uint64_t>::max();

// Each row builds an entry with the fixed name "k" and states its expected text, covering every
// overload: text, unsigned integers from 8 to 64 bits, both booleans, addresses (lower-case
// hexadecimal, "0x0" for zero), shapes of three, one and no sizes, and both identifier kinds.
TEST(ProfileMetadataTest, RendersEveryValueKind) {
  // A vector of uint64_t converts to the span overload, which gives "64x64x64".
  const std::vector<uint64_t> cube = {64, 64, 64};
  struct Case {
    const char* name;
    ProfileMetadata entry;
    const char* expected;
  };
  const Case cases[] = {
      {"text", profile_metadata("k", std::string("layer 3")), "layer 3"},
      // A string literal must stay text, not decay to a pointer and then a bool.
      {"literal", profile_metadata("k", "x"), "x"},
      {"u8", profile_metadata("k", uint8_t{255}), "255"},
      {"u16", profile_metadata("k", uint16_t{1472}), "1472"},
      {"u32 zero", profile_metadata("k", uint32_t{0}), "0"},
      {"u64 max", profile_metadata("k", MAX_INDEX), "18446744073709551615"},
      {"true", profile_metadata("k", true), "true"},
      {"false", profile_metadata("k", false), "false"},
      {"address", profile_metadata("k", TileAddress{0x80000}), "0x80000"},
      {"address mixed", profile_metadata("k", TileAddress{0xABCDEF}), "0xabcdef"},
      {"address zero", profile_metadata("k", TileAddress{0}), "0x0"},
      {"shape", profile_metadata("k", cube), "64x64x64"},
      {"shape single", profile_metadata("k", std::vector<uint64_t>{7}), "7"},
      {"shape empty", profile_metadata("k", std::vector<uint64_t>{}), ""},
      {"tensor", profile_metadata("k", kelm_compiler::TensorId{11}), "11"},
      {"op", profile_metadata("k", kelm_compiler::OpId{9}), "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every entry keeps the name it was given, unchanged.
    EXPECT_EQ(c.entry.name, "k");
    EXPECT_EQ(c.entry.value, c.expected);
  }
}

// A GEMM command with two inputs, one argument and a label, so every section of the compute
// metadata order is filled. Phase 7 shows that the step takes its phase from the command.
LoweredComputeCommand gemm_command() {
  LoweredComputeCommand command;
  command.phase = 7;
  command.output = {11};
  command.inputs = {{9}, {10}};
  command.output_address = 0x80000;
  command.input_addresses = {0x50000, 0x54000};
  command.arguments = {64};
  command.specialization = {.operation = "gemm_f32_accumulate",
                            .shape = {64, 64, 64},
                            .worker_count = 6,
                            .role = "inner-block-3",
                            .alignment = 32};
  command.metadata = {{"label", "GEMM block (2, 5) inner block 3"}, {"output_block_row", "2"}};
  return command;
}

// Local index 8 and the command's phase 7 pass through, and the epoch of a compute step is 0. The
// command metadata comes last, "label" included, in ascending key order, so "label" comes before
// "output_block_row".
TEST(ComputeProfileStepTest, DescribesAKernelCallInFixedOrder) {
  const ProfileStep step = compute_profile_step(8, gemm_command());
  EXPECT_EQ(step.kind, ProfileStepKind::Compute);
  EXPECT_EQ(step.kernel, "gemm_f32_accumulate");
  EXPECT_EQ(step.operation, "GEMM block (2, 5) inner block 3");
  EXPECT_EQ(step.local_index, 8u);
  EXPECT_EQ(step.phase, 7u);
  EXPECT_EQ(step.epoch, 0u);
  EXPECT_EQ(step.metadata, (Entries{{"role", "inner-block-3"},
                                    {"shape", "64x64x64"},
                                    {"worker_count", "6"},
                                    {"alignment", "32"},
                                    {"output_tensor", "11"},
                                    {"output_address", "0x80000"},
                                    {"input_0_tensor", "9"},
                                    {"input_0_address", "0x50000"},
                                    {"input_1_tensor", "10"},
                                    {"input_1_address", "0x54000"},
                                    {"argument_0", "64"},
                                    {"label", "GEMM block (2, 5) inner block 3"},
                                    {"output_block_row", "2"}}));
}

// Walks the naming fallback: a label wins when present; without one, kernel and role are joined as
// "kernel (role)"; with an empty role the kernel stands alone.
TEST(ComputeProfileStepTest, NamesByLabelThenKernelAndRole) {
  struct Case {
    const char* name;
    bool labelled;
    const char* role;
    const char* expected;
  };
  const Case cases[] = {
      {"label wins", true, "inner-block-3", "GEMM block (2, 5) inner block 3"},
      {"kernel and role", false, "inner-block-3", "gemm_f32_accumulate (inner-block-3)"},
      {"kernel alone", false, "", "gemm_f32_accumulate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoweredComputeCommand command = gemm_command();
    // Erasing "label" from the command metadata forces the kernel-based name.
    if (!c.labelled) command.metadata.erase("label");
    command.specialization.role = c.role;
    EXPECT_EQ(compute_profile_step(0, command).operation, c.expected);
  }
}

// There are three input tensors but only two input addresses, so only indices 0 and 1 get tensor
// and address entries and the third tensor is not listed. Arguments and metadata are cleared so
// the list ends there.
TEST(ComputeProfileStepTest, PairsInputsOnlyWhereBothListsHaveAnEntry) {
  LoweredComputeCommand command = gemm_command();
  command.inputs.push_back({12});  // three tensors, two addresses
  command.arguments.clear();
  command.metadata.clear();
  EXPECT_THAT(
      entry_names(compute_profile_step(0, command)),
      ElementsAre("role", "shape", "worker_count", "alignment", "output_tensor", "output_address",
                  "input_0_tensor", "input_0_address", "input_1_tensor", "input_1_address"));
}

// (1 << 32) + 7 as the phase keeps 7, and (3 << 32) + 8 as the local index keeps 8, the low 32
// bits of each.
TEST(ComputeProfileStepTest, KeepsTheLow32BitsOfIndices) {
  LoweredComputeCommand command = gemm_command();
  command.phase = (uint64_t{1} << 32) + 7;
  const ProfileStep step = compute_profile_step((uint64_t{3} << 32) + 8, command);
  EXPECT_EQ(step.local_index, 8u);
  EXPECT_EQ(step.phase, 7u);
}

// Phase 0: op 9 with two GeLU commands on tile 7.
Schedule gelu_schedule(profiling_test::Metadata first_extra,
                       profiling_test::Metadata second_extra) {
  // Labels are set after the caller's extras, so each command carries its own, differing label and
  // any "label" passed in is replaced. Idle descriptions leave labels out, so only the extras
  // decide what the commands agree on.
  first_extra["label"] = "layer 3 GeLU";
  second_extra["label"] = "second command";
  return ScheduleBuilder()
      .compute(9, {kernel(7, "gelu_c16_to_a8", "activation", {64, 64}, first_extra),
                   kernel(7, "gelu_c16_to_a8", "activation", {64, 64}, second_extra)})
      .build();
}

// Tile 7 has both commands of phase 0, so the step describes the first command, named by its
// label, and counts two active commands. The first command's "layer" entry follows, without
// "label".
TEST(PhaseComputeProfileStepTest, DescribesTheTilesFirstCommandAndCountsTheRest) {
  const ProfileStep step =
      phase_compute_profile_step(gelu_schedule({{"layer", "3"}}, {{"layer", "3"}}), 7, 0, 0);
  EXPECT_EQ(step.kind, ProfileStepKind::Compute);
  EXPECT_EQ(step.operation, "layer 3 GeLU");
  EXPECT_EQ(step.kernel, "gelu_c16_to_a8");
  EXPECT_EQ(step.metadata, (Entries{{"role", "activation"},
                                    {"shape", "64x64"},
                                    {"worker_count", "6"},
                                    {"active_commands", "2"},
                                    {"layer", "3"}}));
}

// Phase 1 follows an exchange, so the phase index reaches the step unchanged. With no label, the
// name is the kernel alone, never "add_u32 (elementwise)".
TEST(PhaseComputeProfileStepTest, UnlabelledCommandIsNamedByItsKernelAlone) {
  const Schedule schedule =
      ScheduleBuilder().exchange().compute(1, {kernel(0, "add_u32", "elementwise", {64})}).build();
  const ProfileStep step = phase_compute_profile_step(schedule, 0, 5, 1);
  EXPECT_EQ(step.operation, "add_u32");
  EXPECT_EQ(step.local_index, 5u);
  EXPECT_EQ(step.phase, 1u);
  EXPECT_EQ(step.epoch, 0u);
}

// Tile 0 has no command in phase 0, so it gets the idle description: named after the phase's first
// command, kind Idle, empty kernel, and "layer" kept because both commands agree on "3".
TEST(PhaseComputeProfileStepTest, TileWithoutCommandsIdles) {
  const ProfileStep step =
      phase_compute_profile_step(gelu_schedule({{"layer", "3"}}, {{"layer", "3"}}), 0, 4, 0);
  EXPECT_EQ(step.kind, ProfileStepKind::Idle);
  EXPECT_EQ(step.operation, "idle during gelu_c16_to_a8 (activation)");
  EXPECT_EQ(step.kernel, "");
  EXPECT_EQ(step.local_index, 4u);
  EXPECT_EQ(step.metadata, (Entries{{"active", "false"},
                                    {"scheduled_kernel", "gelu_c16_to_a8"},
                                    {"scheduled_role", "activation"},
                                    {"scheduled_shape", "64x64"},
                                    {"layer", "3"}}));
}

// Phase 0 is an exchange and phase 1 lies beyond a one-phase schedule; both stop the process with
// the same message.
TEST(PhaseComputeProfileStepDeathTest, StopsOnAnythingButAComputePhase) {
  const Schedule schedule = ScheduleBuilder().exchange().build();
  EXPECT_DEATH(phase_compute_profile_step(schedule, 0, 0, 0),
               "internal error: expected a compute phase");
  EXPECT_DEATH(phase_compute_profile_step(schedule, 0, 0, 1),
               "internal error: expected a compute phase");
}

// Both commands run on tile 7 and their labels always differ, so the entries after the four fixed
// ones are just the extras both commands share. An equal value stays, while a differing value or a
// key on only one command drops out. In "mixed", "b" is lost while "a" and "c" remain in key
// order.
TEST(IdleComputeProfileStepTest, KeepsOnlyMetadataEveryCommandAgreesOn) {
  struct Case {
    const char* name;
    profiling_test::Metadata first;
    profiling_test::Metadata second;
    std::vector<std::string> expected_tail;
  };
  const Case cases[] = {
      {"agree", {{"layer", "3"}}, {{"layer", "3"}}, {"layer"}},
      {"disagree", {{"layer", "3"}}, {{"layer", "4"}}, {}},
      {"only first", {{"layer", "3"}}, {}, {}},
      {"only second", {}, {{"layer", "3"}}, {}},
      {"mixed", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"a", "1"}, {"c", "3"}}, {"a", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileStep step = idle_compute_profile_step(gelu_schedule(c.first, c.second), 0, {9}, 0);
    std::vector<std::string> expected = {"active", "scheduled_kernel", "scheduled_role",
                                         "scheduled_shape"};
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    EXPECT_EQ(entry_names(step), expected);
  }
}

// The schedule's compute phase belongs to op 4, yet the name uses the op passed in, 9. An exchange
// phase, a compute phase with no commands and a phase past the end all give the same one-entry
// idle step, and each keeps its phase index.
TEST(IdleComputeProfileStepTest, PhaseWithoutCommandsIsNamedByItsOperation) {
  const Schedule schedule = ScheduleBuilder().exchange().compute(4).build();
  struct Case {
    const char* name;
    uint64_t phase;
  };
  const Case cases[] = {{"exchange phase", 0},
                        {"compute phase without commands", 1},
                        {"phase beyond the schedule", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileStep step = idle_compute_profile_step(schedule, 3, {9}, c.phase);
    EXPECT_EQ(step.kind, ProfileStepKind::Idle);
    EXPECT_EQ(step.local_index, 3u);
    EXPECT_EQ(step.phase, c.phase);
    EXPECT_EQ(step.operation, "idle compute op 9");
    EXPECT_EQ(step.kernel, "");
    EXPECT_EQ(step.epoch, 0u);
    EXPECT_EQ(step.metadata, (Entries{{"active", "false"}}));
  }
}

// Phase 0: an exchange without transfers; phase 1: add_u32 on tile 1.
Schedule exchange_then_add() {
  return ScheduleBuilder()
      .exchange()
      .compute(2, {kernel(1, "add_u32", "elementwise", {64})})
      .build();
}

// Tile 0 has no command in phase 1, so the exchange is named after that phase's first command,
// which runs on tile 1; with no transfers, all four counts are zero. The synchronisation step
// keeps only active, next_kernel and next_role, and prefixes the name with "sync before ".
TEST(ExchangeProfileStepTest, NamesTheExchangeAfterTheNextPhasesFirstCommand) {
  const ProfileStep exchange = exchange_profile_step(exchange_then_add(), 0, 5, 0, 0, false);
  EXPECT_EQ(exchange.kind, ProfileStepKind::Exchange);
  EXPECT_EQ(exchange.operation, "exchange for add_u32 (elementwise)");
  EXPECT_EQ(exchange.kernel, "");
  EXPECT_EQ(exchange.local_index, 5u);
  EXPECT_EQ(exchange.metadata, (Entries{{"active", "false"},
                                        {"send_count", "0"},
                                        {"receive_count", "0"},
                                        {"send_bytes", "0"},
                                        {"receive_bytes", "0"},
                                        {"next_kernel", "add_u32"},
                                        {"next_role", "elementwise"}}));

  const ProfileStep sync = synchronization_profile_step(exchange_then_add(), 0, 5, 0, 0, false);
  EXPECT_EQ(sync.kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(sync.operation, "sync before exchange for add_u32 (elementwise)");
  EXPECT_EQ(sync.kernel, "");
  EXPECT_EQ(sync.local_index, 5u);
  EXPECT_EQ(
      sync.metadata,
      (Entries{{"active", "false"}, {"next_kernel", "add_u32"}, {"next_role", "elementwise"}}));
}

// Tile 0 owns mul_u32 in the next phase, so its exchange is named after that command even though
// add_u32 comes first. Tile 3 has no command there and falls back to the phase's first command.
TEST(ExchangeProfileStepTest, PrefersTheTilesOwnNextCommand) {
  const Schedule schedule = ScheduleBuilder()
                                .exchange()
                                .compute(2, {kernel(1, "add_u32", "elementwise", {64}),
                                             kernel(0, "mul_u32", "scale", {64})})
                                .build();
  EXPECT_EQ(exchange_profile_step(schedule, 0, 0, 0, 0, true).operation,
            "exchange for mul_u32 (scale)");
  EXPECT_EQ(exchange_profile_step(schedule, 3, 0, 0, 0, true).operation,
            "exchange for add_u32 (elementwise)");
}

// Each case leaves the exchange without a next command, so the name falls back to the phase number
// and only the five count entries remain; the synchronisation step keeps just "active".
TEST(ExchangeProfileStepTest, WithoutANextCommandIsNamedByItsPhase) {
  struct Case {
    const char* name;
    Schedule schedule;
    uint64_t phase;
    const char* expected;
  };
  // Phase 2^64 - 1 must not wrap round to phase 0, which is a compute phase.
  const Case cases[] = {
      {"last phase", ScheduleBuilder().compute(1).exchange().build(), 1, "exchange phase 1"},
      {"exchange next", ScheduleBuilder().exchange().exchange().build(), 0, "exchange phase 0"},
      {"next compute phase has no commands", ScheduleBuilder().exchange().compute(1).build(), 0,
       "exchange phase 0"},
      {"largest phase index",
       ScheduleBuilder().compute(1, {kernel(0, "add_u32", "elementwise", {64})}).build(), MAX_INDEX,
       "exchange phase 18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For MAX_INDEX the schedule has no such phase, so there are no transfers. phase + 1 would
    // wrap to phase 0, which holds an add_u32 command, and the expected name shows that command is
    // not used.
    const ProfileStep exchange = exchange_profile_step(c.schedule, 0, 0, c.phase, 0, true);
    EXPECT_EQ(exchange.operation, c.expected);
    // The stored phase is the low 32 bits of the index; for MAX_INDEX that is 4294967295.
    EXPECT_EQ(exchange.phase, static_cast<uint32_t>(c.phase));
    EXPECT_THAT(entry_names(exchange), ElementsAre("active", "send_count", "receive_count",
                                                   "send_bytes", "receive_bytes"));
    const ProfileStep sync = synchronization_profile_step(c.schedule, 0, 0, c.phase, 0, true);
    EXPECT_EQ(sync.operation, std::string("sync before ") + c.expected);
    EXPECT_EQ(sync.metadata, (Entries{{"active", "true"}}));
  }
}

// Going by the expected entries, transfers read as source tile, destination tile, tensor, bytes.
// Tile 2 sends the first and third transfers (256 + 16 = 272 bytes) and receives the second and
// third (8 + 16 = 24), since a transfer from tile 2 to itself counts both ways. Tile 3 only
// receives 256 bytes. Tile 9 is in no transfer, so it gets zero counts and no per-transfer
// entries.
TEST(ExchangeProfileStepTest, ListsSendsAndReceivesOfTheTile) {
  const Schedule schedule =
      ScheduleBuilder()
          .exchange({transfer(2, 3, 5, 256), transfer(4, 2, 6, 8), transfer(2, 2, 7, 16)})
          .build();
  struct Case {
    uint16_t tile;
    Entries expected;
  };
  const Case cases[] = {
      {2,
       {{"active", "true"},
        {"send_count", "2"},
        {"receive_count", "2"},
        {"send_bytes", "272"},
        {"receive_bytes", "24"},
        {"send_0", "tensor=5,destination_tile=3,bytes=256"},
        {"send_1", "tensor=7,destination_tile=2,bytes=16"},
        {"receive_0", "tensor=6,source_tile=4,bytes=8"},
        {"receive_1", "tensor=7,source_tile=2,bytes=16"}}},
      {3,
       {{"active", "true"},
        {"send_count", "0"},
        {"receive_count", "1"},
        {"send_bytes", "0"},
        {"receive_bytes", "256"},
        {"receive_0", "tensor=5,source_tile=2,bytes=256"}}},
      {9,
       {{"active", "true"},
        {"send_count", "0"},
        {"receive_count", "0"},
        {"send_bytes", "0"},
        {"receive_bytes", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tile);
    EXPECT_EQ(exchange_profile_step(schedule, c.tile, 0, 0, 0, true).metadata, c.expected);
  }
}

// 0xFFFFFFFF + 2 = 4294967297, whereas a 32-bit sum would give 1. Metadata index 3 is send_bytes,
// which follows active, send_count and receive_count.
TEST(ExchangeProfileStepTest, SumsBytesWithoutWrappingAt32Bits) {
  const Schedule schedule =
      ScheduleBuilder().exchange({transfer(0, 1, 1, 0xFFFFFFFF), transfer(0, 1, 2, 2)}).build();
  const ProfileStep step = exchange_profile_step(schedule, 0, 0, 0, 0, true);
  EXPECT_EQ(step.metadata[3], (ProfileMetadata{"send_bytes", "4294967297"}));
}

// The next command's metadata is copied without "label" as next_{key} entries in ascending key
// order (block, layer, layer_norm). The epoch (1 << 32) + 2 keeps its low 32 bits, 2. The
// synchronisation step keeps next_layer and next_layer_norm, which both start with next_layer, but
// drops next_block.
TEST(ExchangeProfileStepTest, CopiesNextMetadataWithoutLabelAndSyncKeepsOnlyLayerEntries) {
  const Schedule schedule =
      ScheduleBuilder()
          .exchange()
          .compute(
              2,
              {kernel(0, "add_u32", "elementwise", {64},
                      {{"label", "add"}, {"layer", "3"}, {"layer_norm", "yes"}, {"block", "1"}})})
          .build();
  const ProfileStep exchange =
      exchange_profile_step(schedule, 0, 1, 0, (uint64_t{1} << 32) + 2, true);
  EXPECT_EQ(exchange.epoch, 2u);
  EXPECT_THAT(
      entry_names(exchange),
      ElementsAre("active", "send_count", "receive_count", "send_bytes", "receive_bytes",
                  "next_kernel", "next_role", "next_block", "next_layer", "next_layer_norm"));
  const ProfileStep sync = synchronization_profile_step(schedule, 0, 1, 0, 2, true);
  EXPECT_EQ(sync.metadata, (Entries{{"active", "true"},
                                    {"next_kernel", "add_u32"},
                                    {"next_role", "elementwise"},
                                    {"next_layer", "3"},
                                    {"next_layer_norm", "yes"}}));
}

}  // namespace
}  // namespace kelm_runtime
