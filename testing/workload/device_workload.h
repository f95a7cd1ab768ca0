// A deterministic, device-scale input for every planning and profiling family.
//
// `make_device_workload(layers)` builds a transformer-like program for the
// whole 1472-tile device: a prologue (token ids to the tiles, embedding), then
// `layers` identical layer sections of LAYER_PHASES phases each, then an
// epilogue (gather, final norm, hand-off to the host-output tiles):
//
//   phase              kind      epochs  work
//   0                  exchange  1       token ids from the input tiles
//   1                  compute           embedding gather
//   2 + 8l + 0         exchange  2       activations to the next tile (+ a far tile)
//   2 + 8l + 1         compute           qkv gemm (every working tile)
//   2 + 8l + 2         exchange  1       keys/values to the head tiles
//   2 + 8l + 3         compute           attention scores, softmax (head tiles)
//   2 + 8l + 4         exchange  1       partial sums (reduction tiles)
//   2 + 8l + 5         compute           reduce_add (reduction tiles)
//   2 + 8l + 6         exchange  1       partial sums again
//   2 + 8l + 7         compute           reduce_add at the same addresses, gelu
//   2 + 8L + 0 .. 2    exchange, compute, exchange: final norm and output
//
// Every tile has at least one step in every phase (inactive exchange rows,
// idle compute steps), so the one static template region (one instance per
// layer) plans on every tile. Allocations cover `Home` (weights, outputs),
// `HomeAlias` (in-place views) and `ExchangeStaging` (received data); host
// bindings with slices lie on a subset of the tiles.
//
//   const kelm_workload::DeviceWorkload& w = kelm_workload::make_device_workload(48);
//   w.programs.size();  // 1472, index = logical tile
//   // profile it, then decode a simulated run:
//   std::vector<kelm_runtime::ProfileSteps> steps = ...;  // one per program
//   kelm_workload::DeviceProfileRun run = kelm_workload::make_profile_run(w, steps);
//   auto report = run.layout.decode(run.host_result, run.clock_hz);
//
// The generator uses its own fixed-seed generator: the same arguments give
// the same workload on every platform and library version.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelm/compiler/schedule.h"
#include "kelm/runtime/executable_graph.h"
#include "kelm/runtime/profiling/device_profile_report.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "kelm/runtime/ranges.h"
#include "kelm/runtime/static_codegen/patches.h"
#include "kelm/runtime/static_template_region.h"

namespace kelm_workload {

inline constexpr uint16_t DEVICE_TILES = 1472;
// Phases of one layer section, and of the prologue and the epilogue.
inline constexpr uint64_t LAYER_PHASES = 8;
inline constexpr uint64_t PROLOGUE_PHASES = 2;
inline constexpr uint64_t EPILOGUE_PHASES = 3;

// One tile's placement inputs, in the form the placement functions take.
struct TilePlacementInput {
  uint16_t tile = 0;
  uint32_t runtime_end = 0;
  std::vector<kelm_runtime::AddressRange> allocations;  // every allocation of the tile
  // Exchange plans and template records live here; placement must keep out.
  std::vector<kelm_runtime::AddressRange> reserved;
  std::vector<kelm_runtime::AddressRange> code_objects;  // offsets in the tile's code image
  std::vector<kelm_runtime::AddressRange> data_objects;  // offsets in the tile's data image

  bool operator==(const TilePlacementInput&) const = default;
};

// One tile's inputs to `plan_static_templates` and `plan_exchange_compute_runs`:
// one entry per exchange step of the tile's program, in step order.
struct TileCodegenInput {
  std::vector<uint32_t> plan_addresses;          // multiples of 4
  std::vector<std::vector<uint32_t>> plan_rows;  // normalised rows
  std::vector<std::optional<kelm_runtime::static_codegen::StaticPlanPatch>> plan_patches;
  uint32_t cursor = 0;  // first free address after the plans

  bool operator==(const TileCodegenInput&) const = default;
};

struct DeviceWorkload {
  uint32_t layers = 0;
  kelm_runtime::ExecutableGraph graph;                      // schedule, bindings with slices
  std::vector<kelm_compiler::LoweredTileProgram> programs;  // index = logical tile
  // One region per repeated layer section (empty with fewer than two layers).
  std::vector<kelm_runtime::StaticTemplateRegion> template_regions;
  std::vector<TilePlacementInput> placement;  // per tile
  std::vector<TileCodegenInput> codegen;      // per tile

