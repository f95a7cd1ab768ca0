// The whole public surface of the planning core, one call each, against the
// installed headers and library. Each group below is one component; within a
// group the operations appear in the order a caller meets them. Every call
// gets the smallest arguments it accepts and checks a result or two, so a
// function that leaves the installed headers (or the library's exports)
// breaks this program's build or its run.
//
// Built and run by scripts/check_install.sh, static and shared.
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/compiler/schedule.h"
#include "kelm/exchange/topology.h"
#include "kelm/package/profile.h"
#include "kelm/runtime/blocked_data/f143.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/executable_graph.h"
#include "kelm/runtime/host_transfer.h"
#include "kelm/runtime/placement/address.h"
#include "kelm/runtime/placement/data_placement.h"
#include "kelm/runtime/placement/executable_placement.h"
#include "kelm/runtime/placement/gap_packer.h"
#include "kelm/runtime/profiling/allocator_memory_profile.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "kelm/runtime/profiling/profile_step.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "kelm/runtime/static_codegen/compute_step.h"
#include "kelm/runtime/static_codegen/exchange_step.h"
#include "kelm/runtime/static_codegen/patches.h"
#include "kelm/runtime/static_codegen/phase_ranges.h"
#include "kelm/runtime/static_codegen/plan.h"
#include "kelm/runtime/static_codegen/run_tables.h"
#include "kelm/runtime/static_codegen/template_records.h"
#include "kelm/runtime/static_template_region.h"

