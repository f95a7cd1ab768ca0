#include "kelm/runtime/profiling/internal/profile_schedule_index.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/profile_step.h"

namespace kelm_runtime::profiling_internal {
namespace {

using kelm_compiler::KernelCommand;
using kelm_compiler::Phase;
using kelm_compiler::Transfer;
using kelm_package::ProfileMetadata;
using kelm_package::ProfileStep;
using kelm_package::ProfileStepKind;

// Sorts the transfers into flat per-slot send and receive lists, keeping
// schedule order within each list: one counting pass, one placing pass. A
// transfer from a tile to itself lands in both of its lists.
template <typename SlotOf>
void group_transfers(const std::vector<Transfer>& transfers, size_t slot_count, size_t none,
                     const SlotOf& slot_of, std::vector<size_t>& send_begin,
                     std::vector<size_t>& sends, std::vector<size_t>& receive_begin,
                     std::vector<size_t>& receives) {
  send_begin.assign(slot_count + 1, 0);
  receive_begin.assign(slot_count + 1, 0);
  for (const Transfer& transfer : transfers) {
    if (const size_t s = slot_of(transfer.source_tile); s != none) ++send_begin[s + 1];
    if (const size_t s = slot_of(transfer.destination_tile); s != none) ++receive_begin[s + 1];
  }
  for (size_t s = 0; s < slot_count; ++s) {
    send_begin[s + 1] += send_begin[s];
    receive_begin[s + 1] += receive_begin[s];
  }
  sends.resize(send_begin[slot_count]);
  receives.resize(receive_begin[slot_count]);
  if (sends.empty() && receives.empty()) return;
  std::vector<size_t> next_send(send_begin.begin(), send_begin.end() - 1);
  std::vector<size_t> next_receive(receive_begin.begin(), receive_begin.end() - 1);
  for (size_t i = 0; i < transfers.size(); ++i) {
    if (const size_t s = slot_of(transfers[i].source_tile); s != none) sends[next_send[s]++] = i;
    if (const size_t s = slot_of(transfers[i].destination_tile); s != none) {
      receives[next_receive[s]++] = i;
    }
  }
}

// The idle description of a compute phase with commands. The first command
// speaks for the phase, whatever its tile; of its metadata only the entries
// on which every command agrees are shown. Both maps are ordered by key, so
// one merged walk per command decides all of the first command's entries.
ProfileStep idle_description(const Phase::Compute& compute, uint64_t phase) {
  const KernelCommand& first = compute.commands.front();
  const kelm_compiler::SpecializationKey& key = first.specialization;
  ProfileStep step;
  step.phase = static_cast<uint32_t>(phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Idle;
  step.operation = kernel_and_role("idle during ", key);

  using Entry = std::pair<const std::string, std::string>;
  std::vector<const Entry*> candidates;
  for (const Entry& entry : first.metadata) {
    if (entry.first != LABEL_KEY) candidates.push_back(&entry);
  }
  std::vector<char> shared(candidates.size(), 1);
  size_t remaining = candidates.size();
  for (const KernelCommand& other : compute.commands) {
    if (remaining == 0) break;
    if (&other == &first) continue;
    auto it = other.metadata.begin();
    for (size_t k = 0; k < candidates.size(); ++k) {
      if (!shared[k]) continue;
      const Entry& candidate = *candidates[k];
      while (it != other.metadata.end() && it->first < candidate.first) ++it;
      if (it == other.metadata.end() || it->first != candidate.first ||
          it->second != candidate.second) {
        shared[k] = 0;
        --remaining;
      }
    }
  }

  step.metadata.reserve(4 + remaining);
  step.metadata.push_back(profile_metadata("active", false));
  step.metadata.push_back(profile_metadata("scheduled_kernel", key.operation));
  step.metadata.push_back(profile_metadata("scheduled_role", key.role));
  step.metadata.push_back(profile_metadata("scheduled_shape", key.shape));
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (shared[k]) step.metadata.push_back(profile_metadata(candidates[k]->first,
                                                            candidates[k]->second));
  }
  return step;
}

}  // namespace

ProfileScheduleIndex::ProfileScheduleIndex(const kelm_compiler::Schedule& schedule,
                                           std::span<const uint16_t> tiles)
    : schedule_(schedule), phases_(schedule.phases.size()) {
  uint16_t highest = 0;
  for (const uint16_t tile : tiles) highest = std::max(highest, tile);
  slots_.assign(tiles.empty() ? 0 : size_t{highest} + 1, NONE);
  for (const uint16_t tile : tiles) {
    if (slots_[tile] == NONE) slots_[tile] = slot_count_++;
  }
  if (slot_count_ == 1) only_tile_ = tiles.front();
}

const Phase* ProfileScheduleIndex::phase_at(uint64_t phase) const {
  return phase < schedule_.phases.size() ? &schedule_.phases[phase] : nullptr;
}

const Phase::Compute* ProfileScheduleIndex::compute_phase_at(uint64_t phase) const {
  const Phase* entry = phase_at(phase);
  return entry == nullptr ? nullptr : std::get_if<Phase::Compute>(&entry->variant);
}

// Only called for an index of the schedule.
ProfileScheduleIndex::PhaseGroups& ProfileScheduleIndex::groups(uint64_t phase) {
  PhaseGroups& groups = phases_[phase];
  if (groups.grouped) return groups;
  groups.grouped = true;
  const Phase& entry = schedule_.phases[phase];
  if (const auto* exchange = std::get_if<Phase::Exchange>(&entry.variant)) {
    if (slot_count_ == 1) {
      // One tile: a comparison instead of a table lookup per transfer.
      const uint16_t only = only_tile_;
      group_transfers(
          exchange->transfers, 1, NONE,
          [only](uint16_t tile) { return tile == only ? size_t{0} : NONE; }, groups.send_begin,
          groups.sends, groups.receive_begin, groups.receives);
    } else {
      group_transfers(
          exchange->transfers, slot_count_, NONE, [this](uint16_t tile) { return slot_of(tile); },
          groups.send_begin, groups.sends, groups.receive_begin, groups.receives);
    }
  } else {
    const auto& compute = std::get<Phase::Compute>(entry.variant);
    groups.first_command.assign(slot_count_, NONE);
    groups.command_count.assign(slot_count_, 0);
    if (slot_count_ == 1) {
      for (size_t i = 0; i < compute.commands.size(); ++i) {
        if (compute.commands[i].tile != only_tile_) continue;
        if (groups.first_command[0] == NONE) groups.first_command[0] = i;
        ++groups.command_count[0];
      }
    } else {
      for (size_t i = 0; i < compute.commands.size(); ++i) {
        const size_t s = slot_of(compute.commands[i].tile);
        if (s == NONE) continue;
        if (groups.first_command[s] == NONE) groups.first_command[s] = i;
        ++groups.command_count[s];
      }
    }
  }
  return groups;
}

ProfileStep ProfileScheduleIndex::idle_step(uint64_t local_index, kelm_compiler::OpId op,
                                            uint64_t phase) {
  const Phase::Compute* compute = compute_phase_at(phase);
  if (compute == nullptr || compute->commands.empty()) {
    ProfileStep step;
    step.local_index = static_cast<uint32_t>(local_index);
    step.phase = static_cast<uint32_t>(phase);
    step.epoch = 0;
    step.kind = ProfileStepKind::Idle;
    step.operation = indexed_text("idle compute op ", op.index);
    step.metadata.push_back(profile_metadata("active", false));
    return step;
  }
  std::optional<ProfileStep>& idle = phases_[phase].idle;
  if (!idle) idle = idle_description(*compute, phase);
  ProfileStep step = *idle;
  step.local_index = static_cast<uint32_t>(local_index);
  return step;
}

ProfileStep ProfileScheduleIndex::phase_compute_step(uint16_t tile, uint64_t local_index,
                                                     uint64_t phase) {
  const Phase::Compute* compute = compute_phase_at(phase);
  if (compute == nullptr) internal_error("expected a compute phase");
  const size_t slot = slot_of(tile);
  if (slot == NONE) {
    internal_error(fmt::format("profile schedule index does not cover tile {}", tile));
  }
  const PhaseGroups& grouped = groups(phase);
  if (grouped.first_command[slot] == NONE) return idle_step(local_index, compute->op, phase);

  const KernelCommand& first = compute->commands[grouped.first_command[slot]];
  const kelm_compiler::SpecializationKey& key = first.specialization;
  ProfileStep step;
  step.local_index = static_cast<uint32_t>(local_index);
  step.phase = static_cast<uint32_t>(phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Compute;
  step.kernel = key.operation;
  const std::string* label = label_of(first.metadata);
  step.operation = label != nullptr ? *label : key.operation;

  step.metadata.reserve(4 + first.metadata.size());
  add_metadata(step.metadata, "role", key.role);
  step.metadata.push_back(profile_metadata("shape", key.shape));
  add_metadata(step.metadata, "worker_count", key.worker_count);
  add_metadata(step.metadata, "active_commands", grouped.command_count[slot]);
  for (const auto& [name, value] : first.metadata) {
    if (name != LABEL_KEY) add_metadata(step.metadata, name, value);
  }
  return step;
}

// The tile's first command of compute phase `phase` + 1, else that phase's
// first command; nothing when the next phase is missing, an exchange, or
// empty. `phase + 1` must not wrap to phase 0: the last index has no next.
const KernelCommand* ProfileScheduleIndex::next_command(uint16_t tile, uint64_t phase) {
  if (phase >= schedule_.phases.size()) return nullptr;
  const Phase::Compute* next = compute_phase_at(phase + 1);
  if (next == nullptr || next->commands.empty()) return nullptr;
  if (slot_count_ == 1 && tile == only_tile_ && !phases_[phase + 1].grouped) {
    // One tile needs only its first command here: stop at it rather than
    // count the whole phase.
    const auto on_tile = std::ranges::find(next->commands, tile, &KernelCommand::tile);
    return on_tile != next->commands.end() ? &*on_tile : &next->commands.front();
  }
  const size_t slot = slot_of(tile);
  if (slot == NONE) {
    internal_error(fmt::format("profile schedule index does not cover tile {}", tile));
  }
  const size_t first = groups(phase + 1).first_command[slot];
  return first != NONE ? &next->commands[first] : &next->commands.front();
}

ProfileStep ProfileScheduleIndex::exchange_step(uint16_t tile, uint64_t phase, uint64_t epoch,
                                                bool active, bool with_transfers,
                                                size_t& next_begin) {
  const std::vector<Transfer>* transfers = nullptr;
  std::span<const size_t> sends;
  std::span<const size_t> receives;
  if (const Phase* entry = phase_at(phase)) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&entry->variant)) {
      const size_t slot = slot_of(tile);
      if (slot == NONE) {
        internal_error(fmt::format("profile schedule index does not cover tile {}", tile));
      }
      const PhaseGroups& grouped = groups(phase);
      transfers = &exchange->transfers;
      sends = std::span<const size_t>(grouped.sends)
                  .subspan(grouped.send_begin[slot],
                           grouped.send_begin[slot + 1] - grouped.send_begin[slot]);
      receives = std::span<const size_t>(grouped.receives)
                     .subspan(grouped.receive_begin[slot],
                              grouped.receive_begin[slot + 1] - grouped.receive_begin[slot]);
    }
  }
  uint64_t send_bytes = 0;
  for (const size_t i : sends) send_bytes += (*transfers)[i].bytes;
  uint64_t receive_bytes = 0;
  for (const size_t i : receives) receive_bytes += (*transfers)[i].bytes;
  const KernelCommand* next = next_command(tile, phase);

  ProfileStep step;
  step.phase = static_cast<uint32_t>(phase);
  step.epoch = static_cast<uint32_t>(epoch);
  step.kind = ProfileStepKind::Exchange;
  step.operation = next != nullptr ? kernel_and_role("exchange for ", next->specialization)
                                   : indexed_text("exchange phase ", phase);

  std::vector<ProfileMetadata>& metadata = step.metadata;
  metadata.reserve(5 + (with_transfers ? sends.size() + receives.size() : 0) +
                   (next != nullptr ? 2 + next->metadata.size() : 0));
  add_metadata(metadata, "active", active ? "true" : "false");
  add_metadata(metadata, "send_count", sends.size());
  add_metadata(metadata, "receive_count", receives.size());
  add_metadata(metadata, "send_bytes", send_bytes);
  add_metadata(metadata, "receive_bytes", receive_bytes);
  // The per-transfer entries are the only ones the compact form drops.
  if (with_transfers) {
    for (size_t i = 0; i < sends.size(); ++i) {
      const Transfer& transfer = (*transfers)[sends[i]];
      metadata.push_back(
          ProfileMetadata{indexed_text("send_", i),
                          transfer_text("destination_tile", transfer, transfer.destination_tile)});
    }
    for (size_t i = 0; i < receives.size(); ++i) {
      const Transfer& transfer = (*transfers)[receives[i]];
      metadata.push_back(ProfileMetadata{
          indexed_text("receive_", i), transfer_text("source_tile", transfer, transfer.source_tile)});
    }
  }
  next_begin = metadata.size();
  if (next != nullptr) {
    add_metadata(metadata, "next_kernel", next->specialization.operation);
    add_metadata(metadata, "next_role", next->specialization.role);
    for (const auto& [name, value] : next->metadata) {
      if (name != LABEL_KEY) add_metadata(metadata, "next_", name, value);
    }
  }
  return step;
}

