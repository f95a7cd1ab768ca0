// Internal to the profiling component: the schedule grouped by tile, so that
// the profile steps of many tiles cost one reading of the schedule instead of
// one reading per tile.
//
//   const uint16_t tiles[] = {0, 7};
//   ProfileScheduleIndex index(schedule, tiles);
//   ProfileStep step = index.phase_compute_step(7, 0, phase);
//
// Each phase is grouped the first time a step asks for it, in one pass over its
// transfers or commands: per indexed tile the transfers it sends and receives
// (in schedule order), its first command and its command count. A compute
// phase's idle description is built once and copied for every idle tile.
//
// Every builder returns exactly what the matching public builder of
// profile_step.h returns for the same arguments, internal-error stops
// included. Builders take a tile given to the constructor; any other tile is a
// programming error ("profile schedule index does not cover tile {tile}").
//
// The index borrows the schedule, which must outlive it. It is a working table
// of one call: not for sharing between threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "kelm/compiler/schedule.h"
#include "kelm/package/profile.h"

namespace kelm_runtime::profiling_internal {

inline constexpr std::string_view LABEL_KEY = "label";

// The command's "label" metadata value, or nothing.
inline const std::string* label_of(const std::map<std::string, std::string>& metadata) {
  const auto it = metadata.find(std::string(LABEL_KEY));
  return it == metadata.end() ? nullptr : &it->second;
}

// The texts below are assembled by hand rather than by fmt::format: a step
// holds a dozen of them, and parsing a format string for each was about half
// the cost of building the steps. Each yields exactly what the format string
// in its comment yields.

// Appends `value` in decimal ("{}").
inline void append_decimal(std::string& text, uint64_t value) {
  const fmt::format_int digits(value);
  text.append(digits.data(), digits.size());
}

// "0x{:x}": lower-case hexadecimal without leading zeros, "0x0" for zero.
class AddressDigits {
 public:
  explicit AddressDigits(uint32_t value) {
    do {
      *--begin_ = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    *--begin_ = 'x';
    *--begin_ = '0';
  }
  // Not copyable: the view points into the object's own buffer.
  AddressDigits(const AddressDigits&) = delete;
  AddressDigits& operator=(const AddressDigits&) = delete;

  std::string_view view() const {
    return std::string_view(begin_, static_cast<size_t>(buffer_ + sizeof buffer_ - begin_));
  }

 private:
  char buffer_[10];
  char* begin_ = buffer_ + sizeof buffer_;
};

inline std::string address_text(uint32_t value) { return std::string(AddressDigits(value).view()); }

// `prefix`, `index` in decimal, then `suffix` ("{prefix}{}{suffix}").
inline std::string indexed_text(std::string_view prefix, uint64_t index,
                                std::string_view suffix = {}) {
  const fmt::format_int digits(index);
  std::string text;
  text.reserve(prefix.size() + digits.size() + suffix.size());
  text.append(prefix);
  text.append(digits.data(), digits.size());
  text.append(suffix);
  return text;
}

// `prefix` + "{kernel} ({role})"; the parentheses are written even for an
// empty role.
inline std::string kernel_and_role(std::string_view prefix,
                                   const kelm_compiler::SpecializationKey& specialization) {
  std::string text;
  text.reserve(prefix.size() + specialization.operation.size() + specialization.role.size() + 3);
  text.append(prefix);
  text.append(specialization.operation);
  text.append(" (");
  text.append(specialization.role);
  text.push_back(')');
  return text;
}

// "{kernel} ({role})".
inline std::string kernel_and_role(const kelm_compiler::SpecializationKey& specialization) {
  return kernel_and_role({}, specialization);
}

// "tensor={},{peer}={},bytes={}", the value of a send_{i} or receive_{i} entry.
inline std::string transfer_text(std::string_view peer, const kelm_compiler::Transfer& transfer,
                                 uint16_t peer_tile) {
  constexpr std::string_view TENSOR = "tensor=";
  constexpr std::string_view BYTES = ",bytes=";
  const fmt::format_int tensor(transfer.tensor.index);
  const fmt::format_int tile(peer_tile);
  const fmt::format_int bytes(transfer.bytes);
  std::string text;
  text.reserve(TENSOR.size() + tensor.size() + 1 + peer.size() + 1 + tile.size() + BYTES.size() +
               bytes.size());
  text.append(TENSOR);
  text.append(tensor.data(), tensor.size());
  text.push_back(',');
  text.append(peer);
  text.push_back('=');
  text.append(tile.data(), tile.size());
  text.append(BYTES);
  text.append(bytes.data(), bytes.size());
  return text;
}

// The decimal sizes joined by "x" (fmt::join(shape, "x")); empty for an
// empty shape.
inline std::string shape_text(std::span<const uint64_t> shape) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text.push_back('x');
    append_decimal(text, shape[i]);
  }
  return text;
}

// Sets the empty string `text` to `value`, without the general (aliasing
// and resizing) path of std::string::assign.
inline void set_text(std::string& text, std::string_view value) {
  text.resize_and_overwrite(value.size(), [value](char* data, size_t) {
    std::ranges::copy(value, data);
    return value.size();
  });
}

