// Test-only builders for schedules and lowered programs, so a profiling test
// reads like the scenario it checks:
//
//   const Schedule schedule = ScheduleBuilder()
//       .exchange()                                    // phase 0
//       .compute(2, {kernel(1, "add_u32", "elementwise", {64})})  // phase 1
//       .build();
//   const LoweredTileProgram program = ProgramBuilder(0)
//       .exchange(0, 0, {kelm_exchange::sans(0)})
//       .idle(2, 1)
//       .build();
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kelm/compiler/schedule.h"
#include "kelm/package/profile.h"

namespace kelm_package {

// Readable failure output for metadata lists.
inline void PrintTo(const ProfileMetadata& entry, std::ostream* out) {
  *out << entry.name << "=" << entry.value;
}

}  // namespace kelm_package

namespace kelm_runtime::profiling_test {

using Metadata = std::map<std::string, std::string>;
using Entries = std::vector<kelm_package::ProfileMetadata>;

// A kernel command of the schedule.
inline kelm_compiler::KernelCommand kernel(uint16_t tile, std::string operation, std::string role,
                                           std::vector<uint64_t> shape, Metadata metadata = {},
                                           uint64_t output = 0, std::vector<uint64_t> inputs = {}) {
  // Tensor ids are wrapped as single-field aggregates: `output` becomes the command's output and
  // each entry of `inputs` one input, in order.
  kelm_compiler::KernelCommand command;
  command.tile = tile;
  command.output = {output};
  for (uint64_t input : inputs) command.inputs.push_back({input});
  command.specialization.operation = std::move(operation);
  command.specialization.role = std::move(role);
  command.specialization.shape = std::move(shape);
  // Fixed at 6, the same value lowered() sets.
  command.specialization.worker_count = 6;
  command.metadata = std::move(metadata);
  return command;
}

// A Transfer of `bytes` of `tensor` from tile `source` to tile `destination`.
inline kelm_compiler::Transfer transfer(uint16_t source, uint16_t destination, uint64_t tensor,
                                        uint32_t bytes) {
  return {
      .source_tile = source, .destination_tile = destination, .tensor = {tensor}, .bytes = bytes};
}

// Each phase call appends one phase, so phase indices follow call order. Every setter returns
// *this so calls chain.
class ScheduleBuilder {
 public:
  ScheduleBuilder& exchange(std::vector<kelm_compiler::Transfer> transfers = {}) {
    schedule_.phases.push_back({kelm_compiler::Phase::Exchange{std::move(transfers)}});
    return *this;
  }
  // `op` becomes the phase's op id; with no commands the phase runs no kernel on any tile.
  ScheduleBuilder& compute(uint64_t op, std::vector<kelm_compiler::KernelCommand> commands = {}) {
    schedule_.phases.push_back({kelm_compiler::Phase::Compute{{op}, std::move(commands)}});
    return *this;
  }
  // Overwrites the count, so the last call wins.
  ScheduleBuilder& tile_count(uint16_t count) {
    schedule_.tile_count = count;
    return *this;
  }
  ScheduleBuilder& allocation(kelm_compiler::Allocation allocation) {
    schedule_.allocations.push_back(std::move(allocation));
    return *this;
  }
  // Returns a copy: the builder can be extended and built again.
  kelm_compiler::Schedule build() const { return schedule_; }

 private:
  kelm_compiler::Schedule schedule_;
};

// A lowered command in `phase` running `operation` for role `role`.
inline kelm_compiler::LoweredComputeCommand lowered(uint64_t phase, std::string operation,
                                                    std::string role, Metadata metadata = {}) {
  // Shape {64} and 6 workers are fixed for every lowered command; only phase, operation, role and
  // metadata vary.
  kelm_compiler::LoweredComputeCommand command;
  command.phase = phase;
  command.specialization.operation = std::move(operation);
  command.specialization.role = std::move(role);
  command.specialization.shape = {64};
  command.specialization.worker_count = 6;
  command.metadata = std::move(metadata);
  return command;
}

// Builds the program of one tile; steps are appended in call order, so a step's index is the
// number of builder calls before it.
class ProgramBuilder {
 public:
  explicit ProgramBuilder(uint16_t tile) { program_.tile = tile; }

  // The raw `words` go through make_exchange_row to form the step's row.
  ProgramBuilder& exchange(uint64_t phase, uint64_t epoch, std::vector<uint32_t> words) {
    program_.steps.push_back({kelm_compiler::LoweredTileStep::Exchange{
        phase, epoch, kelm_compiler::make_exchange_row(std::move(words))}});
    return *this;
  }
  ProgramBuilder& compute(kelm_compiler::LoweredComputeCommand command) {
    program_.steps.push_back(kelm_compiler::make_compute_step(std::move(command)));
    return *this;
  }
  // A step for a compute phase in which this tile runs nothing, holding the phase's op id and
  // phase index.
  ProgramBuilder& idle(uint64_t op, uint64_t phase) {
    program_.steps.push_back({kelm_compiler::LoweredTileStep::IdleCompute{{op}, phase}});
    return *this;
  }
  kelm_compiler::LoweredTileProgram build() const { return program_; }

 private:
  kelm_compiler::LoweredTileProgram program_;
};

// The names of a step's metadata entries, in order.
inline std::vector<std::string> entry_names(const kelm_package::ProfileStep& step) {
  // Only the names, in stored order, so a test can check metadata order without its values.
  std::vector<std::string> names;
  for (const auto& entry : step.metadata) names.push_back(entry.name);
  return names;
}

}  // namespace kelm_runtime::profiling_test