void ProfileScheduleIndex::append_exchange_steps(uint16_t tile,
                                                 const kelm_compiler::LoweredTileStep::Exchange& exchange,
                                                 bool compact, std::vector<ProfileStep>& steps) {
  const bool active = kelm_compiler::exchange_is_active(exchange);
  size_t next_begin = 0;
  ProfileStep step =
      exchange_step(tile, exchange.phase, exchange.epoch, active, !compact, next_begin);
  const uint64_t local_index = steps.size();

  ProfileStep sync;
  sync.local_index = static_cast<uint32_t>(local_index);
  sync.phase = step.phase;
  sync.epoch = step.epoch;
  sync.kind = ProfileStepKind::Synchronization;
  sync.operation = "sync before " + step.operation;
  // Of the entries before the next_* ones only the first, "active", is kept:
  // the counts, byte totals and transfers never are.
  const std::span<const ProfileMetadata> next_entries =
      std::span<const ProfileMetadata>(step.metadata).subspan(next_begin);
  const auto kept = [](const ProfileMetadata& entry) {
    return kept_by_synchronization(entry.name);
  };
  sync.metadata.reserve(1 + static_cast<size_t>(std::ranges::count_if(next_entries, kept)));
  sync.metadata.push_back(step.metadata.front());
  for (const ProfileMetadata& entry : next_entries) {
    if (kept(entry)) sync.metadata.push_back(entry);
  }
  steps.push_back(std::move(sync));

  step.local_index = static_cast<uint32_t>(local_index + 1);
  steps.push_back(std::move(step));
}

void ProfileScheduleIndex::repeat_exchange_steps(
    const kelm_compiler::LoweredTileStep::Exchange& exchange, std::vector<ProfileStep>& steps) {
  const std::string_view active = kelm_compiler::exchange_is_active(exchange) ? "true" : "false";
  for (int copy = 0; copy < 2; ++copy) {
    // push_back copies an element of its own vector safely, even when it
    // has to grow.
    steps.push_back(steps[steps.size() - 2]);
    ProfileStep& step = steps.back();
    step.local_index = static_cast<uint32_t>(steps.size() - 1);
    step.epoch = static_cast<uint32_t>(exchange.epoch);
    step.metadata.front().value = active;
  }
}

}  // namespace kelm_runtime::profiling_internal
