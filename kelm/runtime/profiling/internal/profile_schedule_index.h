// Internal to the profiling component: the one builder of profile steps.
//
// Every profile step, whether it becomes a `kelm_package::ProfileStep` record
// or an entry of the compact `DeviceProfile`, is described here, by the
// builders of `ProfileScheduleIndex` and by `build_compute_step`. They write
// into a sink, which decides what a step becomes:
//
//   RecordSink sink(steps);                       // std::vector<ProfileStep>
//   ProfileScheduleIndex index(schedule, tiles);
//   index.phase_compute_step(sink, tile, sink.size(), phase);
//
// A sink offers:
//   size()                                   steps written to the current list
//   begin_step(kind, local_index, phase, epoch, entry_hint)
//   set_operation({part, ...})               the operation: the parts joined
//   set_kernel(text)
//   add(name, value)                         one metadata entry (profile_text.h)
//   add_copy(k)                              a copy of entry k of the step before
// (the operation and kernel may be set at any point of their step).
//   repeat_previous_pair(epoch, active)      the last two steps again, as the
//                                            next epoch of the same exchange
//   prefetch_output()                        ask for where the next steps go
// and may offer, to copy an idle step built for another tile of the call:
//   repeat_idle(phase, local_index)          true when it wrote a copy
//   remember_idle(phase)                     the step just built is that one
// Indices arrive as 64-bit values and keep their low 32 bits.
//
// The index groups the schedule by tile, so that the profile steps of many
// tiles cost one reading of the schedule: each phase is grouped the first
// time a step asks for it, in one pass over its transfers or commands (per
// indexed tile the transfers it sends and receives, in schedule order, its
// first command and its command count). Builders take a tile given to the
// constructor; any other tile is a programming error ("profile schedule index
// does not cover tile {tile}"). The index borrows the schedule, which must
// outlive it. It is a working table of one call: not for sharing between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "kelm/compiler/schedule.h"
#include "kelm/package/profile.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/internal/profile_text.h"

namespace kelm_runtime::internal {

inline constexpr std::string_view LABEL_KEY = "label";

// The command's "label" metadata value, or nothing.
inline const std::string* label_of(const std::map<std::string, std::string>& metadata) {
  static const std::string label(LABEL_KEY);
  const auto it = metadata.find(label);
  return it == metadata.end() ? nullptr : &it->second;
}

// A sink that writes `kelm_package::ProfileStep` records to a list.
class RecordSink {
 public:
  // The idle steps of a call's phases, one slot a phase, shared by the sinks
  // of the call's tiles: an idle step reads the same on every tile but for
  // its local index, and a copy costs about half of building it again
  // (device_profile_steps at 12 layers, by callgrind: 2% fewer instructions
  // at Phase granularity, 475 million against 484, and 1% at Step).
  using IdleSteps = std::vector<std::optional<kelm_package::ProfileStep>>;

  explicit RecordSink(std::vector<kelm_package::ProfileStep>& steps, IdleSteps* idle = nullptr)
      : steps_(&steps), idle_(idle) {}

  size_t size() const { return steps_->size(); }

  void begin_step(kelm_package::ProfileStepKind kind, uint64_t local_index, uint64_t phase,
                  uint64_t epoch, size_t entry_hint) {
    kelm_package::ProfileStep& step = steps_->emplace_back();
    step.local_index = static_cast<uint32_t>(local_index);
    step.phase = static_cast<uint32_t>(phase);
    step.epoch = static_cast<uint32_t>(epoch);
    step.kind = kind;
    step.metadata.reserve(entry_hint);
  }

  void set_operation(std::initializer_list<std::string_view> parts) {
    size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    std::string& operation = steps_->back().operation;
    operation.reserve(size);
    for (const std::string_view part : parts) operation.append(part);
  }

  void set_kernel(std::string_view kernel) {
    if (!kernel.empty()) steps_->back().kernel.assign(kernel);
  }

  // Inlined into the builders, so that a fixed name's text and length are
  // known where it is copied: called, device_profile_steps took 5% more
  // instructions at Step granularity and 8% more at Phase (759 and 511
  // million against 722 and 475 at 12 layers, by callgrind).
  template <typename Name, typename Value>
  [[gnu::always_inline]] void add(const Name& name, const Value& value) {
    kelm_package::ProfileMetadata& entry = steps_->back().metadata.emplace_back();
    set_text(entry.name, name);
    set_text(entry.value, value);
  }

  void add_copy(size_t k) {
    const kelm_package::ProfileStep& before = (*steps_)[steps_->size() - 2];
    steps_->back().metadata.push_back(before.metadata[k]);
  }

