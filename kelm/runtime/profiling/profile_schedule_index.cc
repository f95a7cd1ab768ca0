#include "kelm/runtime/profiling/internal/profile_schedule_index.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "kelm/runtime/error.h"

namespace kelm_runtime::internal {
namespace {

using kelm_compiler::KernelCommand;
using kelm_compiler::Phase;
using kelm_compiler::Transfer;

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
//
// An index of one tile, as profile_steps makes, takes paths of its own here
// and in next_command: without them, profile_steps per tile over the whole
// device took 27% more instructions at Phase granularity and 60% more at
// Step (12 layers, by callgrind: 3.84 and 4.08 billion against 3.03 and
// 2.54).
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

size_t ProfileScheduleIndex::checked_slot(uint16_t tile) const {
  const size_t slot = slot_of(tile);
  if (slot == NONE) {
    internal_error(fmt::format("profile schedule index does not cover tile {}", tile));
  }
  return slot;
}

// The first command's non-label entries on which every command of the phase
// agrees. Both maps are ordered by key, so one merged walk per command decides
// all of the first command's entries.
const std::vector<const ProfileScheduleIndex::MetadataEntry*>& ProfileScheduleIndex::idle_shared(
    uint64_t phase, const Phase::Compute& compute) {
  std::optional<std::vector<const MetadataEntry*>>& cached = phases_[phase].idle_shared;
  if (cached) return *cached;
  const KernelCommand& first = compute.commands.front();
  std::vector<const MetadataEntry*> candidates;
  for (const MetadataEntry& entry : first.metadata) {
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
      const MetadataEntry& candidate = *candidates[k];
      while (it != other.metadata.end() && it->first < candidate.first) ++it;
      if (it == other.metadata.end() || it->first != candidate.first ||
          it->second != candidate.second) {
        shared[k] = 0;
        --remaining;
      }
    }
  }
  std::vector<const MetadataEntry*> kept;
  kept.reserve(remaining);
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (shared[k]) kept.push_back(candidates[k]);
  }
  cached = std::move(kept);
  return *cached;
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
  const size_t first = groups(phase + 1).first_command[checked_slot(tile)];
  return first != NONE ? &next->commands[first] : &next->commands.front();
}

std::string_view ProfileScheduleIndex::exchange_name(const KernelCommand* next, uint64_t phase) {
  std::string& name = name_buffer_;
  name.clear();
  if (next != nullptr) {
    const kelm_compiler::SpecializationKey& key = next->specialization;
    name.append("exchange for ").append(key.operation).append(" (").append(key.role).append(")");
  } else {
    const fmt::format_int digits(phase);
    name.append("exchange phase ").append(digits.data(), digits.size());
  }
  return name;
}

ProfileScheduleIndex::ExchangeFacts ProfileScheduleIndex::exchange_facts(uint16_t tile,
                                                                         uint64_t phase) {
  ExchangeFacts facts;
  if (const Phase* entry = phase_at(phase)) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&entry->variant)) {
      const size_t slot = checked_slot(tile);
      const PhaseGroups& grouped = groups(phase);
      facts.transfers = &exchange->transfers;
      facts.sends = std::span<const size_t>(grouped.sends)
                        .subspan(grouped.send_begin[slot],
                                 grouped.send_begin[slot + 1] - grouped.send_begin[slot]);
      facts.receives = std::span<const size_t>(grouped.receives)
                           .subspan(grouped.receive_begin[slot],
                                    grouped.receive_begin[slot + 1] - grouped.receive_begin[slot]);
      for (const size_t i : facts.sends) facts.send_bytes += exchange->transfers[i].bytes;
      for (const size_t i : facts.receives) facts.receive_bytes += exchange->transfers[i].bytes;
    }
  }
  facts.next = next_command(tile, phase);
  return facts;
}

}  // namespace kelm_runtime::internal