  bool operator==(const DeviceWorkload&) const = default;
};

// The workload of `layers` layer sections on the first `tiles` logical tiles
// (the whole device by default; fewer keep tests cheap). Deterministic.
// `tiles` must lie in 1..1472.
DeviceWorkload make_device_workload(uint32_t layers, uint16_t tiles = DEVICE_TILES);

// A copy that shares nothing with `workload`: exchange rows and compute
// commands are copied into new boxes, not shared.
DeviceWorkload deep_copy(const DeviceWorkload& workload);

// The workload with per-instance annotations, as a compiler that names
// every kernel call writes them: each command's "label" also names its
// tile's block ("layer3.qkv block 2.17": block row and column of 64), and
// each tile reads its inputs at addresses of its own (the lowered commands'
// input addresses move by a multiple of 16 bytes that depends on the tile).
// The schedule's commands carry the same labels. Only the descriptions
// change: phases, steps, transfers and allocations stay as they are, so a
// profiled run takes the same cycles.
DeviceWorkload with_instance_annotations(const DeviceWorkload& workload);

// A profiled run of the workload, ready to decode.
struct DeviceProfileRun {
  kelm_runtime::ProfileLayout layout;
  std::vector<uint8_t> host_result;
  uint64_t clock_hz = 0;
};

// Every SLOW_TILE_PERIOD-th logical tile (0, 64, 128, ...) runs its kernels a
// quarter longer than the others in every phase. These tiles hold every role
// of the workload (working, head, softmax, reducing, activating; tile 0 is an
// io tile too), so every compute phase has a slow tile among those that work
// longest. A run may take another period; 0 means no slow tiles at all.
inline constexpr uint16_t SLOW_TILE_PERIOD = 64;
bool slow_tile(uint16_t logical_tile, uint32_t period = SLOW_TILE_PERIOD);

// A simulated run of the workload on the device, as its profile would record
// it: the layout of one tile per program (steps[i] belongs to programs[i], in
// logical order, on the tile's physical number), every fifth tile writing
// shared boundaries and the others start/end pairs, and the host result.
//
// The device model, in cycles of one clock that every tile's counter shows
// (the low 32 bits, starting near 2^32 so that long runs wrap):
// - Every tile starts at cycle 0 and runs its lowered program in order.
// - A kernel costs a fixed setup plus its work (the product of its shape;
//   multiply-accumulates for a matrix product), plus a deterministic jitter of
//   up to 1/16; on a slow tile (slow_tile with `slow_tile_period`) a quarter
//   more. An idle step costs
//   a few cycles. After either, the runtime takes a few cycles that no sample
//   covers (a gap between samples in the start/end form).
// - An exchange step's synchronisation is a barrier of every tile whose
//   program holds an exchange step of the same (phase, epoch): a tile's
//   synchronisation sample starts when it arrives, and ends on every tile at
//   the latest arrival plus a fixed latency.
// - The exchange follows at once and runs in lockstep: the same cycles on
//   every tile, a fixed setup plus the largest number of bytes that any tile
//   sends or receives in the phase (the schedule's transfers), at 4 bytes a
//   cycle. The schedule does not split a phase's transfers by epoch, so
//   every epoch of a phase takes that long.
// The profile's boundaries say where its steps end, so a sample covers the
// same cycles at every granularity. Deterministic; `steps` must have one entry
// per program, as profile_steps gives it for that program (its boundaries
// must mark exactly its steps' ends), and the programs' exchange steps must
// let every barrier complete; anything else stops the process with an
// internal-error text.
DeviceProfileRun make_profile_run(const DeviceWorkload& workload,
                                  std::span<const kelm_runtime::ProfileSteps> steps,
                                  uint32_t slow_tile_period = SLOW_TILE_PERIOD);

// The same run for a compact profile of the workload (one profile tile per
// program): the same host result, and a layout naming the profile's tiles.
struct DeviceCompactProfileRun {
  kelm_runtime::DeviceProfileLayout layout;
  std::vector<uint8_t> host_result;
  uint64_t clock_hz = 0;
};
DeviceCompactProfileRun make_profile_run(const DeviceWorkload& workload,
                                         const kelm_runtime::DeviceProfile& profile,
                                         uint32_t slow_tile_period = SLOW_TILE_PERIOD);

// Size figures, for reports and sanity checks.
struct WorkloadCounts {
  uint64_t phases = 0;
  uint64_t allocations = 0;
  uint64_t lowered_steps = 0;
  uint64_t exchange_steps = 0;
  uint64_t compute_commands = 0;  // in the schedule
  uint64_t transfers = 0;
  uint64_t binding_slices = 0;
};
WorkloadCounts count(const DeviceWorkload& workload);

}  // namespace kelm_workload