  // The slots the next steps will be written to: the walk writes each
  // tile's list a few steps at a time, so every tile is a new place to write.
  void prefetch_output() const {
    if (steps_->size() == steps_->capacity()) return;  // no room reserved yet
    const auto* slot = reinterpret_cast<const char*>(steps_->data() + steps_->size());
    const size_t bytes = (steps_->capacity() - steps_->size()) * sizeof(kelm_package::ProfileStep);
    for (size_t line = 0; line < 8 && 64 * line < bytes; ++line) {
      __builtin_prefetch(slot + 64 * line, 1);
    }
  }

  bool repeat_idle(uint64_t phase, uint64_t local_index) {
    if (idle_ == nullptr || phase >= idle_->size() || !(*idle_)[phase]) return false;
    steps_->push_back(*(*idle_)[phase]);
    steps_->back().local_index = static_cast<uint32_t>(local_index);
    return true;
  }

  void remember_idle(uint64_t phase) {
    if (idle_ != nullptr && phase < idle_->size()) (*idle_)[phase] = steps_->back();
  }

  void repeat_previous_pair(uint64_t epoch, bool active) {
    for (int copy = 0; copy < 2; ++copy) {
      // push_back copies an element of its own vector safely, even when it
      // has to grow.
      steps_->push_back((*steps_)[steps_->size() - 2]);
      kelm_package::ProfileStep& step = steps_->back();
      step.local_index = static_cast<uint32_t>(steps_->size() - 1);
      step.epoch = static_cast<uint32_t>(epoch);
      step.metadata.front().value = active ? "true" : "false";
    }
  }

 private:
  std::vector<kelm_package::ProfileStep>* steps_;
  IdleSteps* idle_;
};

// One kernel call in full detail (compute_profile_step of profile_step.h).
template <typename Sink>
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

// Which of an exchange epoch's two steps to build.
enum class ExchangeParts : uint8_t { Both, SynchronizationOnly, ExchangeOnly };

class ProfileScheduleIndex {
 public:
  // Indexes `schedule` for `tiles` (repeats are harmless).
  ProfileScheduleIndex(const kelm_compiler::Schedule& schedule, std::span<const uint16_t> tiles);

  // idle_compute_profile_step of profile_step.h.
  template <typename Sink>
  void idle_step(Sink& sink, uint64_t local_index, kelm_compiler::OpId op, uint64_t phase);

  // phase_compute_profile_step, with its "expected a compute phase" stop.
  template <typename Sink>
  void phase_compute_step(Sink& sink, uint16_t tile, uint64_t local_index, uint64_t phase);

  // The synchronisation step, then the exchange step, of exchange epoch
  // `epoch` of `phase` as `tile` sees it, with consecutive local indices from
  // `local_index` (or just one of them, at `local_index`). `compact` leaves
  // the per-transfer entries out of the exchange step.
  template <typename Sink>
  void exchange_steps(Sink& sink, uint16_t tile, uint64_t local_index, uint64_t phase,
                      uint64_t epoch, bool active, bool compact,
                      ExchangeParts parts = ExchangeParts::Both);

 private:
  static constexpr size_t NONE = static_cast<size_t>(-1);
  using MetadataEntry = std::pair<const std::string, std::string>;

  // The grouping of one phase. Per-tile lists are stored flat: the entries of
  // slot s lie in [begin[s], begin[s + 1]).
  struct PhaseGroups {
    bool grouped = false;
    // Exchange phases: indices into the phase's transfers, in schedule order.
    std::vector<size_t> send_begin;
    std::vector<size_t> sends;
    std::vector<size_t> receive_begin;
    std::vector<size_t> receives;
    // Compute phases: the slot's first command (NONE without one) and count.
    std::vector<size_t> first_command;
    std::vector<uint64_t> command_count;
    // Compute phases with commands: the first command's entries that every
    // command of the phase shares, once worked out.
    std::optional<std::vector<const MetadataEntry*>> idle_shared;
  };

  // What an exchange step of one tile is made of.
  struct ExchangeFacts {
    const std::vector<kelm_compiler::Transfer>* transfers = nullptr;
    std::span<const size_t> sends;
    std::span<const size_t> receives;
    uint64_t send_bytes = 0;
    uint64_t receive_bytes = 0;
    const kelm_compiler::KernelCommand* next = nullptr;
  };

  size_t slot_of(uint16_t tile) const { return tile < slots_.size() ? slots_[tile] : NONE; }
  size_t checked_slot(uint16_t tile) const;
  const kelm_compiler::Phase* phase_at(uint64_t phase) const;
  const kelm_compiler::Phase::Compute* compute_phase_at(uint64_t phase) const;
  PhaseGroups& groups(uint64_t phase);
  const std::vector<const MetadataEntry*>& idle_shared(uint64_t phase,
                                                       const kelm_compiler::Phase::Compute& compute);
  const kelm_compiler::KernelCommand* next_command(uint16_t tile, uint64_t phase);
  ExchangeFacts exchange_facts(uint16_t tile, uint64_t phase);