namespace {

using kelm_compiler::Allocation;
using kelm_compiler::AllocationKind;
using kelm_compiler::KernelCommand;
using kelm_compiler::LoweredComputeCommand;
using kelm_compiler::LoweredTileProgram;
using kelm_compiler::LoweredTileStep;
using kelm_compiler::OpId;
using kelm_compiler::Phase;
using kelm_compiler::Schedule;
using kelm_compiler::TensorId;
using kelm_runtime::AddressRange;
using kelm_runtime::IndexRange;

// Shared failure count that every check adds to; main turns any nonzero count into exit status 1.
int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

// A call that must succeed: a failure prints its message.
template <typename T>
bool succeeded(const kelm_runtime::Result<T>& result, const char* what) {
  // Only prints the error and does not count it; each caller passes the result on to check, which
  // does the counting.
  if (!result) std::printf("%s: %s\n", what, result.error().message.c_str());
  return result.has_value();
}

// One compute command on tile 0 producing tensor 1 from tensors 0 and 2.
LoweredComputeCommand lowered_command(uint64_t phase, uint32_t output_address) {
  // Both inputs get fixed addresses; only the phase and the output address vary between calls,
  // which lets same_compute_abi and phase lookups tell the commands apart.
  LoweredComputeCommand command;
  command.op = OpId{0};
  command.phase = phase;
  command.output = TensorId{1};
  command.inputs = {TensorId{0}, TensorId{2}};
  command.output_address = output_address;
  command.input_addresses = {0x60000, 0x60100};
  command.specialization.operation = "add_u32";
  return command;
}

// Two compute phases, each with one command on tile 0.
Schedule two_phase_schedule() {
  // The commands carry no arguments, and their operation is "add_u32", the name that
  // allocator_memory_profile and allocation_command_name are later checked to report.
  Schedule schedule;
  schedule.tile_count = 1;
  for (uint64_t op = 0; op < 2; ++op) {
    KernelCommand command{.tile = 0,
                          .output = TensorId{1},
                          .inputs = {TensorId{0}},
                          .arguments = {},
                          .specialization = {},
                          .metadata = {}};
    command.specialization.operation = "add_u32";
    schedule.phases.push_back({Phase::Compute{.op = OpId{op}, .commands = {command}}});
  }
  return schedule;
}

// A tile program of two compute steps, one per phase.
LoweredTileProgram two_step_program() {
  // Step i carries phase i, so the step and phase indices line up one to one, which several range
  // checks below rely on.
  LoweredTileProgram program{.tile = 0, .steps = {}};
  program.steps.push_back(kelm_compiler::make_compute_step(lowered_command(0, 0x61000)));
  program.steps.push_back(kelm_compiler::make_compute_step(lowered_command(1, 0x62000)));
  return program;
}

void check_records() {
  // Records are plain values; identifiers compare by index.
  check(TensorId{3} == TensorId{3} && OpId{1} < OpId{2}, "TensorId and OpId comparisons");
  kelm_package::ProfileStep step{.local_index = 0,
                                 .phase = 0,
                                 .epoch = 0,
                                 .operation = "op",
                                 .kind = kelm_package::ProfileStepKind::Idle,
                                 .kernel = "",
                                 .metadata = {{"role", "idle"}}};
  // Changing the copy's metadata must leave the original's value "idle", so the metadata is held
  // by value, not shared.
  kelm_package::ProfileStep copy = step;
  copy.metadata[0].value = "changed";
  check(step.metadata[0].value == "idle", "ProfileStep copies deeply");
  check(
      kelm_package::debug_text(kelm_package::ProfileStepKind::Synchronization) == "Synchronization",
      "debug_text(ProfileStepKind)");
}

void check_topology() {
  // The w240 topology has 1472 logical tiles, numbered 0 to 1471.
  const kelm_exchange::Topology topology = kelm_exchange::Topology::w240();
  check(topology.tile_count() == 1472, "Topology::tile_count");
  check(topology.physical(46) == kelm_exchange::w240_logical_to_physical(46),
        "Topology::physical and w240_logical_to_physical");
  // 1472 is one past the last valid logical tile, so the lookup must fail rather than return a
  // tile.
  check(!topology.physical(1472), "Topology::physical beyond the device");
  check(kelm_exchange::sans(1) == 0x40C00001u, "sans");
}

void check_placement() {
  check(kelm_runtime::align_up(5, 4) == 8 && kelm_runtime::align_down(5, 4) == 4,
        "align_up and align_down");
  // The two cases show the ranges are half-open: [0,4) and [3,8) share byte 3, while [0,4) and
  // [4,8) only touch at 4.
  check(kelm_runtime::ranges_overlap(0, 4, 3, 8) && !kelm_runtime::ranges_overlap(0, 4, 4, 8),
        "ranges_overlap");
  const Allocation allocation{.tensor = TensorId{3},
                              .tile = 0,
                              .address = 0xA0000,
                              .size = 0x1000,
                              .live_from = 0,
                              .live_until = 1,
                              .kind = {AllocationKind::Home{}}};
  // The range is address to address plus size: 0xA0000 + 0x1000 = 0xA1000.
  check(kelm_runtime::allocation_range(allocation) == AddressRange{0xA0000, 0xA1000},
        "allocation_range");

  const std::vector<AddressRange> allocations = {{0x60000, 0x60004}};
  const auto regions = kelm_runtime::executable_regions_for_tile(allocations, 0x5A000, {});
  check(regions && !regions->empty(), "executable_regions_for_tile");
  // The required size 16385 is one byte over 0x4000. The expected base, 0x64000, lies past the
  // allocation at 0x60000–0x60004.
  check(
      kelm_runtime::executable_region_base_for_tile(allocations, 0, 0x5A000, 16385, {}) == 0x64000u,
      "executable_region_base_for_tile");
  kelm_runtime::ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  // A graph with one tile and no phases must still yield a base.
  check(kelm_runtime::executable_region_base(graph, 0x5A000, 0x4000).has_value(),
        "executable_region_base");
  const std::vector<AddressRange> objects = {{0, 16}, {16, 24}};
  // Two adjacent objects, [0,16) and [16,24), go into one 0x100-byte gap, and each must get its
  // own relocation.
  const auto packed = kelm_runtime::pack_objects_in_gaps(0, objects, {{0x70000, 0x70100}}, "code");
  check(succeeded(packed, "pack_objects_in_gaps") && packed->relocations.size() == 2,
        "pack_objects_in_gaps");
  const auto executable =
      kelm_runtime::pack_executable_objects_for_tile(allocations, 0, 0x5A000, objects, {}, {});
  check(succeeded(executable, "pack_executable_objects_for_tile") &&
            executable->relocations.size() == 2,
        "pack_executable_objects_for_tile");

  // Unlike the executable base, the expected data base, 0x4C018, is not a multiple of 0x4000, only
  // of the alignment 4.
  check(kelm_runtime::data_region_base_for_tile(allocations, 0, 0x58000, 16, 4, {}) == 0x4C018u,
        "data_region_base_for_tile");
  const auto data =
      kelm_runtime::pack_data_objects_for_tile(allocations, 0, 0x58000, objects, false, {});
  check(succeeded(data, "pack_data_objects_for_tile") && data->relocations.size() == 2,
        "pack_data_objects_for_tile");
}

void check_templates() {
  using namespace kelm_runtime::static_codegen;
  // The count 2 matches the two entries in every column and value list passed to these records
  // below.
  TemplateRecords records = TemplateRecords::create(2);
  // The first column pushed into empty records gets index 0.
  check(records.push_column({value_word(1), value_word(2)}) == uint16_t{0},
        "TemplateRecords::push_column");
  check(records.words({symbol_word("a"), symbol_word("a")}).has_value(), "TemplateRecords::words");
  check(records.shared_word(value_word(9)).has_value(), "TemplateRecords::shared_word");
  // Values equal across every instance collapse to a constant instead of taking a record slot.
  check(records.values(std::vector<uint32_t>{7, 7}) == TemplateValue{TemplateValue::Constant{7}},
        "TemplateRecords::values");
  check(add_immediate_steps(1) >= 1, "add_immediate_steps");

  const LoweredTileProgram program = two_step_program();
  check(step_phase(program.steps[1]) == 1, "step_phase");
  // With one step per phase, phase range [1,2) maps to step range [1,2).
  check(phase_range_to_step_range(program, IndexRange{1, 2}) == IndexRange{1, 2},
        "phase_range_to_step_range");
  const auto ranges = phase_step_ranges(program, IndexRange{0, 2}, IndexRange{0, 2});
  // One step range is expected per phase of the two-phase program.
  check(ranges && ranges->size() == 2, "phase_step_ranges");

  // One region named "layer" with two instances, covering phases [0,1) and [1,2), one per step of
  // the program.
  const std::vector<kelm_runtime::StaticTemplateRegion> regions = {
      {.name = "layer", .phase_instances = {{0, 1}, {1, 2}}}};
  const auto plans = plan_static_templates(program, {}, {}, {}, regions, 0x70000);
  // A cursor past the start address 0x70000 shows the plan reserved space for the region.
  check(succeeded(plans, "plan_static_templates") && plans->plans.size() == 1 &&
            plans->cursor > 0x70000,
        "plan_static_templates");

  const LoweredComputeCommand first = lowered_command(0, 0x61000);
  const LoweredComputeCommand second = lowered_command(1, 0x62000);
  // Each instance has one call, and the calls point at the locals first and second, which must
  // outlive the planning call.
  const std::vector<InstanceComputeCalls> calls = {{&first}, {&second}};
  TemplateRecords compute_records = TemplateRecords::create(2);
  // The planned step keeps the operation name shared by both commands.
  const auto compute = plan_template_compute_step(calls, 0, compute_records, "layer", 0);
  check(succeeded(compute, "plan_template_compute_step") && compute->operation == "add_u32",
        "plan_template_compute_step");

  const auto patch = template_record_patch(std::vector{value_word(1)}, std::vector{value_word(2)});
  check(patch && patch->size() == 1, "template_record_patch");
  // Only the first of the four ranges is checked, for ending no later than 2.
  const std::array<IndexRange, 4> parts = template_patch_ranges(4, 2);
  check(parts[0] == IndexRange{0, 1} || parts[0].end <= 2, "template_patch_ranges");
  const std::array<IndexRange, 2> halves = template_patch_range_halves(IndexRange{0, 4});
  // The two halves must meet exactly, with no gap or overlap at the midpoint.
  check(halves[0].end == halves[1].start, "template_patch_range_halves");
  check(template_patch_group_span(IndexRange{0, 4}, *patch).has_value(),
        "template_patch_group_span");
  check(template_patch_storage_words_range(IndexRange{0, 4}, *patch) > 0,
        "template_patch_storage_words_range");

  // first and second differ only in phase and output address, and that is enough for them not to
  // share an ABI.
  check(same_compute_abi(first, first) && !same_compute_abi(first, second), "same_compute_abi");
  const auto runs = plan_exchange_compute_runs(program, {}, 0x70000, true);
  // With nothing to plan, no runs come back and the cursor stays at its start, 0x70000.
  check(runs && runs->runs.empty() && runs->cursor == 0x70000, "plan_exchange_compute_runs");

  LoweredTileProgram exchanges{.tile = 0, .steps = {}};
  // Two exchange steps with the same row, one per phase, mirroring the two template instances.
  for (uint64_t phase = 0; phase < 2; ++phase) {
    exchanges.steps.push_back({LoweredTileStep::Exchange{
        .phase = phase, .epoch = 0, .row = kelm_compiler::make_exchange_row({1, 2})}});
  }
  const std::vector<IndexRange> phase_steps = {{0, 1}, {1, 2}};
  const std::vector<uint32_t> row = {1, 2};
  // One input per instance: a distinct plan address each, the same normalized row, and no sender
  // patch.
  const std::vector<TemplateExchangeInputs> inputs = {
      {.plan_address = 0x71000, .normalized_row = row, .sender_patch = std::nullopt},
      {.plan_address = 0x72000, .normalized_row = row, .sender_patch = std::nullopt}};
  TemplateRecords exchange_records = TemplateRecords::create(2);
  check(succeeded(plan_template_exchange_step(exchanges, phase_steps, 0, inputs, exchange_records),
                  "plan_template_exchange_step"),
        "plan_template_exchange_step");
}

void check_profiling() {
  // Three phases in all: compute at 0 and 1, exchange at 2.
  Schedule schedule = two_phase_schedule();
  schedule.phases.push_back({Phase::Exchange{.transfers = {}}});
  const LoweredComputeCommand command = lowered_command(0, 0x61000);

  // Integers format as decimal, and tile addresses as lowercase hex with a 0x prefix.
  check(kelm_runtime::profile_metadata("count", uint64_t{3}).value == "3" &&
            kelm_runtime::profile_metadata("at", kelm_runtime::TileAddress{0x4C000}).value ==
                "0x4c000",
        "profile_metadata");
  check(
      kelm_runtime::compute_profile_step(0, command).kind == kelm_package::ProfileStepKind::Compute,
      "compute_profile_step");
  check(kelm_runtime::phase_compute_profile_step(schedule, 0, 0, 0).kind ==
            kelm_package::ProfileStepKind::Compute,
        "phase_compute_profile_step");
  check(kelm_runtime::idle_compute_profile_step(schedule, 0, OpId{0}, 0).kind ==
            kelm_package::ProfileStepKind::Idle,
        "idle_compute_profile_step");
  check(kelm_runtime::exchange_profile_step(schedule, 0, 0, 2, 0, true).kind ==
            kelm_package::ProfileStepKind::Exchange,
        "exchange_profile_step");
  check(kelm_runtime::synchronization_profile_step(schedule, 0, 0, 2, 0, true).kind ==
            kelm_package::ProfileStepKind::Synchronization,
        "synchronization_profile_step");

  // Three steps: the two compute steps, then an exchange at phase 2, matching the schedule's
  // exchange phase.
  LoweredTileProgram program = two_step_program();
  program.steps.push_back({LoweredTileStep::Exchange{
      .phase = 2, .epoch = 0, .row = kelm_compiler::make_exchange_row({1})}});
  // The exchange step yields two profile steps, as append_exchange_profile shows below, so three
  // lowered steps give four profile steps but only one boundary each.
  const kelm_runtime::ProfileSteps profiled =
      kelm_runtime::profile_steps(schedule, program, kelm_runtime::ProfileGranularity::Step);
  check(profiled.boundaries.size() == program.steps.size() && profiled.steps.size() == 4,
        "profile_steps");
  std::vector<kelm_package::ProfileStep> steps;
  // One boundary per lowered step; the call must set both flags at index 2, the exchange step.
  std::vector<kelm_runtime::ProfileBoundary> boundaries(program.steps.size());
  kelm_runtime::append_exchange_profile(schedule, program, steps, boundaries, 2, false);
  check(steps.size() == 2 && boundaries[2].after_sync && boundaries[2].after_step,
        "append_exchange_profile");
  kelm_package::ProfileStep exchange =
      kelm_runtime::exchange_profile_step(schedule, 0, 0, 2, 0, true);
  // Compacting may drop metadata but must never add entries.
  const size_t full = exchange.metadata.size();
  kelm_runtime::compact_exchange_profile(exchange);
  check(exchange.metadata.size() <= full, "compact_exchange_profile");
  check(kelm_runtime::lowered_step_phase(program.steps[2]) == 2, "lowered_step_phase");

  // A single tile profiling only the first step, with its counters at offset 0 of the host result.
  const kelm_runtime::ProfileLayout layout{.tiles = {{.steps = {profiled.steps[0]},
                                                      .file_offset = 0,
                                                      .physical_tile = 0,
                                                      .boundary_samples = false}},
                                           .output_offset = 0};
  // The step's two counters, 100 and 250, each in four bytes with the low byte first; the second
  // is checked as the end cycle.
  const std::vector<uint8_t> host_result = {100, 0, 0, 0, 250, 0, 0, 0};
  const auto report = layout.decode(host_result, 1'000'000'000);
  check(report && report->tiles[0].samples[0].end_cycle == 250, "ProfileLayout::decode");

  kelm_runtime::ExecutableGraph graph;
  graph.schedule = two_phase_schedule();
  // Tensor 1 is the output of phase 0's command, so the allocation's region should be named after
  // that producer.
  graph.schedule.allocations.push_back({.tensor = TensorId{1},
                                        .tile = 0,
                                        .address = 0xA0000,
                                        .size = 0x100,
                                        .live_from = 0,
                                        .live_until = 2,
                                        .kind = {AllocationKind::Home{}}});
  const auto memory = kelm_runtime::allocator_memory_profile(graph);
  check(memory && memory->tiles.size() == 1 &&
            memory->tiles[0].regions[0].name == "output of add_u32",
        "allocator_memory_profile");
  const KernelCommand& producer =
      std::get<Phase::Compute>(graph.schedule.phases[0].variant).commands[0];
  const std::string produced = kelm_runtime::allocation_command_name(producer);
  check(produced == "output of add_u32", "allocation_command_name");
  kelm_runtime::AllocationOutputNames output_names;
  // Output names are keyed by the producer's tile and output tensor.
  output_names.try_emplace(std::pair(producer.tile, producer.output), produced);
  const Allocation& allocation = graph.schedule.allocations[0];
  // With no bindings, the name comes from the output names map.
  check(kelm_runtime::allocation_profile_name(graph, allocation, {}, output_names) == produced,
        "allocation_profile_name");
  const std::vector<std::string_view> bindings = {"bias", "weights"};
  // Bindings take precedence over the producer name and are joined with ", " in the order given.
  check(kelm_runtime::allocation_profile_name(graph, allocation, bindings, output_names) ==
            "bias, weights",
        "allocation_profile_name with bindings");
}

void check_host_data() {
  using namespace kelm_runtime::blocked_data;
  const std::vector<float> block = {0.5f, 480.0f};
  // One scale for the whole block; the check expects 1 for a block whose largest value is 480.
  const int8_t scale = f143_scale(block);
  check(scale == 1, "f143_scale");
  // 0.5 must survive encoding and decoding at this scale exactly.
  check(f143_to_f32(f143_from_f32(0.5f, scale), scale) == 0.5f, "f143_from_f32 and f143_to_f32");
  check(kelm_runtime::host_transfer_phase_count(4) == 7u, "host_transfer_phase_count");
}

}  // namespace

// The groups run in order and all of them run even after a failure, so one run reports every
// failing check before the exit status.
int main() {
  check_records();
  check_topology();
  check_placement();
  check_templates();
  check_profiling();
  check_host_data();
  if (failures != 0) return 1;
  std::printf("api check: every listed operation ok\n");
  return 0;
}
