#include "kelm/runtime/profiling/profile_step.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/internal/profile_schedule_index.h"

namespace kelm_runtime {
namespace {

using kelm_compiler::KernelCommand;
using kelm_compiler::Phase;
using kelm_compiler::Schedule;
using kelm_compiler::Transfer;
using kelm_package::ProfileMetadata;
using kelm_package::ProfileStep;
using kelm_package::ProfileStepKind;

using profiling_internal::kernel_and_role;
using profiling_internal::kept_by_synchronization;
using profiling_internal::label_of;
using profiling_internal::LABEL_KEY;
using profiling_internal::add_indexed_metadata;
using profiling_internal::add_metadata;
using profiling_internal::AddressDigits;
using profiling_internal::address_text;
using profiling_internal::indexed_text;
using profiling_internal::transfer_text;

// The entry at `phase`, or nothing when the index lies beyond the schedule.
const Phase* phase_at(const Schedule& schedule, uint64_t phase) {
  return phase < schedule.phases.size() ? &schedule.phases[phase] : nullptr;
}

const Phase::Compute* compute_phase_at(const Schedule& schedule, uint64_t phase) {
  const Phase* entry = phase_at(schedule, phase);
  return entry == nullptr ? nullptr : std::get_if<Phase::Compute>(&entry->variant);
}

// The command of the next phase that an exchange leads into: the tile's first
// command there, else the phase's first command. Nothing when the next phase
// is missing, is an exchange, or has no commands.
const KernelCommand* next_command(const Schedule& schedule, uint16_t tile, uint64_t phase) {
  // `phase + 1` must not wrap to phase 0: the last index has no next phase.
  if (phase >= schedule.phases.size()) return nullptr;
  const Phase::Compute* next = compute_phase_at(schedule, phase + 1);
  if (next == nullptr || next->commands.empty()) return nullptr;
  const auto on_tile = std::ranges::find(next->commands, tile, &KernelCommand::tile);
  return on_tile != next->commands.end() ? &*on_tile : &next->commands.front();
}

}  // namespace

ProfileMetadata profile_metadata(std::string_view name, std::string_view value) {
  return {std::string(name), std::string(value)};
}

ProfileMetadata profile_metadata(std::string_view name, TileAddress address) {
  return {std::string(name), profiling_internal::address_text(address.value)};
}

ProfileMetadata profile_metadata(std::string_view name, std::span<const uint64_t> shape) {
  return {std::string(name), profiling_internal::shape_text(shape)};
}

ProfileMetadata profile_metadata(std::string_view name, kelm_compiler::TensorId id) {
  return profile_metadata(name, id.index);
}

ProfileMetadata profile_metadata(std::string_view name, kelm_compiler::OpId id) {
  return profile_metadata(name, id.index);
}

ProfileStep compute_profile_step(uint64_t local_index,
                                 const kelm_compiler::LoweredComputeCommand& command) {
  const kelm_compiler::SpecializationKey& key = command.specialization;
  ProfileStep step;
  step.local_index = static_cast<uint32_t>(local_index);
  step.phase = static_cast<uint32_t>(command.phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Compute;
  step.kernel = key.operation;
  if (const std::string* label = label_of(command.metadata)) {
    step.operation = *label;
  } else if (key.role.empty()) {
    step.operation = key.operation;
  } else {
    step.operation = kernel_and_role(key);
  }

  // Inputs and addresses pair up position by position; a surplus on either
  // side has no partner and is left out.
  const size_t paired = std::min(command.inputs.size(), command.input_addresses.size());
  std::vector<ProfileMetadata>& metadata = step.metadata;
  metadata.reserve(6 + 2 * paired + command.arguments.size() + command.metadata.size());
  add_metadata(metadata, "role", key.role);
  metadata.push_back(profile_metadata("shape", key.shape));
  add_metadata(metadata, "worker_count", key.worker_count);
  add_metadata(metadata, "alignment", key.alignment);
  add_metadata(metadata, "output_tensor", command.output.index);
  add_metadata(metadata, "output_address", AddressDigits(command.output_address).view());
  for (size_t i = 0; i < paired; ++i) {
    const fmt::format_int tensor(command.inputs[i].index);
    add_indexed_metadata(metadata, "input_", i, "_tensor",
                         std::string_view(tensor.data(), tensor.size()));
    add_indexed_metadata(metadata, "input_", i, "_address",
                         AddressDigits(command.input_addresses[i]).view());
  }
  for (size_t i = 0; i < command.arguments.size(); ++i) {
    const fmt::format_int argument(command.arguments[i]);
    add_indexed_metadata(metadata, "argument_", i, {},
                         std::string_view(argument.data(), argument.size()));
  }
  for (const auto& [name, value] : command.metadata) add_metadata(metadata, name, value);
  return step;
}

ProfileStep phase_compute_profile_step(const Schedule& schedule, uint16_t tile,
                                       uint64_t local_index, uint64_t phase) {
  const Phase::Compute* compute = compute_phase_at(schedule, phase);
  if (compute == nullptr) internal_error("expected a compute phase");

  const KernelCommand* first = nullptr;
  uint64_t active_commands = 0;
  for (const KernelCommand& command : compute->commands) {
    if (command.tile != tile) continue;
    if (first == nullptr) first = &command;
    ++active_commands;
  }
  if (first == nullptr) return idle_compute_profile_step(schedule, local_index, compute->op, phase);

  const kelm_compiler::SpecializationKey& key = first->specialization;
  ProfileStep step;
  step.local_index = static_cast<uint32_t>(local_index);
  step.phase = static_cast<uint32_t>(phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Compute;
  step.kernel = key.operation;
  const std::string* label = label_of(first->metadata);
  step.operation = label != nullptr ? *label : key.operation;

  step.metadata.push_back(profile_metadata("role", key.role));
  step.metadata.push_back(profile_metadata("shape", key.shape));
  step.metadata.push_back(profile_metadata("worker_count", key.worker_count));
  step.metadata.push_back(profile_metadata("active_commands", active_commands));
  for (const auto& [name, value] : first->metadata) {
    if (name != LABEL_KEY) step.metadata.push_back(profile_metadata(name, value));
  }
  return step;
}

ProfileStep idle_compute_profile_step(const Schedule& schedule, uint64_t local_index,
                                      kelm_compiler::OpId op, uint64_t phase) {
  ProfileStep step;
  step.local_index = static_cast<uint32_t>(local_index);
  step.phase = static_cast<uint32_t>(phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Idle;
  step.metadata.push_back(profile_metadata("active", false));

  const Phase::Compute* compute = compute_phase_at(schedule, phase);
  if (compute == nullptr || compute->commands.empty()) {
    step.operation = fmt::format("idle compute op {}", op.index);
    return step;
  }

  // The first command speaks for the phase, whatever its tile; of its
  // metadata only what every command of the phase shares is worth showing.
  const KernelCommand& first = compute->commands.front();
  const kelm_compiler::SpecializationKey& key = first.specialization;
  step.operation = kernel_and_role("idle during ", key);
  step.metadata.push_back(profile_metadata("scheduled_kernel", key.operation));
  step.metadata.push_back(profile_metadata("scheduled_role", key.role));
  step.metadata.push_back(profile_metadata("scheduled_shape", key.shape));
  for (const auto& [name, value] : first.metadata) {
    if (name == LABEL_KEY) continue;
    const bool shared = std::ranges::all_of(compute->commands, [&](const KernelCommand& other) {
      const auto it = other.metadata.find(name);
      return it != other.metadata.end() && it->second == value;
    });
    if (shared) step.metadata.push_back(profile_metadata(name, value));
  }
  return step;
}

ProfileStep exchange_profile_step(const Schedule& schedule, uint16_t tile, uint64_t local_index,
                                  uint64_t phase, uint64_t epoch, bool active) {
  std::vector<const Transfer*> sends;
  std::vector<const Transfer*> receives;
  uint64_t send_bytes = 0;
  uint64_t receive_bytes = 0;
  if (const Phase* entry = phase_at(schedule, phase)) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&entry->variant)) {
      for (const Transfer& transfer : exchange->transfers) {
        // A transfer from the tile to itself is both a send and a receive.
        if (transfer.source_tile == tile) {
          sends.push_back(&transfer);
          send_bytes += transfer.bytes;
        }
        if (transfer.destination_tile == tile) {
          receives.push_back(&transfer);
          receive_bytes += transfer.bytes;
        }
      }
    }
  }
  const KernelCommand* next = next_command(schedule, tile, phase);

  ProfileStep step;
  step.local_index = static_cast<uint32_t>(local_index);
  step.phase = static_cast<uint32_t>(phase);
  step.epoch = static_cast<uint32_t>(epoch);
  step.kind = ProfileStepKind::Exchange;
  step.operation = next != nullptr
                       ? kernel_and_role("exchange for ", next->specialization)
                       : indexed_text("exchange phase ", phase);

  std::vector<ProfileMetadata>& metadata = step.metadata;
  metadata.push_back(profile_metadata("active", active));
  metadata.push_back(profile_metadata("send_count", sends.size()));
  metadata.push_back(profile_metadata("receive_count", receives.size()));
  metadata.push_back(profile_metadata("send_bytes", send_bytes));
  metadata.push_back(profile_metadata("receive_bytes", receive_bytes));
  for (size_t i = 0; i < sends.size(); ++i) {
    metadata.push_back(
        ProfileMetadata{indexed_text("send_", i),
                        transfer_text("destination_tile", *sends[i], sends[i]->destination_tile)});
  }
  for (size_t i = 0; i < receives.size(); ++i) {
    metadata.push_back(
        ProfileMetadata{indexed_text("receive_", i),
                        transfer_text("source_tile", *receives[i], receives[i]->source_tile)});
  }
  if (next != nullptr) {
    metadata.push_back(profile_metadata("next_kernel", next->specialization.operation));
    metadata.push_back(profile_metadata("next_role", next->specialization.role));
    for (const auto& [name, value] : next->metadata) {
      if (name != LABEL_KEY) metadata.push_back(profile_metadata("next_" + name, value));
    }
  }
  return step;
}

ProfileStep synchronization_profile_step(const Schedule& schedule, uint16_t tile,
                                         uint64_t local_index, uint64_t phase, uint64_t epoch,
                                         bool active) {
  ProfileStep step = exchange_profile_step(schedule, tile, local_index, phase, epoch, active);
  step.kind = ProfileStepKind::Synchronization;
  step.operation = "sync before " + step.operation;
  std::erase_if(step.metadata,
                [](const ProfileMetadata& entry) { return !kept_by_synchronization(entry.name); });
  return step;
}

}  // namespace kelm_runtime
