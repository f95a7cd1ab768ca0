/*
 * Builds a DeviceProfile from parts given one at a time, through the builder's Store access to its
 * private arrays. Texts are packed into blocks that never move. Steps append their entries to the
 * shared entry store and advance the last tile's end. Each adding call checks its input against
 * what has been added so far and keeps only the first offence, which finish() turns into a
 * failure. The file also makes a DeviceProfileReport from counters laid out one tile after
 * another.
 */
#include "kelm/runtime/profiling/device_profile_assembly.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "kelm/runtime/profiling/device_profile_report.h"
#include "kelm/runtime/profiling/internal/device_profile_builder.h"

namespace kelm_runtime {

using Store = DeviceProfile::Store;

// block_free and block_left are the unused tail of the last text block; later texts are copied
// there, so earlier texts' views stay valid.
struct DeviceProfileAssembly::State {
  DeviceProfile profile;
  char* block_free = nullptr;
  size_t block_left = 0;
  // The first offence met while adding, reported by finish().
  std::optional<std::string> problem;

  // Only the first message is kept, so finish() names the earliest offence in the order the parts
  // were added.
  void note(std::string message) {
    if (!problem) problem = std::move(message);
  }
};

DeviceProfileAssembly::DeviceProfileAssembly() : state_(std::make_unique<State>()) {}
DeviceProfileAssembly::~DeviceProfileAssembly() = default;
DeviceProfileAssembly::DeviceProfileAssembly(DeviceProfileAssembly&&) noexcept = default;
DeviceProfileAssembly& DeviceProfileAssembly::operator=(DeviceProfileAssembly&&) noexcept = default;

void DeviceProfileAssembly::reserve(uint64_t texts, uint64_t steps, uint64_t wide_values) {
  Store::texts(state_->profile).reserve(texts);
  Store::steps(state_->profile).reserve(steps);
  Store::wide_values(state_->profile).reserve(wide_values);
}

void DeviceProfileAssembly::add_text(std::string_view text) {
  State& state = *state_;
  // A text longer than the room left opens a new block of at least TEXT_BLOCK_BYTES and abandons
  // the old block's tail; a text longer than that constant gets a block of exactly its own size.
  if (text.size() > state.block_left) {
    const size_t size = std::max(internal::TEXT_BLOCK_BYTES, text.size());
    Store::text_blocks(state.profile).push_back(std::make_unique_for_overwrite<char[]>(size));
    Store::text_bytes(state.profile) += size;
    state.block_free = Store::text_blocks(state.profile).back().get();
    state.block_left = size;
  }
  // If the first text is empty, no block exists yet and block_free is null (0 > 0 is false), so
  // the copy is skipped and the view is (null, 0).
  if (!text.empty()) std::memcpy(state.block_free, text.data(), text.size());
  Store::texts(state.profile).emplace_back(state.block_free, text.size());
  state.block_free += text.size();
  state.block_left -= text.size();
}

void DeviceProfileAssembly::add_wide_value(const ProfileWideValue& value) {
  auto& wide_values = Store::wide_values(state_->profile);
  // A bad form is noted but the value is still stored, so the positions of later wide values match
  // the ids their writers used.
  if (static_cast<uint8_t>(value.form) > static_cast<uint8_t>(ProfileWideValue::Form::Receive)) {
    state_->note(fmt::format("profile wide value {} has form {}", wide_values.size(),
                             static_cast<unsigned>(value.form)));
  }
  wide_values.push_back({.number = value.number,
                         .bytes = value.bytes,
                         .tile = value.tile,
                         .form = static_cast<Store::WideForm>(value.form)});
}

void DeviceProfileAssembly::add_tile(uint16_t logical_tile) {
  DeviceProfile& profile = state_->profile;
  // tile_steps holds one end per tile after a leading 0; the new tile ends
  // where it starts until steps are added.
  Store::tiles(profile).push_back(logical_tile);
  // The new tile's end is the current step count, equal to its start, so a tile with no steps
  // reads as empty; add_step moves this end. Pushing 0 for boundaries leaves every tile's boundary
  // range at [0, 0).
  Store::tile_steps(profile).push_back(Store::steps(profile).size());
  Store::tile_boundaries(profile).push_back(0);
}

void DeviceProfileAssembly::add_step(const ProfileStepFields& step,
                                     std::span<const DeviceProfile::EntryCode> entries) {
  State& state = *state_;
  DeviceProfile& profile = state.profile;
  auto& steps = Store::steps(profile);
  // The device-wide index the new step will take, used only in messages.
  const uint64_t position = steps.size();
  const uint64_t texts = Store::texts(profile).size();
  if (Store::tiles(profile).empty()) {
    state.note(fmt::format("profile step {} comes before any tile", position));
  }
  if (static_cast<uint8_t>(step.kind) > static_cast<uint8_t>(kelm_package::ProfileStepKind::Idle)) {
    state.note(
        fmt::format("profile step {} has kind {}", position, static_cast<unsigned>(step.kind)));
  }
  // Ids are checked against the texts added so far, so a step that names a text added after it is
  // an offence.
  for (const uint32_t id : {step.operation, step.kernel}) {
    if (id >= texts)
      state.note(fmt::format("profile step {} names text {} of {}", position, id, texts));
  }
  for (const DeviceProfile::EntryCode entry : entries) {
    if (entry.name >= texts) {
      state.note(fmt::format("profile step {} names text {} of {}", position, entry.name, texts));
    }
    const uint32_t payload = profile_value_payload(entry.value);
    // Decimal and Address payloads are plain numbers and are not checked.
    const ProfileValueForm form = profile_value_form(entry.value);
    if ((form == ProfileValueForm::Text && payload >= texts) ||
        (form == ProfileValueForm::Wide && payload >= Store::wide_values(profile).size())) {
      state.note(fmt::format("profile step {} holds value code {} beyond its texts or wide values",
                             position, entry.value));
    }
  }
  auto& stored = Store::entries(profile);
  // Entries are copied as given, without translation, and the static_assert requires EntryCode and
  // Entry to have the same size.
  stored.append(std::span(reinterpret_cast<const Store::Entry*>(entries.data()), entries.size()));
  static_assert(sizeof(Store::Entry) == sizeof(DeviceProfile::EntryCode));
  // metadata_end is the running entry count, so this step's entries run from the previous step's
  // end to here.
  steps.push_back({.metadata_end = stored.size(),
                   .local_index = step.local_index,
                   .phase = step.phase,
                   .epoch = step.epoch,
                   .operation = step.operation,
                   .kernel = step.kernel,
                   .kind = step.kind});
  // Before any tile this overwrites the leading 0 of tile_steps, but the note made above already
  // makes finish() fail.
  Store::tile_steps(profile).back() = steps.size();
}

Result<DeviceProfile> DeviceProfileAssembly::finish() && {
  State& state = *state_;
  // Once a problem is noted, the profile is dropped with the assembly.
  if (state.problem) return fail(*state.problem);
  return std::move(state.profile);
}

Result<DeviceProfileReport> DeviceProfileReport::from_counters(const DeviceProfile& profile,
                                                               uint64_t clock_hz,
                                                               std::span<const TileCounters> tiles,
                                                               std::vector<uint32_t> starts,
                                                               std::vector<uint32_t> ends) {
  DeviceProfileReport report;
  // The report keeps only a pointer, so the profile must outlive it.
  report.profile_ = &profile;
  report.clock_hz_ = clock_hz;
  report.tiles_.reserve(tiles.size());
  // Running sum giving each tile its first_sample: tiles with 3 and 5 steps start at 0 and 3, and
  // need 8 counters in each vector.
  uint64_t steps = 0;
  for (const TileCounters& tile : tiles) {
    if (tile.profile_tile >= profile.tile_count()) {
      return fail(fmt::format("profile report names tile {} of a profile of {} tiles",
                              tile.profile_tile, profile.tile_count()));
    }
    report.tiles_.push_back({tile.profile_tile, steps, tile.physical_tile});
    steps += profile.steps(tile.profile_tile).size();
  }
  // The error reports the larger of the two counts.
  if (starts.size() != steps || ends.size() != steps) {
    return fail(fmt::format("profile report holds {} counters for {} steps",
                            std::max(starts.size(), ends.size()), steps));
  }
  report.starts_ = std::move(starts);
  report.ends_ = std::move(ends);
  return report;
}

}  // namespace kelm_runtime
