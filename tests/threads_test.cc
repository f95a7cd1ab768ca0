// Every family of the library called from two threads at once on the same
// read-only inputs must give exactly what a single-threaded call gives. The
// library keeps no state, so this holds by construction; the test keeps it
// so. Under ThreadSanitizer (the `tsan` preset) any data race on hidden
// shared state is reported as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelm/exchange/topology.h"
#include "kelm/runtime/blocked_data/f143.h"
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
#include "kelm/runtime/profiling/testing/profiling_test_builder.h"
#include "kelm/runtime/static_codegen/patches.h"
#include "kelm/runtime/static_codegen/phase_ranges.h"
#include "kelm/runtime/static_codegen/plan.h"
#include "kelm/runtime/static_codegen/run_tables.h"
#include "kelm/runtime/static_codegen/template_records.h"
#include "kelm/runtime/static_codegen/testing/test_programs.h"

namespace kelm_runtime {
namespace {

namespace sc = static_codegen;
namespace bd = blocked_data;
using kelm_compiler::LoweredTileProgram;
using kelm_exchange::sans;

// Calls `call` once alone, then `rounds` times in each of two threads that
// start together, and counts the results that differ from the lone one.
template <typename Call>
int mismatches_from_two_threads(Call call, int rounds = 4) {
  // The lone call runs on the calling thread before either worker exists, so the reference result
  // cannot be touched by the concurrent calls it is later compared with.
  const auto expected = call();
  // Atomic because both threads may record a mismatch at the same moment; a plain int incremented
  // from two threads would itself be a data race that ThreadSanitizer reports.
  std::atomic<int> mismatches{0};
  // Each thread arrives and then blocks until both have arrived, so the two loops overlap instead
  // of the first finishing before the second is scheduled.
  std::latch start(2);
  const auto body = [&] {
    start.arrive_and_wait();
    for (int i = 0; i < rounds; ++i) {
      // Only operator== is required of the result type. With the default of 4 rounds the count
      // runs from 0 to 8.
      if (!(call() == expected)) mismatches.fetch_add(1);
    }
  };
  std::thread first(body);
  std::thread second(body);
  first.join();
  second.join();
  // Both joins finish before this load, so every increment either thread made is visible here.
  return mismatches.load();
}

// The lambda captures by reference and re-evaluates the expression on every call, and #call turns
// the expression into text so a failure names the call that differed.
#define EXPECT_SAME_FROM_TWO_THREADS(call) \
  EXPECT_EQ(mismatches_from_two_threads([&] { return call; }), 0) << #call

// ---------------------------------------------------------------- placement

struct PlacementInputs {
  // Ranges are written {start, end}; the constructor takes end minus start as a size, so the first
  // range gives 4 and the second gives 0x1F0.
  std::vector<AddressRange> allocations = {
      {0x60000, 0x60004}, {0x6C010, 0x6C200}, {0x90000, 0x90100}, {0xA8000, 0xB0000}};
  std::vector<AddressRange> reserved = {{0x74000, 0x74010}};
  std::vector<AddressRange> available = {{0xC0000, 0xC8000}};
  std::vector<AddressRange> objects;
  std::vector<AddressRange> gaps = {{0x100, 0x200}, {0x300, 0x340}, {0x1004, 0x2000}};
  ExecutableGraph graph;

