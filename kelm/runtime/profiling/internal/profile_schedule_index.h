// Internal to the profiling component: the schedule grouped by tile, read by
// the profile step builders (their definitions are in profile_builders.h).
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
#include "kelm/runtime/profiling/internal/profile_sink.h"
#include "kelm/runtime/profiling/internal/profile_text.h"

namespace kelm_runtime::internal {

inline constexpr std::string_view LABEL_KEY = "label";

// The command's "label" metadata value, or nothing.
inline const std::string* label_of(const std::map<std::string, std::string>& metadata) {
  static const std::string label(LABEL_KEY);
  const auto it = metadata.find(label);
  return it == metadata.end() ? nullptr : &it->second;
}

// Which of an exchange epoch's two steps to build.
enum class ExchangeParts : uint8_t { Both, SynchronizationOnly, ExchangeOnly };

class ProfileScheduleIndex {
 public:
  // Indexes `schedule` for `tiles` (repeats are harmless).
  ProfileScheduleIndex(const kelm_compiler::Schedule& schedule, std::span<const uint16_t> tiles);

  // idle_compute_profile_step of profile_step.h.
  template <ProfileSink Sink>
  void idle_step(Sink& sink, uint64_t local_index, kelm_compiler::OpId op, uint64_t phase);

  // phase_compute_profile_step, with its "expected a compute phase" stop.
  template <ProfileSink Sink>
  void phase_compute_step(Sink& sink, uint16_t tile, uint64_t local_index, uint64_t phase);

  // The synchronisation step, then the exchange step, of exchange epoch
  // `epoch` of `phase` as `tile` sees it, with consecutive local indices from
  // `local_index` (or just one of them, at `local_index`). `compact` leaves
  // the per-transfer entries out of the exchange step.
  template <ProfileSink Sink>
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

  // The parts of exchange_steps (profile_builders.h).
  template <ProfileSink Sink>
  void synchronization_step(Sink& sink, const ExchangeFacts& facts, std::string_view name,
                            uint64_t local_index, uint64_t phase, uint64_t epoch, bool active);
  template <ProfileSink Sink>
  void exchange_step(Sink& sink, const ExchangeFacts& facts, std::string_view name,
                     uint64_t local_index, uint64_t phase, uint64_t epoch, bool active,
                     bool compact, size_t copy_from);
  template <ProfileSink Sink>
  void add_transfers(Sink& sink, const ExchangeFacts& facts);
  template <ProfileSink Sink>
  void add_next_entries(Sink& sink, const kelm_compiler::KernelCommand* next,
                        bool synchronization_only, size_t copy_from);
  // "exchange for {kernel} ({role})" after the next command, else
  // "exchange phase {phase}"; valid until the next call.
  std::string_view exchange_name(const kelm_compiler::KernelCommand* next, uint64_t phase);

  size_t slot_of(uint16_t tile) const { return tile < slots_.size() ? slots_[tile] : NONE; }
  size_t checked_slot(uint16_t tile) const;
  const kelm_compiler::Phase* phase_at(uint64_t phase) const;
  const kelm_compiler::Phase::Compute* compute_phase_at(uint64_t phase) const;
  PhaseGroups& groups(uint64_t phase);
  const std::vector<const MetadataEntry*>& idle_shared(
      uint64_t phase, const kelm_compiler::Phase::Compute& compute);
  const kelm_compiler::KernelCommand* next_command(uint16_t tile, uint64_t phase);
  ExchangeFacts exchange_facts(uint16_t tile, uint64_t phase);

  const kelm_compiler::Schedule& schedule_;
  std::string name_buffer_;    // an exchange step's name, reused from call to call
  std::vector<size_t> slots_;  // tile number -> slot, NONE for tiles not indexed
  size_t slot_count_ = 0;
  uint16_t only_tile_ = 0;           // the tile, when there is exactly one
  std::vector<PhaseGroups> phases_;  // parallel to schedule_.phases
};

}  // namespace kelm_runtime::internal
