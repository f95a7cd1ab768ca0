// Internal to the profiling component: the one builder of each kind of
// profile step, written once for every sink (profile_sink.h):
//
//   RecordSink sink(steps);                       // std::vector<ProfileStep>
//   ProfileScheduleIndex index(schedule, tiles);
//   index.phase_compute_step(sink, tile, sink.size(), phase);
//
// `build_compute_step` needs only the command; the others read the schedule
// through the index (profile_schedule_index.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "kelm/compiler/schedule.h"
#include "kelm/package/profile.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/internal/profile_schedule_index.h"
#include "kelm/runtime/profiling/internal/profile_sink.h"
#include "kelm/runtime/profiling/internal/profile_text.h"

namespace kelm_runtime::internal {

// One kernel call in full detail (compute_profile_step of profile_step.h).
template <ProfileSink Sink>
void build_compute_step(Sink& sink, uint64_t local_index,
                        const kelm_compiler::LoweredComputeCommand& command) {
  const kelm_compiler::SpecializationKey& key = command.specialization;
  // Inputs and addresses pair up position by position; a surplus on either
  // side has no partner and is left out.
  const size_t paired = std::min(command.inputs.size(), command.input_addresses.size());
  sink.begin_step(kelm_package::ProfileStepKind::Compute, local_index, command.phase, 0,
                  6 + 2 * paired + command.arguments.size() + command.metadata.size());
  sink.set_kernel(key.operation);
  sink.add(FixedName::Role, std::string_view(key.role));
  sink.add(FixedName::Shape, ShapeValue{key.shape});
  sink.add(FixedName::WorkerCount, Decimal{key.worker_count});
  sink.add(FixedName::Alignment, Decimal{key.alignment});
  sink.add(FixedName::OutputTensor, Decimal{command.output.index});
  sink.add(FixedName::OutputAddress, Address{command.output_address});
  for (size_t i = 0; i < paired; ++i) {
    sink.add(IndexedKey{IndexedName::InputTensor, i}, Decimal{command.inputs[i].index});
    sink.add(IndexedKey{IndexedName::InputAddress, i}, Address{command.input_addresses[i]});
  }
  for (size_t i = 0; i < command.arguments.size(); ++i) {
    sink.add(IndexedKey{IndexedName::Argument, i}, Decimal{command.arguments[i]});
  }
  // The walk over the metadata finds the label too (the name may be set at
  // any point of a step).
  const std::string* label = nullptr;
  for (const auto& [name, value] : command.metadata) {
    sink.add(TextKey{name}, std::string_view(value));
    if (name == LABEL_KEY) label = &value;
  }
  if (label != nullptr) {
    sink.set_operation({*label});
  } else if (key.role.empty()) {
    sink.set_operation({key.operation});
  } else {
    sink.set_operation({key.operation, " (", key.role, ")"});
  }
}

template <ProfileSink Sink>
void ProfileScheduleIndex::idle_step(Sink& sink, uint64_t local_index, kelm_compiler::OpId op,
                                     uint64_t phase) {
  const kelm_compiler::Phase::Compute* compute = compute_phase_at(phase);
  if (compute == nullptr || compute->commands.empty()) {
    sink.begin_step(kelm_package::ProfileStepKind::Idle, local_index, phase, 0, 1);
    const fmt::format_int digits(op.index);
    sink.set_operation({"idle compute op ", std::string_view(digits.data(), digits.size())});
    sink.set_kernel({});
    sink.add(FixedName::Active, false);
    return;
  }
  if constexpr (requires { sink.repeat_idle(phase, local_index); }) {
    if (sink.repeat_idle(phase, local_index)) return;
  }
  // The first command speaks for the phase, whatever its tile; of its
  // metadata only what every command of the phase shares is worth showing.
  const std::vector<const MetadataEntry*>& shared = idle_shared(phase, *compute);
  const kelm_compiler::SpecializationKey& key = compute->commands.front().specialization;
  sink.begin_step(kelm_package::ProfileStepKind::Idle, local_index, phase, 0, 4 + shared.size());
  sink.set_operation({"idle during ", key.operation, " (", key.role, ")"});
  sink.set_kernel({});
  sink.add(FixedName::Active, false);
  sink.add(FixedName::ScheduledKernel, std::string_view(key.operation));
  sink.add(FixedName::ScheduledRole, std::string_view(key.role));
  sink.add(FixedName::ScheduledShape, ShapeValue{key.shape});
  for (const MetadataEntry* entry : shared) {
    sink.add(TextKey{entry->first}, std::string_view(entry->second));
  }
  if constexpr (requires { sink.remember_idle(phase); }) sink.remember_idle(phase);
}

template <ProfileSink Sink>
void ProfileScheduleIndex::phase_compute_step(Sink& sink, uint16_t tile, uint64_t local_index,
                                              uint64_t phase) {
  const kelm_compiler::Phase::Compute* compute = compute_phase_at(phase);
  if (compute == nullptr) internal_error("expected a compute phase");
  const size_t slot = checked_slot(tile);
  const PhaseGroups& grouped = groups(phase);
  if (grouped.first_command[slot] == NONE) return idle_step(sink, local_index, compute->op, phase);

  // Only the tile's first command is described; the others are counted.
  const kelm_compiler::KernelCommand& first = compute->commands[grouped.first_command[slot]];
  const kelm_compiler::SpecializationKey& key = first.specialization;
  sink.begin_step(kelm_package::ProfileStepKind::Compute, local_index, phase, 0,
                  4 + first.metadata.size());
  const std::string* label = label_of(first.metadata);
  sink.set_operation({label != nullptr ? *label : key.operation});
  sink.set_kernel(key.operation);
  sink.add(FixedName::Role, std::string_view(key.role));
  sink.add(FixedName::Shape, ShapeValue{key.shape});
  sink.add(FixedName::WorkerCount, Decimal{key.worker_count});
  sink.add(FixedName::ActiveCommands, Decimal{grouped.command_count[slot]});
  for (const auto& [name, value] : first.metadata) {
    if (name != LABEL_KEY) sink.add(TextKey{name}, std::string_view(value));
  }
}

template <ProfileSink Sink>
void ProfileScheduleIndex::exchange_steps(Sink& sink, uint16_t tile, uint64_t local_index,
                                          uint64_t phase, uint64_t epoch, bool active, bool compact,
                                          ExchangeParts parts) {
  const ExchangeFacts facts = exchange_facts(tile, phase);
  // Both steps are named after the command the exchange leads into.
  const std::string_view name = exchange_name(facts.next, phase);
  if (parts != ExchangeParts::ExchangeOnly) {
    synchronization_step(sink, facts, name, local_index, phase, epoch, active);
    ++local_index;
  }
  if (parts == ExchangeParts::SynchronizationOnly) return;
  // The synchronisation step just built holds "active", then the next
  // command's entries it keeps: the exchange step copies those.
  exchange_step(sink, facts, name, local_index, phase, epoch, active, compact,
                parts == ExchangeParts::Both ? 1 : NONE);
}

template <ProfileSink Sink>
void ProfileScheduleIndex::synchronization_step(Sink& sink, const ExchangeFacts& facts,
                                                std::string_view name, uint64_t local_index,
                                                uint64_t phase, uint64_t epoch, bool active) {
  sink.begin_step(kelm_package::ProfileStepKind::Synchronization, local_index, phase, epoch,
                  facts.next != nullptr ? 3 + facts.next->metadata.size() : 1);
  sink.set_operation({"sync before ", name});
  sink.set_kernel({});
  sink.add(FixedName::Active, active);
  add_next_entries(sink, facts.next, true, NONE);
}

template <ProfileSink Sink>
void ProfileScheduleIndex::exchange_step(Sink& sink, const ExchangeFacts& facts,
                                         std::string_view name, uint64_t local_index,
                                         uint64_t phase, uint64_t epoch, bool active, bool compact,
                                         size_t copy_from) {
  // The compact form drops what kept_by_compact_exchange does not keep: the
  // per-transfer entries, and only those.
  static_assert(!kept_by_compact_exchange(IndexedName::Send) &&
                !kept_by_compact_exchange(IndexedName::Receive));
  static_assert(kept_by_compact_exchange(FixedName::Active) &&
                kept_by_compact_exchange(FixedName::SendCount) &&
                kept_by_compact_exchange(FixedName::ReceiveCount) &&
                kept_by_compact_exchange(FixedName::SendBytes) &&
                kept_by_compact_exchange(FixedName::ReceiveBytes) &&
                kept_by_compact_exchange(FixedName::NextKernel) &&
                kept_by_compact_exchange(FixedName::NextRole) &&
                kept_by_compact_exchange(NextKey{}));
  const bool with_transfers = !compact;
  sink.begin_step(kelm_package::ProfileStepKind::Exchange, local_index, phase, epoch,
                  5 + (with_transfers ? facts.sends.size() + facts.receives.size() : 0) +
                      (facts.next != nullptr ? 2 + facts.next->metadata.size() : 0));
  sink.set_operation({name});
  sink.set_kernel({});
  sink.add(FixedName::Active, active);
  sink.add(FixedName::SendCount, Decimal{facts.sends.size()});
  sink.add(FixedName::ReceiveCount, Decimal{facts.receives.size()});
  sink.add(FixedName::SendBytes, Decimal{facts.send_bytes});
  sink.add(FixedName::ReceiveBytes, Decimal{facts.receive_bytes});
  if (with_transfers) add_transfers(sink, facts);
  add_next_entries(sink, facts.next, false, copy_from);
}

template <ProfileSink Sink>
void ProfileScheduleIndex::add_transfers(Sink& sink, const ExchangeFacts& facts) {
  for (size_t i = 0; i < facts.sends.size(); ++i) {
    const kelm_compiler::Transfer& transfer = (*facts.transfers)[facts.sends[i]];
    sink.add(IndexedKey{IndexedName::Send, i},
             TransferValue{transfer.tensor.index, TransferValue::DESTINATION,
                           transfer.destination_tile, transfer.bytes});
  }
  for (size_t i = 0; i < facts.receives.size(); ++i) {
    const kelm_compiler::Transfer& transfer = (*facts.transfers)[facts.receives[i]];
    sink.add(IndexedKey{IndexedName::Receive, i},
             TransferValue{transfer.tensor.index, TransferValue::SOURCE, transfer.source_tile,
                           transfer.bytes});
  }
}

// The next command's entries. A synchronisation step keeps some of them; the
// exchange step that follows it copies those rather than build them again.
// `copy_from` is the position of the first kept entry in the step before, or
// NONE to build every entry.
template <ProfileSink Sink>
void ProfileScheduleIndex::add_next_entries(Sink& sink, const kelm_compiler::KernelCommand* next,
                                            bool synchronization_only, size_t copy_from) {
  if (next == nullptr) return;
  size_t kept = copy_from;
  const auto add_kept = [&](const auto& name, std::string_view value) {
    if (kept == NONE) {
      sink.add(name, value);
    } else {
      sink.add_copy(kept++);
    }
  };
  add_kept(FixedName::NextKernel, std::string_view(next->specialization.operation));
  add_kept(FixedName::NextRole, std::string_view(next->specialization.role));
  for (const auto& [key, value] : next->metadata) {
    if (key == LABEL_KEY) continue;
    if (kept_by_synchronization(NextKey{key})) {
      add_kept(NextKey{key}, value);
    } else if (!synchronization_only) {
      sink.add(NextKey{key}, std::string_view(value));
    }
  }
}

}  // namespace kelm_runtime::internal