  PlacementInputs() {
    for (uint32_t i = 0; i < 24; ++i)
      objects.push_back({i * 0x1000, i * 0x1000 + 8 + (i * 37) % 0x700});
    for (uint16_t tile = 0; tile < 4; ++tile) {
      for (const AddressRange& range : allocations) {
        // Every tile gets each range shifted by tile * 0x100, so tile 3's copy of the first range
        // starts at 0x60300. The tensor id equals the tile.
        graph.schedule.allocations.push_back(
            kelm_compiler::Allocation{.tensor = {tile},
                                      .tile = tile,
                                      .address = range.start + tile * 0x100,
                                      .size = range.end - range.start,
                                      .live_from = 0,
                                      .live_until = 1,
                                      .kind = {}});
      }
    }
    // Matches the four tiles pushed by the loop above.
    graph.schedule.tile_count = 4;
  }
};

TEST(ThreadsTest, PlacementGivesTheSameResultsOnTwoThreads) {
  // Built once and const, so both threads read the same objects and nothing in the test writes to
  // them while they run.
  const PlacementInputs in;
  // The inputs reach the full work of each call, not an early failure.
  ASSERT_TRUE(pack_executable_objects_for_tile(in.allocations, 3, 0x5A000, in.objects, in.reserved,
                                               in.available));
  ASSERT_TRUE(
      pack_data_objects_for_tile(in.allocations, 3, 0x5A000, in.objects, false, in.reserved));
  ASSERT_TRUE(executable_region_base(in.graph, 0x5A000, 0x4000));
  EXPECT_SAME_FROM_TWO_THREADS(executable_regions_for_tile(in.allocations, 0x5A000, in.reserved));
  EXPECT_SAME_FROM_TWO_THREADS(
      executable_region_base_for_tile(in.allocations, 3, 0x5A000, 0x5000, in.reserved));
  EXPECT_SAME_FROM_TWO_THREADS(executable_region_base(in.graph, 0x5A000, 0x4000));
  EXPECT_SAME_FROM_TWO_THREADS(pack_executable_objects_for_tile(
      in.allocations, 3, 0x5A000, in.objects, in.reserved, in.available));
  EXPECT_SAME_FROM_TWO_THREADS(
      data_region_base_for_tile(in.allocations, 3, 0x5A000, 0x2000, 64, in.reserved));
  EXPECT_SAME_FROM_TWO_THREADS(
      pack_data_objects_for_tile(in.allocations, 3, 0x5A000, in.objects, false, in.reserved));
  EXPECT_SAME_FROM_TWO_THREADS(pack_objects_in_gaps(3, in.objects, in.gaps, "static data"));
  // Index 1 is tile 0's second range, because the allocations are pushed tile by tile.
  EXPECT_SAME_FROM_TWO_THREADS(allocation_range(in.graph.schedule.allocations[1]));
}

// ----------------------------------------------------------- static templates

// One layer (exchange, two calls) repeated `layers` times, one phase pair per
// layer, with plan inputs for every exchange.
sc::test_programs::TemplateInputs repeated_layers(uint32_t layers) {
  using sc::test_programs::TileProgram;
  TileProgram program(7);
  sc::test_programs::TemplateInputs in;
  StaticTemplateRegion region{.name = "layer", .phase_instances = {}};
  for (uint32_t layer = 0; layer < layers; ++layer) {
    // Each layer uses two phases: the exchange is in phase 2 * layer and both computes are in the
    // phase after it, so layer 5 uses phases 10 and 11.
    const uint64_t phase = 2 * layer;
    // The second argument is false for layers 0, 3, 6 and so on. The first compute's output and
    // second input move with the layer, while the second compute is the same in every layer.
    program.exchange(phase, layer % 3 != 0)
        .compute(phase + 1, {.operation = "gemm_f16",
                             .output = 0x80000 + 0x100 * layer,
                             .inputs = {0x50000, 0x54000 + 0x40 * layer},
                             .arguments = {layer}})
        .compute(phase + 1, {.operation = "add_f16",
                             .output = 0x80000,
                             .inputs = {0x50000, 0x58000},
                             .arguments = {}});
    // The plan word of layer 2 sits at 0x52040 and its patch at 0x52044, four bytes further on;
    // the patched instruction also changes with the layer.
    in.plan_addresses.push_back(0x52000 + 0x20 * layer);
    // Layer 3 gives the row {1, 2, 3, 9}.
    in.plan_rows.push_back({1, 2, layer, layer * layer});
    in.plan_patches.push_back(sc::StaticPlanPatch{.word_address = 0x52004 + 0x20 * layer,
                                                  .word_offset = 1,
                                                  .instruction = 0x78001238 + layer});
    // Each instance spans the layer's phase pair, so layer 1 gives {2, 4}.
    region.phase_instances.push_back({phase, phase + 2});
  }
  in.program = program.build();
  in.regions = {region};
  in.cursor = 0x53002;
  return in;
}

// A template's records built column by column; compared by what they hold.
std::pair<std::vector<sc::TemplateRecords::Column>, std::vector<sc::StaticTemplateRecordWord>>
interned(const std::vector<std::vector<uint32_t>>& columns) {
  // Sized by the first column, so `columns` must not be empty; here it holds 40 columns of 6
  // values each.
  sc::TemplateRecords records = sc::TemplateRecords::create(columns.front().size());
  for (const auto& column : columns) {
    // Any failing column gives an empty pair, so two threads that fail in the same way still
    // compare equal.
    if (!records.values(column)) return {};
  }
  // The two vectors are returned instead of the records object, so the comparison uses the
  // vectors' ==.
  return {records.rows, records.shared};
}

TEST(ThreadsTest, StaticCodegenGivesTheSameResultsOnTwoThreads) {
  const sc::test_programs::TemplateInputs encoder = sc::test_programs::encoder_layer_inputs();
  const sc::test_programs::TemplateInputs layers = repeated_layers(48);
  for (const auto* in : {&encoder, &layers}) {
    const auto planned = sc::plan_static_templates(in->program, in->plan_addresses, in->plan_rows,
                                                   in->plan_patches, in->regions, in->cursor);
    // Planning must succeed with exactly one plan first, so the concurrent checks compare full
    // plans rather than two copies of the same error.
    ASSERT_TRUE(planned) << planned.error().message;
    ASSERT_EQ(planned->plans.size(), 1u);
    EXPECT_SAME_FROM_TWO_THREADS(sc::plan_static_templates(
        in->program, in->plan_addresses, in->plan_rows, in->plan_patches, in->regions, in->cursor));
    EXPECT_SAME_FROM_TWO_THREADS(
        sc::plan_exchange_compute_runs(in->program, in->plan_addresses, 0x60001, true));
    EXPECT_SAME_FROM_TWO_THREADS(sc::phase_range_to_step_range(in->program, {2, 4}));
    EXPECT_SAME_FROM_TWO_THREADS(
        sc::phase_step_ranges(in->program, {0, in->program.steps.size()}, {0, 4}));
  }
  // A program that is one long exchange/compute run.
  sc::test_programs::TileProgram run_program(3);
  std::vector<uint32_t> run_plans;
  // 64 exchange/compute pairs; the exchange flag is false when i is a multiple of 5, and plan
  // words are 4 bytes apart.
  for (uint32_t i = 0; i < 64; ++i) {
    run_program.exchange(2 * i, i % 5 != 0).compute(2 * i + 1);
    run_plans.push_back(0x52000 + 4 * i);
  }
  const LoweredTileProgram runs = run_program.build();
  // A non-empty result shows the run planner does real work on these inputs before the threads
  // compare it.
  ASSERT_FALSE(sc::plan_exchange_compute_runs(runs, run_plans, 0x60000, true)->runs.empty());
  EXPECT_SAME_FROM_TWO_THREADS(sc::plan_exchange_compute_runs(runs, run_plans, 0x60000, true));

  std::vector<std::vector<uint32_t>> columns;
  for (uint32_t c = 0; c < 40; ++c) {
    std::vector<uint32_t> column;
    for (uint32_t i = 0; i < 6; ++i)
      column.push_back(c % 4 == 0 ? 7 : (c % 7) * 0x100 + i * (c % 3));
    columns.push_back(column);
  }
  EXPECT_SAME_FROM_TWO_THREADS(interned(columns));
  // The two records differ in their first three words and agree in the last.
  const std::vector<sc::StaticTemplateRecordWord> before = {
      sc::value_word(1), sc::value_word(0x100000), sc::symbol_word("a"), sc::value_word(9)};
  const std::vector<sc::StaticTemplateRecordWord> after = {sc::value_word(2), sc::value_word(1),
                                                           sc::symbol_word("b"), sc::value_word(9)};
  EXPECT_SAME_FROM_TWO_THREADS(sc::template_record_patch(before, after));
}

// ------------------------------------------------------------------ profiling

struct ProfilingInputs {
  ExecutableGraph graph;
  std::vector<LoweredTileProgram> programs;
  std::vector<uint8_t> host_result;

