/*
 * Tests allocator_memory_profile, which turns an ExecutableGraph's schedule allocations and
 * bindings into a MemoryProfile holding one entry per logical tile, each with its list of regions.
 * The helpers build home and staging allocations, bindings whose slices are given on logical
 * tiles, and graphs that carry host inputs. only_label_on_tile_0 runs the profile and reduces the
 * result to the name of the single region on tile 0. The cases cover several rules. Every device
 * tile is listed. Regions are named after the bindings that overlap them, or else after a
 * producer, a reader or the tensor. Regions are sorted, out-of-range tiles are rejected, and the
 * labels must match allocation_profile_name on randomly generated graphs.
 */
#include "kelm/runtime/profiling/allocator_memory_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kelm/exchange/topology.h"
#include "kelm/package/memory_window.h"
#include "kelm/runtime/profiling/testing/profiling_test_builder.h"

namespace kelm_runtime {
namespace {

using kelm_compiler::Allocation;
using kelm_compiler::AllocationKind;
using kelm_compiler::Schedule;
using kelm_package::Binding;
using kelm_package::RegionSlice;
using kelm_package::memory_profile::MemoryProfile;
using kelm_package::memory_profile::MemoryRegion;
using profiling_test::kernel;
using profiling_test::ScheduleBuilder;

// home() uses this as the default live_until. The largest-phase staging case uses it as a phase
// index that has no next phase.
constexpr uint64_t MAX_INDEX = std::numeric_limits<uint64_t>::max();

// The schedule and MemoryProfile::logical_tile use logical tiles, while RegionSlice::tile and
// MemoryProfile::physical_tile hold physical ones. Tests therefore convert through this mapping.
uint16_t physical_of(uint16_t logical) { return kelm_exchange::w240_logical_to_physical(logical); }

// A Home allocation. By default it is live for the whole run, from index 0 to MAX_INDEX.
Allocation home(uint64_t tensor, uint16_t tile, uint32_t address, uint32_t size,
                uint64_t live_from = 0, uint64_t live_until = MAX_INDEX) {
  return Allocation{.tensor = {tensor},
                    .tile = tile,
                    .address = address,
                    .size = size,
                    .live_from = live_from,
                    .live_until = live_until,
                    .kind = {AllocationKind::Home{}}};
}

// Reuses home() for the tensor, tile, a fixed address of 0xA0000 and a size of 0x100. It then
// swaps the kind for ExchangeStaging of `phase`.
Allocation staging(uint64_t tensor, uint16_t tile, uint64_t phase) {
  Allocation allocation = home(tensor, tile, 0xA0000, 0x100);
  allocation.kind = {AllocationKind::ExchangeStaging{phase}};
  return allocation;
}

// A binding with one slice per (logical tile, address, size).
struct SliceAt {
  uint16_t logical_tile;
  uint32_t address;
  uint64_t size;
};
// Each slice's logical tile is converted to a physical one, because RegionSlice stores physical
// tiles. file_offset is always 0.
Binding binding(std::string name, std::vector<SliceAt> slices) {
  Binding out{.name = std::move(name), .dtype = "f32", .shape = {1024}, .slices = {}};
  for (const SliceAt& slice : slices) {
    out.slices.push_back(RegionSlice{.tile = physical_of(slice.logical_tile),
                                     .tile_address = slice.address,
                                     .file_offset = 0,
                                     .size = slice.size});
  }
  return out;
}

// Only host_inputs are filled; host_outputs and outputs keep their defaults, and tests set them
// directly when needed.
ExecutableGraph graph_of(Schedule schedule, std::vector<Binding> host_inputs = {}) {
  ExecutableGraph graph;
  graph.schedule = std::move(schedule);
  graph.host_inputs = std::move(host_inputs);
  return graph;
}

// The label of the one region that `graph` has on logical tile 0.
std::string only_label_on_tile_0(const ExecutableGraph& graph) {
  const Result<MemoryProfile> profile = allocator_memory_profile(graph);
  // An error or an unexpected region count comes back as a string, so a failing EXPECT_EQ prints
  // the reason instead of stopping the test.
  if (!profile) return "error: " + profile.error().message;
  if (profile->tiles.empty() || profile->tiles[0].regions.size() != 1) return "no single region";
  return profile->tiles[0].regions[0].name;
}

// With 1472 tiles the profile must list every logical tile in order, with its physical tile, even
// when the tile has no allocations. Only tile 0 has an allocation. Its binding "left" covers
// exactly [0xA0000, 0xA1000), because 4096 is 0x1000, so the region is named "left".
TEST(AllocatorMemoryProfileTest, ProfilesEveryTileOfTheDevice) {
  Schedule schedule =
      ScheduleBuilder().tile_count(1472).allocation(home(3, 0, 0xA0000, 0x1000)).build();
  const ExecutableGraph graph = graph_of(schedule, {binding("left", {{0, 0xA0000, 4096}})});

  const Result<MemoryProfile> profile = allocator_memory_profile(graph);
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  EXPECT_EQ(profile->memory_base, kelm_package::TILE_MEMORY_BASE);
  EXPECT_EQ(profile->memory_size, kelm_package::TILE_MEMORY_SIZE);
  ASSERT_EQ(profile->tiles.size(), 1472u);
  for (uint16_t logical = 0; logical < 1472; ++logical) {
    EXPECT_EQ(profile->tiles[logical].logical_tile, logical);
    EXPECT_EQ(profile->tiles[logical].physical_tile, physical_of(logical));
    if (logical != 0) {
      EXPECT_TRUE(profile->tiles[logical].regions.empty()) << logical;
    }
  }
  EXPECT_THAT(profile->tiles[0].regions,
              testing::ElementsAre(MemoryRegion{.address = 0xA0000,
                                                .size = 0x1000,
                                                .category = "home",
                                                .name = "left",
                                                .tensor = 3,
                                                .live_from = 0,
                                                .live_until = MAX_INDEX}));
}

// Ranges are half-open. A slice overlaps when slice_start < allocation_end and allocation_start <
// slice_end. With no overlap the name falls back to "tensor 3 home", and several names are sorted
// and joined with ", ". For example, "low" covers [0x9F000, 0xA0001), which shares byte 0xA0000.
// "high" covers [0xA0FFF, 0xA100F), which shares byte 0xA0FFF. Together they give "high, low". The
// oversized slice at 0x90000 of size 2^40 passes the 32-bit window, yet it still counts.
TEST(AllocatorMemoryProfileTest, NamesAllocationsAfterOverlappingBindings) {
  // The allocation is [0xA0000, 0xA1000) of logical tile 0.
  struct Case {
    const char* name;
    std::vector<Binding> bindings;
    const char* expected;
  };
  const Case cases[] = {
      {"no binding", {}, "tensor 3 home"},
      {"same range", {binding("left", {{0, 0xA0000, 0x1000}})}, "left"},
      {"slice ends where the allocation starts",
       {binding("left", {{0, 0x9F000, 0x1000}})},
       "tensor 3 home"},
      {"slice starts where the allocation ends",
       {binding("left", {{0, 0xA1000, 0x10}})},
       "tensor 3 home"},
      {"one byte of overlap at each end",
       {binding("low", {{0, 0x9F000, 0x1001}}), binding("high", {{0, 0xA0FFF, 0x10}})},
       "high, low"},
      {"names sorted and joined",
       {binding("weights", {{0, 0xA0000, 0x800}}), binding("bias", {{0, 0xA0800, 0x800}})},
       "bias, weights"},
      {"one binding, two slices",
       {binding("weights", {{0, 0xA0000, 0x10}, {0, 0xA0100, 0x10}})},
       "weights"},
      {"slice on another tile", {binding("left", {{1, 0xA0000, 0x1000}})}, "tensor 3 home"},
      // The small slice ends before the allocation, but the wide one that
      // starts earlier still reaches it: the walk must not stop at the small one.
      {"wide earlier slice behind a short one",
       {binding("wide", {{0, 0x50000, 0x90000}}), binding("short", {{0, 0x60000, 0x10}})},
       "wide"},
      {"oversized slice saturates", {binding("huge", {{0, 0x90000, uint64_t{1} << 40}})}, "huge"},
      {"empty slice inside the allocation", {binding("empty", {{0, 0xA0800, 0}})}, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two tiles are used, so that the "slice on another tile" case puts its slice on a tile that
    // exists rather than one that is out of range.
    const Schedule schedule =
        ScheduleBuilder().tile_count(2).allocation(home(3, 0, 0xA0000, 0x1000)).build();
    EXPECT_EQ(only_label_on_tile_0(graph_of(schedule, c.bindings)), c.expected);
  }
}

// Slices from host_inputs, host_outputs and outputs all count. The three names each overlap 4
// bytes at the start of the allocation and come out sorted, whichever list they came from.
TEST(AllocatorMemoryProfileTest, ReadsBindingsOfAllThreeLists) {
  const Schedule schedule =
      ScheduleBuilder().tile_count(1).allocation(home(3, 0, 0xA0000, 0x1000)).build();
  ExecutableGraph graph = graph_of(schedule, {binding("in", {{0, 0xA0000, 4}})});
  graph.host_outputs = {binding("back", {{0, 0xA0004, 4}})};
  graph.outputs = {binding("out", {{0, 0xA0008, 4}})};
  EXPECT_EQ(only_label_on_tile_0(graph), "back, in, out");
}

// 0xFFFFFF00 + 0x200 runs past 2^32. The allocation's end must saturate rather than wrap to 0x100,
// otherwise the slice at 0xFFFFFFF0 would seem to lie beyond it.
TEST(AllocatorMemoryProfileTest, SaturatedAllocationEndStillFindsItsBinding) {
  const Schedule schedule =
      ScheduleBuilder().tile_count(1).allocation(home(3, 0, 0xFFFFFF00, 0x200)).build();
  EXPECT_EQ(only_label_on_tile_0(graph_of(schedule, {binding("top", {{0, 0xFFFFFFF0, 8}})})),
            "top");
}

// The cases show which source names an unbound allocation. A labelled command gives "output of
// <label>", otherwise the operation name is used. A gemm_ operation with both block coordinates
// gives a GEMM block name. The first producer on the same tile wins, then a reader of a staged
// tensor in the following phase. Otherwise the name is built from the tensor and its kind. Phase
// indices in these cases match positions in the schedule. In "staging read by the next phase",
// phase 4 is the exchange and phase 5 is the compute. There, tile 0's "other" command reads 8
// instead of 9, so proj's reading of 9 is what names the region.
TEST(AllocatorMemoryProfileTest, NamesUnboundAllocationsByProducerReaderOrTensor) {
  const auto proj = [](uint16_t tile, uint64_t output, std::vector<uint64_t> inputs = {}) {
    return kernel(tile, "matmul_f16", "", {64}, {{"label", "proj"}}, output, std::move(inputs));
  };
  Allocation alias = home(7, 0, 0xA0000, 0x100);
  alias.kind = {AllocationKind::HomeAlias{{2}}};
  struct Case {
    const char* name;
    Schedule schedule;
    const char* expected;
  };
  const Case cases[] = {
      {"output of a labelled command",
       ScheduleBuilder().compute(1, {proj(0, 3)}).allocation(home(3, 0, 0xA0000, 16)).build(),
       "output of proj"},
      {"output of an unlabelled command",
       ScheduleBuilder()
           .compute(1, {kernel(0, "add_u32", "elementwise", {64}, {}, 3)})
           .allocation(home(3, 0, 0xA0000, 16))
           .build(),
       "output of add_u32"},
      {"gemm accumulator block",
       ScheduleBuilder()
           .compute(
               1,
               {kernel(0, "gemm_f16_accumulate", "", {64},
                       {{"label", "proj"}, {"output_block_row", "2"}, {"output_block_column", "5"}},
                       3)})
           .allocation(home(3, 0, 0xA0000, 16))
           .build(),
       "GEMM accumulator block (2, 5)"},
      {"block coordinates without a gemm_ operation",
       ScheduleBuilder()
           .compute(
               1,
               {kernel(0, "matmul_f16", "", {64},
                       {{"label", "proj"}, {"output_block_row", "2"}, {"output_block_column", "5"}},
                       3)})
           .allocation(home(3, 0, 0xA0000, 16))
           .build(),
       "output of proj"},
      {"gemm without a column is named by its label",
       ScheduleBuilder()
           .compute(1, {kernel(0, "gemm_f16_accumulate", "", {64},
                               {{"label", "proj"}, {"output_block_row", "2"}}, 3)})
           .allocation(home(3, 0, 0xA0000, 16))
           .build(),
       "output of proj"},
      // Commands with many metadata entries are read by lookups, not a walk.
      {"gemm accumulator block among many entries",
       ScheduleBuilder()
           .compute(1, {kernel(0, "gemm_f16_accumulate", "", {64},
                               {{"a", "1"},
                                {"b", "2"},
                                {"c", "3"},
                                {"d", "4"},
                                {"e", "5"},
                                {"f", "6"},
                                {"label", "proj"},
                                {"output_block_row", "2"},
                                {"output_block_column", "5"},
                                {"z", "9"}},
                               3)})
           .allocation(home(3, 0, 0xA0000, 16))
           .build(),
       "GEMM accumulator block (2, 5)"},
      {"label among many entries",
       ScheduleBuilder()
           .compute(1, {kernel(0, "gemm_f16_accumulate", "", {64},
                               {{"a", "1"},
                                {"b", "2"},
                                {"c", "3"},
                                {"d", "4"},
                                {"e", "5"},
                                {"f", "6"},
                                {"g", "7"},
                                {"h", "8"},
                                {"label", "proj"},
                                {"output_block_row", "2"}},
                               3)})
           .allocation(home(3, 0, 0xA0000, 16))
           .build(),
       "output of proj"},
      {"first producer in schedule order wins",
       ScheduleBuilder()
           .exchange()
           .compute(1, {kernel(0, "first_op", "", {64}, {}, 3)})
           .compute(2, {kernel(0, "second_op", "", {64}, {}, 3)})
           .allocation(home(3, 0, 0xA0000, 16))
           .build(),
       "output of first_op"},
      {"producer on another tile does not count",
       ScheduleBuilder().compute(1, {proj(1, 3)}).allocation(home(3, 0, 0xA0000, 16)).build(),
       "tensor 3 home"},
      {"staging read by the next phase",
       ScheduleBuilder()
           .compute(1)
           .compute(1)
           .compute(1)
           .compute(1)
           .exchange()
           .compute(2, {proj(1, 20, {9}), kernel(0, "other", "", {64}, {}, 20, {8}),
                        proj(0, 21, {8, 9})})
           .allocation(staging(9, 0, 4))
           .build(),
       "input to proj"},
      {"producer wins over the reader of a staged tensor",
       ScheduleBuilder()
           .compute(1, {kernel(0, "make", "", {64}, {}, 9)})
           .exchange()
           .compute(2, {proj(0, 4, {9})})
           .allocation(staging(9, 0, 1))
           .build(),
       "output of make"},
      {"staging read by an unlabelled command",
       ScheduleBuilder()
           .exchange()
           .compute(2, {kernel(0, "add_u32", "", {64}, {}, 4, {9})})
           .allocation(staging(9, 0, 0))
           .build(),
       "input to add_u32"},
      {"staging before an exchange phase",
       ScheduleBuilder().exchange().exchange().allocation(staging(9, 0, 0)).build(),
       "tensor 9 staging for phase 0"},
      {"staging in the last phase",
       ScheduleBuilder().compute(1).exchange().allocation(staging(9, 0, 1)).build(),
       "tensor 9 staging for phase 1"},
      // Phase 2^64 - 1 has no next phase; wrapping would find phase 0's reader.
      {"staging in the largest phase index",
       ScheduleBuilder().compute(2, {proj(0, 4, {9})}).allocation(staging(9, 0, MAX_INDEX)).build(),
       "tensor 9 staging for phase 18446744073709551615"},
      {"alias", ScheduleBuilder().allocation(alias).build(), "tensor 7 alias of 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case builders set no tile count, so each copy is given 2 tiles before profiling. This
    // puts tile 1 in range for the "producer on another tile" case.
    Schedule schedule = c.schedule;
    schedule.tile_count = 2;
    EXPECT_EQ(only_label_on_tile_0(graph_of(schedule)), c.expected);
  }
}

// A binding that overlaps the allocation takes precedence over the add_u32 command that produces
// tensor 3.
TEST(AllocatorMemoryProfileTest, BindingNameWinsOverProducer) {
  const Schedule schedule = ScheduleBuilder()
                                .tile_count(1)
                                .compute(1, {kernel(0, "add_u32", "", {64}, {}, 3)})
                                .allocation(home(3, 0, 0xA0000, 16))
                                .build();
  EXPECT_EQ(only_label_on_tile_0(graph_of(schedule, {binding("sum", {{0, 0xA0000, 16}})})), "sum");
}

// On tile 0, regions sort by address, then live_from, then live_until, and ties keep their stored
// order. At 0x90000 the keys are tensor 4 (2,8), tensors 5 and 6 (2,9 each, so 5 stays first) and
// tensor 2 (3,4), followed by tensor 1 at 0xA0000. Tensor 9 sits on tile 2, which is past
// tile_count. It is left out rather than raising an error, as tiles().size() == 2 shows.
TEST(AllocatorMemoryProfileTest, OrdersRegionsByAddressThenLifetimeAndSetsCategories) {
  Allocation alias = home(5, 0, 0x90000, 16, 2, 9);
  alias.kind = {AllocationKind::HomeAlias{{1}}};
  Allocation staged = home(6, 0, 0x90000, 16, 2, 9);
  staged.kind = {AllocationKind::ExchangeStaging{0}};
  const Schedule schedule = ScheduleBuilder()
                                .tile_count(2)
                                .allocation(home(1, 0, 0xA0000, 16, 0, 5))
                                .allocation(home(2, 0, 0x90000, 16, 3, 4))
                                .allocation(alias)  // ties with `staged` on all three keys
                                .allocation(home(4, 0, 0x90000, 16, 2, 8))
                                .allocation(staged)
                                .allocation(home(8, 1, 0x10, 16))
                                .allocation(home(9, 2, 0x10, 16))  // beyond tile_count
                                .build();
  const Result<MemoryProfile> profile = allocator_memory_profile(graph_of(schedule));
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  ASSERT_EQ(profile->tiles.size(), 2u);
  std::vector<std::pair<uint64_t, std::string>> order;
  for (const MemoryRegion& region : profile->tiles[0].regions) {
    order.emplace_back(*region.tensor, region.category);
  }
  EXPECT_THAT(order, testing::ElementsAre(std::pair<uint64_t, std::string>{4, "home"},
                                          std::pair<uint64_t, std::string>{5, "home_alias"},
                                          std::pair<uint64_t, std::string>{6, "exchange_staging"},
                                          std::pair<uint64_t, std::string>{2, "home"},
                                          std::pair<uint64_t, std::string>{1, "home"}));
  ASSERT_EQ(profile->tiles[1].regions.size(), 1u);
  EXPECT_EQ(profile->tiles[1].regions[0].tensor, 8u);
}

// Addresses that differ in every byte, many of them shared, and lifetimes
// that often tie: the order must still be (address, live_from, live_until),
// then the stored order.
TEST(AllocatorMemoryProfileTest, OrdersRegionsWhoseAddressesDifferInEveryByte) {
  // The seed is fixed, so every run is the same. 600 allocations draw from only 40 addresses and
  // from lifetimes 0..2, so ties on all three keys are common.
  std::mt19937 random(77);
  std::vector<uint32_t> addresses;
  for (int i = 0; i < 40; ++i) addresses.push_back(static_cast<uint32_t>(random()));
  ScheduleBuilder builder;
  builder.tile_count(1);
  std::vector<Allocation> allocations;
  for (uint64_t tensor = 0; tensor < 600; ++tensor) {
    allocations.push_back(
        home(tensor, 0, addresses[random() % addresses.size()], 16, random() % 3, random() % 3));
    builder.allocation(allocations.back());
  }
  // Tensor numbers follow the stored order.
  std::ranges::sort(allocations, {}, [](const Allocation& allocation) {
    return std::tuple(allocation.address, allocation.live_from, allocation.live_until,
                      allocation.tensor.index);
  });
  std::vector<uint64_t> expected;
  for (const Allocation& allocation : allocations) expected.push_back(allocation.tensor.index);

  const Result<MemoryProfile> profile = allocator_memory_profile(graph_of(builder.build()));
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  std::vector<uint64_t> order;
  for (const MemoryRegion& region : profile->tiles[0].regions) order.push_back(*region.tensor);
  EXPECT_EQ(order, expected);
}

// The device has 1472 logical tiles (0..1471). A tile count of 1473 is therefore rejected at
// logical tile 1472. The second case appends a slice with the raw physical tile 1472, which skips
// physical_of, and the error names the binding that holds that slice.
TEST(AllocatorMemoryProfileTest, RejectsTilesTheDeviceDoesNotHave) {
  struct Case {
    const char* name;
    ExecutableGraph graph;
    const char* message;
  };
  ExecutableGraph bad_slice =
      graph_of(ScheduleBuilder().tile_count(1).build(), {binding("left", {{0, 0xA0000, 4}})});
  bad_slice.host_inputs[0].slices.push_back(
      RegionSlice{.tile = 1472, .tile_address = 0xA0000, .file_offset = 0, .size = 4});
  const Case cases[] = {
      {"tile count beyond the device", graph_of(ScheduleBuilder().tile_count(1473).build()),
       "logical tile 1472 is out of range"},
      {"binding slice on a physical tile beyond the device", bad_slice,
       "physical tile 1472 of binding left is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<MemoryProfile> profile = allocator_memory_profile(c.graph);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error().message, c.message);
  }
}

// One slice over the whole window keeps every earlier interval "reachable",
// so a search that only stops at the running maximum of ends visits every
// slice for every allocation. The result must not depend on how it searches.
TEST(AllocatorMemoryProfileTest, OneSliceOverTheWholeWindowBesideManyEmptySlices) {
  // 30000 allocations of 16 bytes lie back to back from 0x10000, and each has an empty slice at
  // its start address. An empty slice [a, a) at an allocation's start fails allocation_start <
  // slice_end, so it does not overlap. The extra allocation [0x10008, 0x10018) holds the empty
  // slice at 0x10010 strictly inside it, which does overlap. The slice "all", [0, 0xFFFFFFFF),
  // overlaps every allocation.
  constexpr uint32_t COUNT = 30'000;
  ScheduleBuilder schedule;
  schedule.tile_count(1);
  Binding empty = binding("empty", {});
  for (uint32_t i = 0; i < COUNT; ++i) {
    schedule.allocation(home(i, 0, 0x10000 + 16 * i, 16));
    empty.slices.push_back(RegionSlice{
        .tile = physical_of(0), .tile_address = 0x10000 + 16 * i, .file_offset = 0, .size = 0});
  }
  // An empty slice strictly inside an allocation does overlap it.
  schedule.allocation(home(COUNT, 0, 0x10000 + 8, 16));
  const ExecutableGraph graph =
      graph_of(schedule.build(), {binding("all", {{0, 0, 0xFFFFFFFF}}), empty});

  const Result<MemoryProfile> profile = allocator_memory_profile(graph);
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  const std::vector<MemoryRegion>& regions = profile->tiles[0].regions;
  ASSERT_EQ(regions.size(), COUNT + 1);
  for (const MemoryRegion& region : regions) {
    EXPECT_EQ(region.name, *region.tensor == COUNT ? "all, empty" : "all") << *region.tensor;
  }
}

// The whole-graph labels against the per-allocation rules with a brute-force
// overlap search, on generated bindings, producers and staged readers.
TEST(AllocatorMemoryProfileTest, LabelsMatchThePerAllocationRulesOnGeneratedGraphs) {
  // Over 10 seeded rounds this builds 3-tile schedules of 8 phases, each phase either an exchange
  // or compute commands with random tiles, operations and metadata. It adds 60 allocations, some
  // on tile 3 past the tile count, some of size 0 or 0xFFFFFFFF, and some with staging or alias
  // kinds. It also adds four bindings whose slices are sometimes 2^33 bytes. Each profile label is
  // checked against allocation_profile_name, fed with a brute-force overlap search.
  std::mt19937 random(4242);
  const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const char* const names[] = {"a", "b", "c", "d"};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ScheduleBuilder builder;
    builder.tile_count(3);
    for (int phase = 0; phase < 8; ++phase) {
      if (below(2) == 0) {
        builder.exchange();
        continue;
      }
      std::vector<kelm_compiler::KernelCommand> commands;
      for (uint32_t n = below(6); n > 0; --n) {
        profiling_test::Metadata metadata;
        if (below(2) == 0) metadata["label"] = "c" + std::to_string(n);
        // This replaces the whole metadata, so commands with block coordinates never carry a label
        // as well.
        if (below(3) == 0) metadata = {{"output_block_row", "1"}, {"output_block_column", "2"}};
        commands.push_back(kernel(static_cast<uint16_t>(below(3)),
                                  below(2) == 0 ? "gemm_f16" : "add_u32", "", {64}, metadata,
                                  below(12), {below(12), below(12)}));
      }
      builder.compute(static_cast<uint64_t>(phase), std::move(commands));
    }
    for (int n = 0; n < 60; ++n) {
      // Addresses on a coarse grid so that touching and equal ranges are common.
      Allocation allocation = home(below(12), static_cast<uint16_t>(below(4)), 0x100 * below(32),
                                   below(4) == 0 ? 0xFFFFFFFF : 0x80 * below(6));
      if (below(3) == 0) allocation.kind = {AllocationKind::ExchangeStaging{below(10)}};
      if (below(5) == 0) allocation.kind = {AllocationKind::HomeAlias{{below(12)}}};
      builder.allocation(allocation);
    }
    std::vector<Binding> bindings;
    for (const char* name : names) {
      std::vector<SliceAt> slices;
      for (uint32_t n = below(6); n > 0; --n) {
        slices.push_back({static_cast<uint16_t>(below(3)), 0x100 * below(32),
                          below(6) == 0 ? uint64_t{1} << 33 : 0x40 * uint64_t{below(8)}});
      }
      bindings.push_back(binding(name, slices));
    }
    const ExecutableGraph graph = graph_of(builder.build(), bindings);

    // try_emplace keeps the first command for each (tile, output) pair, so this map reproduces the
    // "first producer in schedule order wins" rule.
    AllocationOutputNames output_names;
    for (const kelm_compiler::Phase& phase : graph.schedule.phases) {
      if (const auto* compute = std::get_if<kelm_compiler::Phase::Compute>(&phase.variant)) {
        for (const kelm_compiler::KernelCommand& command : compute->commands) {
          output_names.try_emplace(std::pair(command.tile, command.output),
                                   allocation_command_name(command));
        }
      }
    }
    const Result<MemoryProfile> profile = allocator_memory_profile(graph);
    ASSERT_TRUE(profile.has_value()) << profile.error().message;
    ASSERT_EQ(profile->tiles.size(), 3u);
    for (const Allocation& allocation : graph.schedule.allocations) {
      // Tiles 3 and above lie beyond tile_count and have no region list.
      if (allocation.tile >= 3) continue;
      // Both ends saturate at 0xFFFFFFFF. An allocation at 0x1F00 of size 0xFFFFFFFF ends at
      // 0xFFFFFFFF, not at 0x1F00 + 0xFFFFFFFF. A slice's size is clamped before the add so that
      // 2^33 cannot push the sum further.
      const uint64_t end =
          std::min<uint64_t>(uint64_t{allocation.address} + allocation.size, 0xFFFFFFFF);
      std::vector<std::string_view> overlapping;
      for (const Binding& b : bindings) {
        for (const RegionSlice& slice : b.slices) {
          const uint64_t slice_end = std::min<uint64_t>(
              slice.tile_address + std::min<uint64_t>(slice.size, 0xFFFFFFFF), 0xFFFFFFFF);
          if (slice.tile == physical_of(allocation.tile) && slice.tile_address < end &&
              allocation.address < slice_end) {
            overlapping.push_back(b.name);
          }
        }
      }
      // Names are sorted and de-duplicated, because a binding with several overlapping slices is
      // named only once.
      std::ranges::sort(overlapping);
      overlapping.erase(std::unique(overlapping.begin(), overlapping.end()), overlapping.end());
      const std::string expected =
          allocation_profile_name(graph, allocation, overlapping, output_names);
      const std::vector<MemoryRegion>& regions = profile->tiles[allocation.tile].regions;
      // Regions are sorted and randomly drawn allocations can repeat, so the matching region is
      // searched for rather than taken by position.
      EXPECT_TRUE(std::ranges::any_of(regions,
                                      [&](const MemoryRegion& region) {
                                        return region.tensor == allocation.tensor.index &&
                                               region.address == allocation.address &&
                                               region.size == allocation.size &&
                                               region.name == expected;
                                      }))
          << "tensor " << allocation.tensor.index << " expected " << expected;
    }
  }
}

}  // namespace
}  // namespace kelm_runtime