// Sets the empty string `text` to the concatenation of `parts`.
inline void set_concatenation(std::string& text, std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  text.resize_and_overwrite(size, [parts](char* data, size_t) {
    char* out = data;
    for (const std::string_view part : parts) out = std::ranges::copy(part, out).out;
    return static_cast<size_t>(out - data);
  });
}

// Appends the entry {`prefix` + `index` in decimal + `suffix`, `value`}
// ("{prefix}{}{suffix}"), built in place.
inline void add_indexed_metadata(std::vector<kelm_package::ProfileMetadata>& metadata,
                                 std::string_view prefix, uint64_t index, std::string_view suffix,
                                 std::string_view value) {
  const fmt::format_int digits(index);
  kelm_package::ProfileMetadata& entry = metadata.emplace_back();
  set_concatenation(entry.name, {prefix, std::string_view(digits.data(), digits.size()), suffix});
  set_text(entry.value, value);
}

// Appends the entry {`name`, `value`}, built in place: no temporary entry is
// made and moved. The same texts as profile_metadata of profile_step.h.
inline void add_metadata(std::vector<kelm_package::ProfileMetadata>& metadata,
                         std::string_view name, std::string_view value) {
  kelm_package::ProfileMetadata& entry = metadata.emplace_back();
  set_text(entry.name, name);
  set_text(entry.value, value);
}

// As above, `value` in decimal.
inline void add_metadata(std::vector<kelm_package::ProfileMetadata>& metadata,
                         std::string_view name, uint64_t value) {
  const fmt::format_int digits(value);
  add_metadata(metadata, name, std::string_view(digits.data(), digits.size()));
}

// As above, `name` being `prefix` + `suffix`.
inline void add_metadata(std::vector<kelm_package::ProfileMetadata>& metadata,
                         std::string_view prefix, std::string_view suffix,
                         std::string_view value) {
  kelm_package::ProfileMetadata& entry = metadata.emplace_back();
  entry.name.reserve(prefix.size() + suffix.size());
  entry.name.append(prefix);
  entry.name.append(suffix);
  set_text(entry.value, value);
}

// True for the entries a synchronisation step keeps of its exchange step.
inline bool kept_by_synchronization(std::string_view name) {
  return name == "active" || name == "next_kernel" || name == "next_role" ||
         name.starts_with("next_layer");
}

class ProfileScheduleIndex {
 public:
  // Indexes `schedule` for `tiles` (repeats are harmless).
  ProfileScheduleIndex(const kelm_compiler::Schedule& schedule, std::span<const uint16_t> tiles);

  // As idle_compute_profile_step.
  kelm_package::ProfileStep idle_step(uint64_t local_index, kelm_compiler::OpId op,
                                      uint64_t phase);

  // As phase_compute_profile_step, with its "expected a compute phase" stop.
  kelm_package::ProfileStep phase_compute_step(uint16_t tile, uint64_t local_index,
                                               uint64_t phase);

  // Appends what append_exchange_profile appends for `exchange` on `tile`:
  // the synchronisation step at local index steps.size(), then the exchange
  // step, reduced by compact_exchange_profile when `compact` is set. The
  // synchronisation step is derived from the exchange step, not built anew.
  void append_exchange_steps(uint16_t tile, const kelm_compiler::LoweredTileStep::Exchange& exchange,
                             bool compact, std::vector<kelm_package::ProfileStep>& steps);

  // The same, when the last two entries of `steps` are what this call
  // appended for the previous lowered step of the same tile: an exchange
  // step of the same phase, with the same `compact`. An epoch's steps differ
  // from those of the phase's other epochs only in epoch, local index and
  // the "active" entry, so they are copied from those entries and patched
  // rather than built again.
  void repeat_exchange_steps(const kelm_compiler::LoweredTileStep::Exchange& exchange,
                             std::vector<kelm_package::ProfileStep>& steps);

 private:
  static constexpr size_t NONE = static_cast<size_t>(-1);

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
    // Compute phases with commands: the idle description, once built.
    std::optional<kelm_package::ProfileStep> idle;
  };

  size_t slot_of(uint16_t tile) const { return tile < slots_.size() ? slots_[tile] : NONE; }
  const kelm_compiler::Phase* phase_at(uint64_t phase) const;
  const kelm_compiler::Phase::Compute* compute_phase_at(uint64_t phase) const;
  PhaseGroups& groups(uint64_t phase);
  const kelm_compiler::KernelCommand* next_command(uint16_t tile, uint64_t phase);
  // The exchange step; `next_begin` receives the index of its first next_*
  // entry (its length when there is none).
  kelm_package::ProfileStep exchange_step(uint16_t tile, uint64_t phase, uint64_t epoch,
                                          bool active, bool with_transfers, size_t& next_begin);

  const kelm_compiler::Schedule& schedule_;
  std::vector<size_t> slots_;  // tile number -> slot, NONE for tiles not indexed
  size_t slot_count_ = 0;
  uint16_t only_tile_ = 0;  // the tile, when there is exactly one
  std::vector<PhaseGroups> phases_;  // parallel to schedule_.phases
};

}  // namespace kelm_runtime::profiling_internal