  ProfilingInputs() {
    using namespace profiling_test;
    ScheduleBuilder schedule;
    schedule.tile_count(4);
    // Six layers, each an exchange of two transfers followed by compute on tiles 0 to 2; tile 3 is
    // given no kernel command.
    for (uint64_t layer = 0; layer < 6; ++layer) {
      schedule.exchange({transfer(0, 1, layer, 64), transfer(2, 3, layer + 1, 128)});
      std::vector<kelm_compiler::KernelCommand> commands;
      for (uint16_t tile = 0; tile < 3; ++tile) {
        commands.push_back(
            kernel(tile, tile == 0 ? "gemm_f16" : "add_f16", "elementwise", {64, 8},
                   {{"label", "proj"}, {"output_block_row", "2"}, {"output_block_column", "5"}},
                   layer, {layer + 1}));
      }
      schedule.compute(layer, commands);
    }
    for (uint16_t tile = 0; tile < 4; ++tile) {
      for (uint64_t tensor = 0; tensor < 6; ++tensor) {
        // On each tile, tensor t sits at 0x60000 + 0x100 * t and is live from t to t + 2. Even
        // tensors are Home and odd ones are exchange staging with 2 * t, so tensor 3 gives
        // ExchangeStaging{6}.
        schedule.allocation(kelm_compiler::Allocation{
            .tensor = {tensor},
            .tile = tile,
            .address = static_cast<uint32_t>(0x60000 + 0x100 * tensor),
            .size = 0x80,
            .live_from = tensor,
            .live_until = tensor + 2,
            .kind = tensor % 2 == 0
                        ? kelm_compiler::AllocationKind{kelm_compiler::AllocationKind::Home{}}
                        : kelm_compiler::AllocationKind{
                              kelm_compiler::AllocationKind::ExchangeStaging{2 * tensor}}});
      }
    }
    graph.schedule = schedule.build();
    graph.host_inputs.push_back(
        kelm_package::Binding{.name = "weights",
                              .dtype = "f16",
                              .shape = {64},
                              .slices = {{.tile = kelm_exchange::w240_logical_to_physical(1),
                                          .tile_address = 0x60100,
                                          .file_offset = 0,
                                          .size = 0x40}}});
    for (uint16_t tile = 0; tile < 4; ++tile) {
      ProgramBuilder program(tile);
      for (uint64_t layer = 0; layer < 6; ++layer) {
        // Even tiles pass sans(1) and odd tiles pass sans(0).
        program.exchange(2 * layer, 0, {sans(tile % 2 == 0 ? 1 : 0)});
        // Tile 3 idles in every compute phase, matching the schedule, which gives it no kernel.
        if (tile < 3) {
          program.compute(
              lowered(2 * layer + 1, tile == 0 ? "gemm_f16" : "add_f16", "elementwise"));
        } else {
          program.idle(layer, 2 * layer + 1);
        }
      }
      programs.push_back(program.build());
    }
    // 1024 bytes of i * 7 + 3 truncated to 8 bits; i = 40 gives 283, which is stored as 27.
    for (uint32_t i = 0; i < 1024; ++i) host_result.push_back(static_cast<uint8_t>(i * 7 + 3));
  }
};

TEST(ThreadsTest, ProfilingGivesTheSameResultsOnTwoThreads) {
  const ProfilingInputs in;
  const kelm_compiler::Schedule& schedule = in.graph.schedule;
  ProfileLayout layout{.tiles = {}, .output_offset = 16};
  // Each tile's sample block starts where the previous one ends, since the offset grows by each
  // block's size.
  uint64_t offset = 0;
  for (const LoweredTileProgram& program : in.programs) {
    for (const ProfileGranularity granularity :
         {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
      EXPECT_SAME_FROM_TWO_THREADS(profile_steps(schedule, program, granularity));
    }
    const ProfileSteps steps = profile_steps(schedule, program, ProfileGranularity::Step);
    // Tiles 0 and 2 take boundary samples and tiles 1 and 3 do not, so both block sizes occur.
    const bool boundary = program.tile % 2 == 0;
    layout.tiles.push_back(ProfileTileLayout{.steps = steps.steps,
                                             .file_offset = offset,
                                             .physical_tile = program.tile,
                                             .boundary_samples = boundary});
    offset += profile_sample_block_size(steps.steps.size(), boundary).value();
  }
  // Decoding and the memory profile must succeed alone before the threads compare them.
  ASSERT_TRUE(layout.decode(in.host_result, 1'500'000'000));
  ASSERT_TRUE(allocator_memory_profile(in.graph));
  EXPECT_SAME_FROM_TWO_THREADS(layout.decode(in.host_result, 1'500'000'000));
  EXPECT_SAME_FROM_TWO_THREADS(allocator_memory_profile(in.graph));
  // Step 1 of tile 0's program is its first compute, because the builder put the layer-0 exchange
  // at step 0.
  const auto& command =
      *std::get<kelm_compiler::LoweredTileStep::Compute>(in.programs[0].steps[1].variant).command;
  EXPECT_SAME_FROM_TWO_THREADS(compute_profile_step(1, command));
  EXPECT_SAME_FROM_TWO_THREADS(phase_compute_profile_step(schedule, 1, 0, 3));
  EXPECT_SAME_FROM_TWO_THREADS(idle_compute_profile_step(schedule, 0, {1}, 3));
  EXPECT_SAME_FROM_TWO_THREADS(exchange_profile_step(schedule, 2, 0, 2, 0, true));
  EXPECT_SAME_FROM_TWO_THREADS(synchronization_profile_step(schedule, 2, 0, 2, 0, false));
}

// ------------------------------------------------------- host data and others

struct Encoded {
  std::vector<uint8_t> codes;
  std::vector<int8_t> scales;
  std::vector<float> decoded;
  bool ok = false;
  // The defaulted == compares codes, scales, decoded values and the flag together.
  bool operator==(const Encoded&) const = default;
};

TEST(ThreadsTest, HostDataPathGivesTheSameResultsOnTwoThreads) {
  std::vector<float> values;
  // The fixed seed and unsigned arithmetic, which wraps modulo 2^32, give the same 4096 values on
  // every run.
  uint32_t state = 12345;
  for (int i = 0; i < 4096; ++i) {
    state = state * 1664525u + 1013904223u;
    // The state is read as signed and scaled by 1e-6 times a factor from 1 to 17, so both signs
    // and several magnitudes appear.
    values.push_back(static_cast<float>(static_cast<int32_t>(state)) * 1e-6f * (i % 17 + 1));
  }
  const auto blocked = [&] {
    Encoded out;
    out.codes.resize(values.size());
    out.scales.resize(bd::f143_block_count(values.size(), 32).value());
    out.decoded.resize(values.size());
    // && runs the decode only after a successful encode, and `ok` is true only if both succeed.
    out.ok = bd::f143_encode_blocked(values, 32, out.codes, out.scales).has_value() &&
             bd::f143_decode_blocked(out.codes, out.scales, 32, out.decoded).has_value();
    // NaN-free input, so decoded floats compare by value.
    return out;
  };
  EXPECT_SAME_FROM_TWO_THREADS(blocked());
  const auto single = [&] {
    std::vector<uint8_t> codes(values.size());
    // A failed encode returns an empty vector, which never equals a successful 4096-byte result.
    if (!bd::f143_encode(values, -3, codes)) return std::vector<uint8_t>{};
    return codes;
  };
  EXPECT_SAME_FROM_TWO_THREADS(single());
  EXPECT_SAME_FROM_TWO_THREADS(bd::f143_scale(values));
  EXPECT_SAME_FROM_TWO_THREADS(host_transfer_phase_count(1023));
  EXPECT_SAME_FROM_TWO_THREADS(kelm_exchange::Topology::w240());
  EXPECT_SAME_FROM_TWO_THREADS(kelm_exchange::Topology::w240().physical(1472).has_value());
}

}  // namespace
}  // namespace kelm_runtime
