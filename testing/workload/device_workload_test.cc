/*
 * Checks the device workload generator on a small workload of 3 layers and 160 tiles: that it is
 * deterministic and that deep copies share no boxes, that its counts match the model's shape, that
 * every planning and profiling family accepts it, and that annotations change only labels and
 * input addresses. All tests read one workload built on first use by `small_workload`; only the
 * determinism and annotation tests build more. The profiling part builds `ProfileSteps` per
 * program with `profile_steps`, feeds them to `make_profile_run` and decodes the layout, so it
 * depends on those steps marking exactly each program's step ends.
 */
#include "testing/workload/device_workload.h"

#include <algorithm>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "gtest/gtest.h"
#include "kelm/runtime/placement/data_placement.h"
#include "kelm/runtime/placement/executable_placement.h"
#include "kelm/runtime/profiling/allocator_memory_profile.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "kelm/runtime/static_codegen/plan.h"
#include "kelm/runtime/static_codegen/run_tables.h"

namespace kelm_workload {
namespace {

using kelm_compiler::LoweredTileStep;

// Small enough for the sanitizer builds, large enough for every tile role
// (io tiles every 23rd, idle tiles every 16th, far transfers 64 tiles away).
constexpr uint32_t LAYERS = 3;
// 160 tiles cover two full blocks of 64 and part of a third, so block rows 0 to 2 occur in the
// annotation labels.
constexpr uint16_t TILES = 160;

// A function-local static, built once and shared by every test here; tests must only read it.
const DeviceWorkload& small_workload() {
  static const DeviceWorkload workload = make_device_workload(LAYERS, TILES);
  return workload;
}

TEST(DeviceWorkload, IsDeterministicAndDeepCopiesShareNothing) {
  const DeviceWorkload& first = small_workload();
  const DeviceWorkload second = make_device_workload(LAYERS, TILES);
  EXPECT_EQ(first, second);
  // A different layer count must give a different workload, so equality is not trivially true.
  EXPECT_NE(first, make_device_workload(LAYERS + 1, TILES));

  const DeviceWorkload copy = deep_copy(first);
  EXPECT_EQ(copy, first);
  for (size_t t = 0; t < first.programs.size(); ++t) {
    for (size_t s = 0; s < first.programs[t].steps.size(); ++s) {
      const auto& original = first.programs[t].steps[s].variant;
      const auto& copied = copy.programs[t].steps[s].variant;
      // Rows and commands are boxes: inequality here means the copy holds new boxes, while the
      // equality above showed their contents match. Steps that are neither exchange nor compute
      // have no box and are skipped.
      if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&original)) {
        ASSERT_NE(exchange->row, std::get<LoweredTileStep::Exchange>(copied).row);
      } else if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&original)) {
        ASSERT_NE(compute->command, std::get<LoweredTileStep::Compute>(copied).command);
      }
    }
  }
}

TEST(DeviceWorkload, HasTheShapeOfTheModel) {
  const DeviceWorkload& workload = small_workload();
  const WorkloadCounts counts = count(workload);
  // With 3 layers this is 2 + 8 * 3 + 3 = 29 phases.
  EXPECT_EQ(counts.phases, PROLOGUE_PHASES + LAYER_PHASES * LAYERS + EPILOGUE_PHASES);
  EXPECT_EQ(workload.programs.size(), TILES);
  EXPECT_EQ(workload.placement.size(), TILES);
  EXPECT_EQ(workload.codegen.size(), TILES);
  // At least two layers give exactly one region, with one phase instance per layer.
  ASSERT_EQ(workload.template_regions.size(), 1u);
  EXPECT_EQ(workload.template_regions[0].phase_instances.size(), LAYERS);

  // Every kind of allocation and step is present.
  std::set<size_t> kinds;
  for (const auto& allocation : workload.graph.schedule.allocations) {
    // The variant index tells the allocation kinds apart; the three expected are Home, HomeAlias
    // and ExchangeStaging.
    kinds.insert(allocation.kind.variant.index());
  }
  EXPECT_EQ(kinds.size(), 3u);
  std::set<size_t> step_kinds;
  for (const auto& program : workload.programs) {
    for (const auto& step : program.steps) step_kinds.insert(step.variant.index());
  }
  // Every alternative of the lowered step variant must occur somewhere on the 160 tiles.
  EXPECT_EQ(step_kinds.size(), 3u);

  // The exchange inputs line up with the exchange steps.
  for (size_t t = 0; t < TILES; ++t) {
    const auto& program = workload.programs[t];
    const size_t exchanges = std::ranges::count_if(program.steps, [](const auto& step) {
      return std::holds_alternative<LoweredTileStep::Exchange>(step.variant);
    });
    // Codegen inputs hold one entry per exchange step, so all three vectors must match the
    // exchange count.
    ASSERT_EQ(workload.codegen[t].plan_addresses.size(), exchanges);
    ASSERT_EQ(workload.codegen[t].plan_rows.size(), exchanges);
    ASSERT_EQ(workload.codegen[t].plan_patches.size(), exchanges);
  }
}

