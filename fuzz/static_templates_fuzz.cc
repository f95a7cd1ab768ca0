// plan_static_templates on small programs and regions.
//
// A successful plan must hold for every input: one plan per region, each
// instance mapped to the steps of its phases, one record per instance of equal
// length, patches that walk the first record through every later one, record
// and patch storage laid out from the cursor without overlap, and template
// steps whose operands read back, instance by instance, the values of the
// program's own calls and exchanges. A failing call returns only an error
// (any error: the planner bounds what it builds and may refuse large plans).
// The same call made twice gives the same plan.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "kelm/runtime/static_codegen/phase_ranges.h"
#include "kelm/runtime/static_codegen/plan.h"
#include "program_model.h"
#include "template_model.h"

namespace {

namespace sc = kelm_runtime::static_codegen;
using kelm_compiler::LoweredTileStep;
using kelm_runtime::IndexRange;
using Word = sc::StaticTemplateRecordWord;

// The word `value` reads for instance `row` of `plan`.
Word read_back(const sc::StaticTemplatePlan& plan, const sc::TemplateValue& value, size_t row) {
  // A constant reads the same word for every instance, so `row` plays no part in it.
  if (const auto* constant = std::get_if<sc::TemplateValue::Constant>(&value.variant)) {
    return sc::value_word(constant->value);
  }
  if (const auto* shared = std::get_if<sc::TemplateValue::Shared>(&value.variant)) {
    FUZZ_CHECK(shared->index < plan.shared.size(), "shared index past the list");
    return plan.shared[shared->index];
  }
  // A record value reads this instance's own record, which is where one instance's word can differ
  // from another's.
  if (const auto* record = std::get_if<sc::TemplateValue::Record>(&value.variant)) {
    FUZZ_CHECK(record->slot < plan.records[row].size(), "slot past the record");
    return plan.records[row][record->slot];
  }
  // The remaining alternative is taken as a RecordOffset; std::get throws bad_variant_access if
  // the variant holds anything else.
  const auto& offset = std::get<sc::TemplateValue::RecordOffset>(value.variant);
  FUZZ_CHECK(offset.slot < plan.records[row].size(), "slot past the record");
  const auto* base = std::get_if<Word::Value>(&plan.records[row][offset.slot].variant);
  FUZZ_CHECK(base != nullptr, "offset from a symbol slot");
  // The sum is formed in 64 bits and cast back, so it wraps modulo 2^32: a base of 0xFFFFFFFF with
  // offset 2 reads as 1.
  return sc::value_word(static_cast<uint32_t>(int64_t{base->value} + offset.offset));
}

// Everything one plan_static_templates call takes, drawn once and handed unchanged to both calls
// and to the checks.
struct Inputs {
  kelm_compiler::LoweredTileProgram program;
  // The three plan lists are indexed by an exchange's position among all exchange steps of the
  // program, as check_phase_steps counts it.
  std::vector<uint32_t> plan_addresses;
  std::vector<std::vector<uint32_t>> plan_rows;
  std::vector<std::optional<sc::StaticPlanPatch>> plan_patches;
  std::vector<kelm_runtime::StaticTemplateRegion> regions;
  // Lowest address the plans may place storage at; check_plans expects the planner's returned
  // cursor to grow from it.
  uint32_t cursor = 0;
};

// Builds one compute step in `phase`; addresses come mostly from four fixed slots so instances of
// one call often agree or differ only slightly.
LoweredTileStep compute_step(FuzzedDataProvider& data, uint64_t phase) {
  kelm_compiler::LoweredComputeCommand command;
  command.phase = phase;
  command.specialization.operation = data.ConsumeBool() ? "add_f16" : "gemm_f16";
  // Gives one of 0x50000, 0x50100, 0x50200 or 0x50300.
  const auto pick = [&] { return 0x50000 + 0x100 * data.ConsumeIntegralInRange<uint32_t>(0, 3); };
  // One draw in sixteen gives an arbitrary output address instead of a slot.
  command.output_address =
      data.ConsumeIntegralInRange<int>(0, 15) == 0 ? data.ConsumeIntegral<uint32_t>() : pick();
  // Usually two inputs; one draw in eight takes 0 to 3, so instances of one call can differ in
  // operand count.
  const size_t inputs =
      data.ConsumeIntegralInRange<int>(0, 7) == 0 ? data.ConsumeIntegralInRange<size_t>(0, 3) : 2;
  for (size_t i = 0; i < inputs; ++i) {
    command.inputs.push_back({i});
    command.input_addresses.push_back(pick());
  }
  // The bound is drawn before the count: half the time 0 or 1 arguments, otherwise up to 6, each 0
  // to 2 so values repeat across instances.
  const size_t arguments = data.ConsumeIntegralInRange<size_t>(0, data.ConsumeBool() ? 1 : 6);
  for (size_t i = 0; i < arguments; ++i)
    command.arguments.push_back(data.ConsumeIntegralInRange<uint32_t>(0, 2));
  return kelm_compiler::make_compute_step(command);
}

// The program always has tile 7 and 1 to 12 phases; `exchanges` counts every exchange step so the
// plan lists can be sized against it.
Inputs draw(FuzzedDataProvider& data) {
  Inputs in;
  in.program.tile = 7;
  const uint64_t phase_count = data.ConsumeIntegralInRange<uint64_t>(1, 12);
  size_t exchanges = 0;
  for (uint64_t phase = 0; phase < phase_count; ++phase) {
    const int kind = data.ConsumeIntegralInRange<int>(0, 9);
    // Kind 9, one draw in ten, gives a phase of 0 to 3 steps of any kind; any other kind gives 1
    // or 2 steps all of kind % 3, so kind 4 gives compute only.
    const size_t steps = kind == 9 ? data.ConsumeIntegralInRange<size_t>(0, 3)
                                   : data.ConsumeIntegralInRange<size_t>(1, 2);
    for (size_t s = 0; s < steps; ++s) {
      // Phases of one kind, and now and then a mixed one.
      const int step_kind = kind == 9 ? data.ConsumeIntegralInRange<int>(0, 2) : kind % 3;
      // Step kind 0 is an exchange whose epoch is its position within the phase, 1 a compute call,
      // 2 an idle step with an empty op.
      if (step_kind == 0) {
        std::vector<uint32_t> row = {kelm_exchange::sans(data.ConsumeBool() ? 1 : 0)};
        in.program.steps.push_back({LoweredTileStep::Exchange{
            .phase = phase, .epoch = s, .row = kelm_compiler::make_exchange_row(row)}});
        ++exchanges;
      } else if (step_kind == 1) {
        in.program.steps.push_back(compute_step(data, phase));
      } else {
        in.program.steps.push_back({LoweredTileStep::IdleCompute{.op = {}, .phase = phase}});
      }
    }
  }
  // Per exchange step: a plan address, a row and maybe a sender patch; the
  // lists are now and then shorter or longer than the exchanges.
  const auto list_length = [&] {
    // Each list draws its own length: one time in ten one short, one in ten one long, otherwise
    // exactly one per exchange; with 3 exchanges that is 2, 4 or 3.
    switch (data.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        // Keeps the size from wrapping below zero when the program has no exchanges.
        return exchanges == 0 ? size_t{0} : exchanges - 1;
      case 1:
        return exchanges + 1;
      default:
        return exchanges;
    }
  };
  in.plan_addresses.resize(list_length());
  for (uint32_t& address : in.plan_addresses) {
    // Plan addresses come from four values, 0x52000 to 0x52060 in steps of 0x20.
    address = 0x52000 + 0x20 * data.ConsumeIntegralInRange<uint32_t>(0, 3);
  }
  in.plan_rows.resize(list_length());
  for (auto& row : in.plan_rows) {
    // Rows hold 0 to 4 words, each 0 to 2.
    row.resize(data.ConsumeIntegralInRange<size_t>(0, 4));
    for (uint32_t& word : row) word = data.ConsumeIntegralInRange<uint32_t>(0, 2);
  }
  in.plan_patches.resize(list_length());
  for (auto& patch : in.plan_patches) {
    // Half the entries get a sender patch; the rest stay empty optionals.
    if (data.ConsumeBool()) {
      patch = sc::StaticPlanPatch{
          .word_address = 0x52000 + 4 * data.ConsumeIntegralInRange<uint32_t>(0, 3),
          .word_offset = data.ConsumeIntegralInRange<uint16_t>(0, 2),
          .instruction = 0x78001238 + data.ConsumeIntegralInRange<uint32_t>(0, 1)};
    }
  }
  // Regions of equally wide instances that follow one another, now and then not.
  const size_t region_count = data.ConsumeIntegralInRange<size_t>(0, 3);
  // Phase at which the next instance starts; it carries over from one region to the next.
  uint64_t next = 0;
  for (size_t r = 0; r < region_count; ++r) {
    kelm_runtime::StaticTemplateRegion region{.name = "region" + std::to_string(r),
                                              .phase_instances = {}};
    // Leaves a gap of zero or one phase before each region.
    next += data.ConsumeIntegralInRange<uint64_t>(0, 1);
    // One width for all instances of a region, as the checks require every instance to split into
    // the first instance's phase count.
    const uint64_t width = data.ConsumeIntegralInRange<uint64_t>(1, 4);
    // A one-instance region can only end in a failing call, since check_plans requires at least
    // two instances of a success.
    const size_t instances = data.ConsumeIntegralInRange<size_t>(1, 5);
    for (size_t i = 0; i < instances; ++i) {
      // One instance in sixteen is an arbitrary range of 0 to 3 phases starting anywhere up to
      // phase_count, so it may be empty, run past the program or overlap others.
      if (data.ConsumeIntegralInRange<int>(0, 15) == 0) {
        const uint64_t start = data.ConsumeIntegralInRange<uint64_t>(0, phase_count);
        region.phase_instances.push_back(
            {start, start + data.ConsumeIntegralInRange<uint64_t>(0, 3)});
      } else {
        region.phase_instances.push_back({next, next + width});
      }
      // `next` advances by the width even after an arbitrary instance, so later instances keep the
      // regular spacing.
      next += width;
    }
    in.regions.push_back(std::move(region));
  }
  // The cursor is either near 0x53000 with a low part of 0 to 7, so not always word-aligned, or
  // within 64 of UINT32_MAX, so storage may pass 2^32.
  in.cursor = data.ConsumeBool() ? 0x53000 + data.ConsumeIntegralInRange<uint32_t>(0, 7)
                                 : UINT32_MAX - data.ConsumeIntegralInRange<uint32_t>(0, 64);
  return in;
}

// The template steps of one relative phase checked against the instances' steps.
void check_phase_steps(const Inputs& in, const sc::StaticTemplatePlan& plan,
                       const std::vector<IndexRange>& phase_steps, size_t& step_index) {
  // `phase_steps` holds each instance's step range for one relative phase; `step_index` is the
  // next unread template step and moves past those this phase consumes, so successive phases walk
  // plan.steps in order.
  const auto& steps = in.program.steps;
  const auto is_exchange = [&](uint64_t s) {
    return std::holds_alternative<LoweredTileStep::Exchange>(steps[s].variant);
  };
  // The first instance's first step decides the phase kind: an exchange there means one Exchange
  // template step per step of the first instance, and every instance must hold an exchange at the
  // same offset.
  if (!phase_steps.front().empty() && is_exchange(phase_steps.front().start)) {
    for (uint64_t epoch = 0; epoch < phase_steps.front().size(); ++epoch) {
      FUZZ_CHECK(step_index < plan.steps.size(), "too few template steps");
      const auto* exchange =
          std::get_if<sc::StaticTemplateStep::Exchange>(&plan.steps[step_index++].variant);
      FUZZ_CHECK(exchange != nullptr, "expected an exchange template step");
      for (size_t i = 0; i < phase_steps.size(); ++i) {
        const uint64_t s = phase_steps[i].start + epoch;
        FUZZ_CHECK(is_exchange(s), "an instance has no exchange here");
        size_t nth = 0;
        // `nth` counts exchange steps before `s` across the whole program; exchanges at steps 1, 4
        // and 6 give step 6 the index 2.
        for (uint64_t k = 0; k < s; ++k) nth += is_exchange(k);
        FUZZ_CHECK(nth < in.plan_addresses.size(), "planned an exchange without a plan address");
        FUZZ_CHECK(
            read_back(plan, exchange->plan_address, i) == sc::value_word(in.plan_addresses[nth]),
            "plan address reads back wrongly");
        // Activity must read back as 1 for an active exchange and 0 otherwise.
        const bool active = kelm_compiler::exchange_is_active(
            std::get<LoweredTileStep::Exchange>(steps[s].variant));
        FUZZ_CHECK(read_back(plan, exchange->active, i) == sc::value_word(active ? 1 : 0),
                   "activity reads back wrongly");
      }
    }
    return;
  }
  // Otherwise compute calls are gathered per instance in step order; idle steps add nothing.
  std::vector<std::vector<const kelm_compiler::LoweredComputeCommand*>> calls(phase_steps.size());
  size_t call_count = 0;
  for (size_t i = 0; i < phase_steps.size(); ++i) {
    for (uint64_t s = phase_steps[i].start; s < phase_steps[i].end; ++s) {
      if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&steps[s].variant)) {
        calls[i].push_back(compute->command.get());
      }
    }
    // `call_count` is the longest instance's call list, and one Compute template step is expected
    // for each position in it.
    call_count = std::max(call_count, calls[i].size());
  }
  // A phase with no call in any instance maps to exactly one Idle template step.
  if (call_count == 0) {
    FUZZ_CHECK(
        step_index < plan.steps.size() &&
            std::holds_alternative<sc::StaticTemplateStep::Idle>(plan.steps[step_index].variant),
        "expected an idle template step");
    ++step_index;
    return;
  }
  for (size_t k = 0; k < call_count; ++k) {
    FUZZ_CHECK(step_index < plan.steps.size(), "too few template steps");
    const auto* compute =
        std::get_if<sc::StaticTemplateStep::Compute>(&plan.steps[step_index++].variant);
    FUZZ_CHECK(compute != nullptr, "expected a compute template step");
    for (size_t i = 0; i < calls.size(); ++i) {
      // An instance with fewer calls is not checked at positions it lacks.
      if (k >= calls[i].size()) continue;
      const auto& call = *calls[i][k];
      // Expected operand order: output address, input addresses, then arguments; output 0x50100,
      // inputs 0x50000 and 0x50200 and argument 2 give four operands.
      std::vector<uint32_t> operands = {call.output_address};
      operands.insert(operands.end(), call.input_addresses.begin(), call.input_addresses.end());
      operands.insert(operands.end(), call.arguments.begin(), call.arguments.end());
      FUZZ_CHECK(compute->operands.size() == operands.size(), "operand count differs");
      for (size_t o = 0; o < operands.size(); ++o) {
        FUZZ_CHECK(read_back(plan, compute->operands[o], i) == sc::value_word(operands[o]),
                   "operand " + std::to_string(o) + " reads back wrongly");
      }
    }
  }
}

