// Test-only builders for small tile programs and template values, so that a
// test reads like the scenario it checks:
//
//   const LoweredTileProgram program = TileProgram()
//       .exchange(0)                                    // active
//       .compute(1, {.operation = "add_f16", .inputs = {0x50000, 0x58000}})
//       .exchange(2, INACTIVE)
//       .build();
//
// Not part of the library; included by the unit tests and the self-check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/compiler/schedule.h"
#include "kelm/exchange/topology.h"
#include "kelm/runtime/static_codegen/patches.h"
#include "kelm/runtime/static_codegen/template_records.h"
#include "kelm/runtime/static_template_region.h"

namespace kelm_runtime::static_codegen::test_programs {

inline constexpr bool ACTIVE = true;
inline constexpr bool INACTIVE = false;

// One compute call; the defaults are the common shape of these tests.
struct Call {
  std::string operation = "add_f16";
  uint32_t output = 0x80000;
  std::vector<uint32_t> inputs = {0x50000, 0x54000};
  std::vector<uint32_t> arguments = {};
};

inline kelm_compiler::LoweredComputeCommand command(uint64_t phase, const Call& call) {
  kelm_compiler::LoweredComputeCommand command;
  command.phase = phase;
  command.output_address = call.output;
  for (size_t i = 0; i < call.inputs.size(); ++i) {
    command.inputs.push_back(kelm_compiler::TensorId{i + 1});
    command.input_addresses.push_back(call.inputs[i]);
  }
  command.arguments.assign(call.arguments.begin(), call.arguments.end());
  command.specialization.operation = call.operation;
  return command;
}

// Builds a tile program step by step.
class TileProgram {
 public:
  explicit TileProgram(uint16_t tile = 7) { program_.tile = tile; }

  // An exchange step whose row is the one instruction word for selector 1
  // (active) or selector 0 (inactive).
  TileProgram& exchange(uint64_t phase, bool active = ACTIVE, uint64_t epoch = 0) {
    return exchange_row(phase, {kelm_exchange::sans(active ? 1 : 0)}, epoch);
  }
  TileProgram& exchange_row(uint64_t phase, std::vector<uint32_t> row, uint64_t epoch = 0) {
    program_.steps.push_back(
        kelm_compiler::LoweredTileStep{kelm_compiler::LoweredTileStep::Exchange{
            .phase = phase,
            .epoch = epoch,
            .row = kelm_compiler::make_exchange_row(std::move(row))}});
    return *this;
  }
  TileProgram& compute(uint64_t phase, const Call& call = {}) {
    program_.steps.push_back(kelm_compiler::make_compute_step(command(phase, call)));
    return *this;
  }
  TileProgram& idle(uint64_t phase) {
    program_.steps.push_back(kelm_compiler::LoweredTileStep{
        kelm_compiler::LoweredTileStep::IdleCompute{.op = {}, .phase = phase}});
    return *this;
  }
  kelm_compiler::LoweredTileProgram build() const { return program_; }

 private:
  kelm_compiler::LoweredTileProgram program_;
};

inline TemplateValue constant(uint32_t value) { return {TemplateValue::Constant{value}}; }
inline TemplateValue record(uint16_t slot) { return {TemplateValue::Record{slot}}; }
inline TemplateValue record_offset(uint16_t slot, int32_t offset) {
  return {TemplateValue::RecordOffset{slot, offset}};
}
inline TemplateValue shared(uint16_t index) { return {TemplateValue::Shared{index}}; }

inline StaticTemplatePatchEntry delta(uint16_t slot, int16_t amount) {
  return {slot, {StaticTemplatePatchValue::Delta{amount}}};
}
inline StaticTemplatePatchEntry word(uint16_t slot, StaticTemplateRecordWord value) {
  return {slot, {StaticTemplatePatchValue::Word{std::move(value)}}};
}

// The arguments of one call of `plan_static_templates`.
struct TemplateInputs {
  kelm_compiler::LoweredTileProgram program;
  std::vector<uint32_t> plan_addresses;
  std::vector<std::vector<uint32_t>> plan_rows;
  std::vector<std::optional<StaticPlanPatch>> plan_patches;
  std::vector<StaticTemplateRegion> regions;
  uint32_t cursor = 0;
};

// Tile 7 running one encoder layer twice, the second time two phases later:
//
//   step  phase  kind
//   0     0      exchange, active                    \ instance 0 (phases 0..2)
//   1     1      compute gemm_f16_accumulate 0x54000  |
//   2     1      compute add_f16             0x58000 /
//   3     2      exchange, inactive                  \ instance 1 (phases 2..4)
//   4     3      compute add_f16             0x5C000 /
//
// Only the first exchange has a sender patch; records start at cursor 0x53002.
inline TemplateInputs encoder_layer_inputs() {
  return TemplateInputs{
      .program = TileProgram(7)
                     .exchange(0, ACTIVE)
                     .compute(1, {.operation = "gemm_f16_accumulate", .inputs = {0x50000, 0x54000}})
                     .compute(1, {.operation = "add_f16", .inputs = {0x50000, 0x58000}})
                     .exchange(2, INACTIVE)
                     .compute(3, {.operation = "add_f16", .inputs = {0x50000, 0x5C000}})
                     .build(),
      .plan_addresses = {0x52000, 0x52020},
      .plan_rows = {{1, 2, 3}, {1, 2, 4}},
      .plan_patches = {StaticPlanPatch{
                           .word_address = 0x52004, .word_offset = 1, .instruction = 0x78001238},
                       std::nullopt},
      .regions = {StaticTemplateRegion{.name = "encoder_layer",
                                       .phase_instances = {{0, 2}, {2, 4}}}},
      .cursor = 0x53002,
  };
}

}  // namespace kelm_runtime::static_codegen::test_programs