TEST(DeviceWorkload, EveryFamilySucceeds) {
  const DeviceWorkload& workload = small_workload();
  uint64_t runs = 0;
  for (size_t t = 0; t < TILES; ++t) {
    SCOPED_TRACE(t);
    const TilePlacementInput& place = workload.placement[t];
    auto code = kelm_runtime::pack_executable_objects_for_tile(
        place.allocations, place.tile, place.runtime_end, place.code_objects, place.reserved, {});
    ASSERT_TRUE(code) << code.error().message;
    // Each code object and each data object must get exactly one relocation.
    EXPECT_EQ(code->relocations.size(), place.code_objects.size());
    auto data =
        kelm_runtime::pack_data_objects_for_tile(place.allocations, place.tile, place.runtime_end,
                                                 place.data_objects, false, place.reserved);
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_EQ(data->relocations.size(), place.data_objects.size());

    const TileCodegenInput& codegen = workload.codegen[t];
    auto plans = kelm_runtime::static_codegen::plan_static_templates(
        workload.programs[t], codegen.plan_addresses, codegen.plan_rows, codegen.plan_patches,
        workload.template_regions, codegen.cursor);
    ASSERT_TRUE(plans) << plans.error().message;
    // The single template region yields one plan, with one record per layer instance.
    ASSERT_EQ(plans->plans.size(), 1u);
    EXPECT_EQ(plans->plans[0].records.size(), LAYERS);

    auto tables = kelm_runtime::static_codegen::plan_exchange_compute_runs(
        workload.programs[t], codegen.plan_addresses, codegen.cursor, true);
    ASSERT_TRUE(tables) << tables.error().message;
    runs += tables->runs.size();
  }
  // The two reduction rounds of every layer form a run on the reducing tiles.
  EXPECT_GT(runs, uint64_t{TILES} * LAYERS / 2);

  auto memory = kelm_runtime::allocator_memory_profile(workload.graph);
  ASSERT_TRUE(memory) << memory.error().message;
  // Binding names, producer names, staged-input names and fallbacks all occur.
  const std::string labels[] = {"layer0.w_qkv",
                                "input_ids",
                                "GEMM accumulator block (",
                                "output of layer2.gelu",
                                "input to layer1.attn_reduce",
                                " alias of "};
  std::set<std::string> found;
  for (const auto& tile : memory->tiles) {
    for (const auto& region : tile.regions) {
      for (const std::string& label : labels) {
        if (region.name.find(label) != std::string::npos) found.insert(label);
      }
    }
  }
  for (const std::string& label : labels) EXPECT_TRUE(found.contains(label)) << label;

  for (auto granularity :
       {kelm_runtime::ProfileGranularity::Phase, kelm_runtime::ProfileGranularity::Step}) {
    SCOPED_TRACE(debug_text(granularity));
    std::vector<kelm_runtime::ProfileSteps> steps;
    for (const auto& program : workload.programs) {
      steps.push_back(kelm_runtime::profile_steps(workload.graph.schedule, program, granularity));
    }
    const DeviceProfileRun run = make_profile_run(workload, steps);
    auto report = run.layout.decode(run.host_result, run.clock_hz);
    ASSERT_TRUE(report) << report.error().message;
    ASSERT_EQ(report->tiles.size(), TILES);
    bool wrapped = false;
    for (size_t t = 0; t < TILES; ++t) {
      const auto& samples = report->tiles[t].samples;
      // Each sample of the decoded report corresponds to one profile step of the same tile.
      ASSERT_EQ(samples.size(), steps[t].steps.size());
      for (size_t k = 0; k < samples.size(); ++k) {
        // Durations are small however the counter wraps.
        ASSERT_LT(samples[k].end_cycle - samples[k].start_cycle, 1u << 14);
        // A wrap shows either inside one sample (end before start) or between samples (a start
        // before the previous start).
        wrapped |= samples[k].end_cycle < samples[k].start_cycle ||
                   (k > 0 && samples[k].start_cycle < samples[k - 1].start_cycle);
      }
    }
    // The counters start near 2^32, so even this small run must wrap at both granularities.
    EXPECT_TRUE(wrapped);
  }
}

// The annotated workload changes the compute commands' labels and input
// addresses only, per tile, and makes most step descriptions distinct.
TEST(DeviceWorkload, AnnotationsNameTheBlockAndMoveInputsPerTile) {
  const DeviceWorkload& plain = small_workload();
  const DeviceWorkload annotated = with_instance_annotations(plain);
  EXPECT_EQ(annotated.graph.schedule.allocations, plain.graph.schedule.allocations);
  ASSERT_EQ(annotated.programs.size(), plain.programs.size());
  std::set<std::string> labels;
  size_t commands = 0;
  for (size_t t = 0; t < plain.programs.size(); ++t) {
    const auto& before = plain.programs[t].steps;
    const auto& after = annotated.programs[t].steps;
    ASSERT_EQ(after.size(), before.size());
    for (size_t s = 0; s < before.size(); ++s) {
      const auto* was = std::get_if<LoweredTileStep::Compute>(&before[s].variant);
      const auto* now = std::get_if<LoweredTileStep::Compute>(&after[s].variant);
      if (was == nullptr) {
        // Exchange and idle steps must come through unchanged.
        EXPECT_EQ(after[s], before[s]);
        continue;
      }
      ASSERT_NE(now, nullptr);
      const std::string& label = now->command->metadata.at("label");
      // For t = 70 the suffix is " block 1.6".
      EXPECT_EQ(label, was->command->metadata.at("label") + " block " + std::to_string(t / 64) +
                           "." + std::to_string(t % 64));
      for (size_t i = 0; i < was->command->input_addresses.size(); ++i) {
        EXPECT_EQ(now->command->input_addresses[i],
                  was->command->input_addresses[i] + 16 * (plain.programs[t].tile % 61));
      }
      // Only inputs move; outputs stay where the plain workload put them.
      EXPECT_EQ(now->command->output_address, was->command->output_address);
      labels.insert(label);
      ++commands;
    }
  }
  // All labels are distinct, so layer, operation and block together name every compute command
  // once.
  EXPECT_EQ(labels.size(), commands);  // one label per command: layer, operation and block
}

}  // namespace
}  // namespace kelm_workload