// Regions are checked in order, carrying `memory` and `previous_end` from one region to the next.
void check_plans(const Inputs& in, const sc::StaticTemplatePlans& planned) {
  FUZZ_CHECK(planned.plans.size() == in.regions.size(), "one plan per region");
  uint64_t memory = in.cursor;  // the lowest address the next region may use
  uint64_t previous_end = 0;
  for (size_t r = 0; r < in.regions.size(); ++r) {
    const auto& region = in.regions[r];
    const auto& plan = planned.plans[r];
    const size_t n = region.phase_instances.size();
    FUZZ_CHECK(plan.name == region.name && n >= 2);
    FUZZ_CHECK(plan.instance_steps.size() == n && plan.records.size() == n &&
                   plan.patches.size() == n && plan.record_addresses.size() == n &&
                   plan.record_secondary_addresses.size() == n && plan.patch_addresses.size() == n,
               "per-instance lists of different lengths");
    FUZZ_CHECK(plan.shared_address == 0);
    for (size_t i = 0; i < n; ++i) {
      const auto steps = sc::phase_range_to_step_range(in.program, region.phase_instances[i]);
      FUZZ_CHECK(steps && *steps == plan.instance_steps[i], "instance steps differ");
      // Instance steps never run backwards: the first starts at or after the previous region's
      // end, each later one at or after the previous instance's end.
      FUZZ_CHECK(steps->start >= (i == 0 ? previous_end : plan.instance_steps[i - 1].end));
    }
    previous_end = plan.instance_steps.back().end;
    // Records and patches.
    const size_t slots = plan.records[0].size();
    for (const auto& record : plan.records)
      FUZZ_CHECK(record.size() == slots, "records differ in length");
    // The split is half the slots rounded up: 5 slots split at 3, 4 at 2.
    FUZZ_CHECK(plan.record_split == (slots + 1) / 2, "record split");
    // The first record stands as written; patch i turns record i-1 into record i, so applying them
    // in turn reaches every record.
    FUZZ_CHECK(plan.patches[0].empty(), "first patch not empty");
    for (size_t i = 1; i < n; ++i) {
      FUZZ_CHECK(kelm_fuzz::apply_patch(plan.records[i - 1], plan.patches[i]) == plan.records[i],
                 "patch " + std::to_string(i) + " does not reach its record");
    }
    // Memory: the record, then per instance its four patch segments, in order.
    const uint64_t record = plan.record_addresses[0];
    // One record per region at the first word-aligned address at or after `memory`: a cursor of
    // 0x53003 gives 0x53004, 0x53000 gives itself.
    FUZZ_CHECK(record % 4 == 0 && record >= memory && record < memory + 4, "record address");
    for (size_t i = 0; i < n; ++i) {
      FUZZ_CHECK(plan.record_addresses[i] == record, "instances with different record locations");
      // A record at 0x53000 with split 3 has its secondary address at 0x5300C.
      FUZZ_CHECK(plan.record_secondary_addresses[i] == record + 4 * plan.record_split);
    }
    // Patch storage begins right after the record's words.
    memory = record + 4 * slots;
    // Each instance's patch is laid out segment by segment at consecutive addresses, each segment
    // as large as the storage-size function says.
    const auto segments = sc::template_patch_ranges(slots, plan.record_split);
    for (size_t i = 0; i < n; ++i) {
      FUZZ_CHECK(plan.patch_addresses[i].size() == 4, "four segments per patch");
      for (size_t s = 0; s < 4; ++s) {
        FUZZ_CHECK(plan.patch_addresses[i][s] == memory, "patch segment not at the cursor");
        memory += 4 * sc::template_patch_storage_words_range(segments[s], plan.patches[i]);
      }
    }
    // `memory` is 64-bit, so storage running past 2^32 shows here instead of wrapping.
    FUZZ_CHECK(memory <= UINT32_MAX, "memory past 2^32");
    // Template steps against the program, relative phase by relative phase.
    const uint64_t width = region.phase_instances[0].size();
    std::vector<std::vector<IndexRange>> splits;
    for (size_t i = 0; i < n; ++i) {
      const auto split =
          sc::phase_step_ranges(in.program, plan.instance_steps[i], region.phase_instances[i]);
      FUZZ_CHECK(split && split->size() == width, "instance does not split by phase");
      splits.push_back(*split);
    }
    size_t step_index = 0;
    // One `step_index` runs across all phases, so template steps must follow the relative phases
    // in order.
    for (uint64_t p = 0; p < width; ++p) {
      std::vector<IndexRange> phase_steps;
      for (size_t i = 0; i < n; ++i) phase_steps.push_back(splits[i][p]);
      check_phase_steps(in, plan, phase_steps, step_index);
    }
    FUZZ_CHECK(step_index == plan.steps.size(), "more template steps than the phases need");
  }
  // With no regions the cursor comes back unchanged; otherwise it is the end of the last region's
  // patch storage.
  FUZZ_CHECK(planned.cursor == (in.regions.empty() ? in.cursor : memory), "final cursor");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  const Inputs in = draw(data);
  const auto planned = sc::plan_static_templates(in.program, in.plan_addresses, in.plan_rows,
                                                 in.plan_patches, in.regions, in.cursor);
  const auto again = sc::plan_static_templates(in.program, in.plan_addresses, in.plan_rows,
                                               in.plan_patches, in.regions, in.cursor);
  // The comparison covers failures too, so an error must also be the same on both calls.
  FUZZ_CHECK(planned == again, "the same call planned differently");
  if (!planned) {
    // On failure only the message is checked and the plan checks are skipped.
    FUZZ_CHECK(!planned.error().message.empty(), "empty error message");
    return 0;
  }
  check_plans(in, *planned);
  return 0;
}
