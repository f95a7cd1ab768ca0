// Planning the static templates of one tile.
//
// For each region of repeated work (a `StaticTemplateRegion`), the planner
// builds one list of template steps that serves all instances, one record per
// instance holding what differs, the shared words, the patches that walk the
// one record location from instance to instance, and the tile addresses of the
// record and of the patch storage, taken from an address cursor.
//
//   Result<StaticTemplatePlans> planned = plan_static_templates(
//       program, plan_addresses, plan_rows, plan_patches, regions, cursor);
//   if (planned) cursor = planned->cursor;  // the next free tile address
//
// Memory taken from the cursor for each region, in this order:
//
//   align 4 | record part 1: record_split words | record part 2: the rest
//   then, per instance, per patch segment (4 each): align 4 | segment storage
//
// A record has W slots; record_split = ceil(W / 2). The two parts lie back to
// back. The shared words take no memory here; whoever emits the plan places them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelm/compiler/schedule.h"
#include "kelm/export.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/ranges.h"
#include "kelm/runtime/static_codegen/patches.h"
#include "kelm/runtime/static_codegen/template_records.h"
#include "kelm/runtime/static_codegen/template_step.h"
#include "kelm/runtime/static_template_region.h"

namespace kelm_runtime::static_codegen {

// The plan of one template region.
struct StaticTemplatePlan {
  std::string name;
  std::vector<IndexRange> instance_steps;            // per instance, the program steps it covers
  std::vector<uint32_t> record_addresses;            // per instance, record slots 0..record_split
  std::vector<uint32_t> record_secondary_addresses;  // per instance, slots record_split..
  uint16_t record_split = 0;
  std::vector<std::vector<StaticTemplateRecordWord>> records;  // per instance, its record
  std::vector<std::vector<uint32_t>> patch_addresses;  // per instance, its 4 segment addresses
  std::vector<StaticTemplatePatch> patches;  // per instance, from the previous record; [0] empty
  uint32_t shared_address = 0;  // always 0: the shared words are placed by the consumer
  std::vector<StaticTemplateRecordWord> shared;
  std::vector<StaticTemplateStep> steps;  // in execution order

  bool operator==(const StaticTemplatePlan&) const = default;
};

// The plans of one tile, one per region in region order, and the first tile
// address after everything they placed.
struct StaticTemplatePlans {
  std::vector<StaticTemplatePlan> plans;
  uint32_t cursor = 0;

  bool operator==(const StaticTemplatePlans&) const = default;
};

// Plans every region of `program`. The n-th exchange step of the program owns
// entry n of `plan_addresses`, `plan_rows` and `plan_patches` (shorter lists
// leave later exchange steps without). `regions` follow each other in step
// order; `cursor` is the first free tile address. Without regions the cursor
// comes back unchanged.
//
// Fails, with nothing returned, with the first of:
//   "unused exchange plan while planning static templates" (and the "... plan
//     row ..." and "... plan patch ..." variants) for lists longer than the
//     program's exchange steps;
//   per region: "template {} requires at least two instances"; instance by
//     instance, the errors of `phase_range_to_step_range` and "template {}
//     instances must be ordered, contiguous, and non-overlapping"; "template
//     {} instances have different phase counts", "template {} spans {}
//     phases, more than the {} one template may hold" (see
//     MAX_TEMPLATE_PHASES), "template {} has {} instances of {} phases, more
//     than the {} instance phases one template may plan" (see
//     MAX_TEMPLATE_INSTANCE_PHASES), the errors of `phase_step_ranges`,
//     "template {} changes phase kind in phase {}", "template {} changes
//     exchange epoch count in phase {}", the errors of the step planners and
//     of `TemplateRecords` (which bounds the size of the records, see
//     MAX_TEMPLATE_RECORD_WORDS);
//   for all regions together, "static templates of one tile need at least
//     {} bytes, more than the tile's {} bytes of memory: ..." (see
//     `TileTemplateBudget`) as soon as the template steps and record words
//     planned so far, with the steps certain to follow, cannot fit one tile's
//     memory: a region's phases count before anything per phase is built, an
//     exchange phase's epochs and a compute phase's calls before they are
//     planned, and every record slot before it is added;
//   while laying out: "static template record cursor 0x{:x} cannot be rounded
//     up to a multiple of 4" (a cursor above 0xFFFFFFFC), "static template
//     record address overflow", "static template patch size overflow",
//     "static template patch address overflow".
[[nodiscard]] KELM_EXPORT Result<StaticTemplatePlans> plan_static_templates(
    const kelm_compiler::LoweredTileProgram& program, std::span<const uint32_t> plan_addresses,
    std::span<const std::vector<uint32_t>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, uint32_t cursor);

}  // namespace kelm_runtime::static_codegen