  const kelm_compiler::Schedule& schedule_;
  std::string name_buffer_;  // an exchange step's name, reused from call to call
  std::vector<size_t> slots_;  // tile number -> slot, NONE for tiles not indexed
  size_t slot_count_ = 0;
  uint16_t only_tile_ = 0;  // the tile, when there is exactly one
  std::vector<PhaseGroups> phases_;  // parallel to schedule_.phases
};

template <typename Sink>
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

template <typename Sink>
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

template <typename Sink>
void ProfileScheduleIndex::exchange_steps(Sink& sink, uint16_t tile, uint64_t local_index,
                                          uint64_t phase, uint64_t epoch, bool active,
                                          bool compact, ExchangeParts parts) {
  const ExchangeFacts facts = exchange_facts(tile, phase);
  const kelm_compiler::KernelCommand* next = facts.next;
  std::string_view next_kernel;
  std::string_view next_role;
  if (next != nullptr) {
    next_kernel = next->specialization.operation;
    next_role = next->specialization.role;
  }
  // Both steps are named after the command the exchange leads into.
  const fmt::format_int phase_digits(phase);
  std::string& name = name_buffer_;
  name.clear();
  if (next != nullptr) {
    name.append("exchange for ").append(next_kernel).append(" (").append(next_role).append(")");
  } else {
    name.append("exchange phase ").append(phase_digits.data(), phase_digits.size());
  }
  // The next command's entries. A synchronisation step keeps some of them;
  // the exchange step that follows it copies those rather than build them
  // again. `copy_from` is the position of the first kept entry in the step
  // before, or NONE to build every entry.
  const auto add_next_entries = [&](bool synchronization_only, size_t copy_from) {
    if (next == nullptr) return;
    size_t kept = copy_from;
    const auto add_kept = [&](const auto& name, std::string_view value) {
      if (kept == NONE) {
        sink.add(name, value);
      } else {
        sink.add_copy(kept++);
      }
    };
    add_kept(FixedName::NextKernel, next_kernel);
    add_kept(FixedName::NextRole, next_role);
    for (const auto& [key, value] : next->metadata) {
      if (key == LABEL_KEY) continue;
      if (kept_by_synchronization(NextKey{key})) {
        add_kept(NextKey{key}, value);
      } else if (!synchronization_only) {
        sink.add(NextKey{key}, std::string_view(value));
      }
    }
  };

  if (parts != ExchangeParts::ExchangeOnly) {
    sink.begin_step(kelm_package::ProfileStepKind::Synchronization, local_index, phase, epoch,
                    next != nullptr ? 3 + next->metadata.size() : 1);
    sink.set_operation({"sync before ", name});
    sink.set_kernel({});
    sink.add(FixedName::Active, active);
    add_next_entries(true, NONE);
    ++local_index;
  }
  if (parts == ExchangeParts::SynchronizationOnly) return;

  const bool with_transfers = !compact;
  sink.begin_step(kelm_package::ProfileStepKind::Exchange, local_index, phase, epoch,
                  5 + (with_transfers ? facts.sends.size() + facts.receives.size() : 0) +
                      (next != nullptr ? 2 + next->metadata.size() : 0));
  sink.set_operation({name});
  sink.set_kernel({});
  sink.add(FixedName::Active, active);
  sink.add(FixedName::SendCount, Decimal{facts.sends.size()});
  sink.add(FixedName::ReceiveCount, Decimal{facts.receives.size()});
  sink.add(FixedName::SendBytes, Decimal{facts.send_bytes});
  sink.add(FixedName::ReceiveBytes, Decimal{facts.receive_bytes});
  // The per-transfer entries are the only ones the compact form drops.
  if (with_transfers) {
    for (size_t i = 0; i < facts.sends.size(); ++i) {
      const kelm_compiler::Transfer& transfer = (*facts.transfers)[facts.sends[i]];
      sink.add(IndexedKey{IndexedName::Send, i},
               TransferValue{transfer.tensor.index, TransferValue::DESTINATION,
                             transfer.destination_tile,
                             transfer.bytes});
    }
    for (size_t i = 0; i < facts.receives.size(); ++i) {
      const kelm_compiler::Transfer& transfer = (*facts.transfers)[facts.receives[i]];
      sink.add(IndexedKey{IndexedName::Receive, i},
               TransferValue{transfer.tensor.index, TransferValue::SOURCE, transfer.source_tile,
                             transfer.bytes});
    }
  }
  // The synchronisation step just built holds "active", then the kept
  // next entries.
  add_next_entries(false, parts == ExchangeParts::Both ? 1 : NONE);
}

}  // namespace kelm_runtime::internal
