/*
 * Stores and rebuilds compact device profiles. Each metadata value is a 32-bit word whose high tag
 * bits select a stored text, a short decimal, a short address or an index into wide_values_.
 * value_text turns that word back into text, and the step views resolve their text indices through
 * the profile, either as views or copied into owned ProfileStep values. device_profile builds from
 * a schedule and lowered programs: walk_device drives a CompactOutput, which keeps one TileSink
 * per tile of a block and appends each sink to the shared builder. device_profile_of_steps and
 * device_profile_of_samples rebuild a profile from ProfileStep records. They feed one sink tile by
 * tile and read values back into numeric forms where their text allows it.
 */
#include "kelm/runtime/profiling/device_profile.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/internal/device_profile_builder.h"
#include "kelm/runtime/profiling/internal/profile_schedule_index.h"
#include "kelm/runtime/profiling/internal/profile_text.h"
#include "kelm/runtime/profiling/internal/profile_walk.h"
#include "kelm/runtime/profiling/internal/tile_sink.h"

namespace kelm_runtime {

using internal::DeviceProfileBuilder;
using internal::TileSink;
using kelm_compiler::LoweredTileProgram;
using kelm_package::ProfileStep;

// A TEXT_TAG value is returned as a view of the stored characters of texts_[payload], with no
// copy. Every other form is rendered into the inline buffer of the ProfileText and marked with
// digits_. Values that fit the payload are written from it directly. The remaining ones read
// number, tile and bytes from wide_values_.
ProfileText DeviceProfile::value_text(uint32_t value) const {
  ProfileText text;
  const uint32_t tag = value >> internal::TAG_SHIFT;
  const uint32_t payload = value & internal::PAYLOAD_MASK;
  if (tag == internal::TEXT_TAG) {
    const std::string_view stored = texts_[payload];
    text.data_ = stored.data();
    text.size_ = stored.size();
    return text;
  }
  // Ties the inline buffer's size to internal::SHORT_TEXT_SIZE, so a change to either one fails to
  // compile.
  static_assert(sizeof text.buffer_ == internal::SHORT_TEXT_SIZE);
  char* const out = text.buffer_;
  char* end = out;
  if (tag == internal::DECIMAL_TAG) {
    end = internal::write_text(out, internal::Decimal{payload});
  } else if (tag == internal::ADDRESS_TAG) {
    end = internal::write_text(out, internal::Address{payload});
  } else {
    const WideValue& wide = wide_values_[payload];
    switch (wide.form) {
      case WideForm::Decimal:
        end = internal::write_text(out, internal::Decimal{wide.number});
        break;
      case WideForm::Address:
        // The wide Address form is written from the low 32 bits of the number.
        end = internal::write_text(out, internal::Address{static_cast<uint32_t>(wide.number)});
        break;
      case WideForm::Send:
      case WideForm::Receive:
        // Send and Receive share one writer: Send marks the tile as the destination and Receive
        // marks it as the source.
        end = internal::write_text(
            out, internal::TransferValue{wide.number,
                                         wide.form == WideForm::Send
                                             ? internal::TransferValue::DESTINATION
                                             : internal::TransferValue::SOURCE,
                                         wide.tile, wide.bytes});
        break;
    }
  }
  text.size_ = static_cast<size_t>(end - out);
  text.digits_ = true;
  return text;
}

// `entry` is used as an index into entries_ with no bounds check, so it must be a valid entry
// position.
ProfileEntryView profile_entry_at(const DeviceProfile* profile, uint64_t entry) {
  const DeviceProfile::Entry stored = profile->entries_[entry];
  return ProfileEntryView{profile->text(stored.name), profile->value_text(stored.value)};
}

std::string_view ProfileStepView::operation() const {
  return profile_->text(profile_->steps_[index_].operation);
}
std::string_view ProfileStepView::kernel() const {
  return profile_->text(profile_->steps_[index_].kernel);
}

ProfileEntries ProfileStepView::metadata() const { return profile_->entries_of(index_); }

ProfileStep ProfileStepView::to_profile_step() const {
  ProfileStep step;
  step.local_index = local_index();
  step.phase = phase();
  step.epoch = epoch();
  step.operation = operation();
  step.kind = kind();
  step.kernel = kernel();
  const ProfileEntries entries = metadata();
  step.metadata.reserve(entries.size());
  for (const ProfileEntryView entry : entries) {
    // Names and values are copied into owned strings, so the returned ProfileStep does not depend
    // on the profile's text storage.
    step.metadata.push_back({std::string(entry.name), std::string(entry.value.view())});
  }
  return step;
}

ProfileSteps DeviceProfile::to_profile_steps(size_t tile) const {
  ProfileSteps result;
  const ProfileTileSteps tile_steps = steps(tile);
  result.steps.reserve(tile_steps.size());
  for (const ProfileStepView step : tile_steps) result.steps.push_back(step.to_profile_step());
  const std::span<const ProfileBoundary> tile_boundaries = boundaries(tile);
  result.boundaries.assign(tile_boundaries.begin(), tile_boundaries.end());
  return result;
}

ProfileWideValue DeviceProfile::wide_value(uint64_t position) const {
  const WideValue& wide = wide_values_[position];
  // The form is converted with static_cast, so WideForm and ProfileWideValue::Form must keep the
  // same numeric values for each form.
  return {.number = wide.number,
          .bytes = wide.bytes,
          .tile = wide.tile,
          .form = static_cast<ProfileWideValue::Form>(wide.form)};
}

// The estimate uses each vector's capacity, not its size, so it includes reserved but unused room.
// text_bytes_ adds the characters held by the text blocks themselves.
uint64_t DeviceProfile::heap_bytes() const {
  return tiles_.capacity() * sizeof(uint16_t) + tile_steps_.capacity() * sizeof(uint64_t) +
         steps_.capacity() * sizeof(Step) + entries_.heap_bytes() +
         wide_values_.capacity() * sizeof(WideValue) +
         tile_boundaries_.capacity() * sizeof(uint64_t) +
         boundaries_.capacity() * sizeof(ProfileBoundary) +
         texts_.capacity() * sizeof(std::string_view) +
         text_blocks_.capacity() * sizeof(std::unique_ptr<char[]>) + text_bytes_;
}

namespace {

// The output of walk_device (internal/profile_walk.h): the builder, and one
// sink per program of a block, appended to the builder program by program.
class CompactOutput {
 public:
  // Room for a profile step per lowered step is reserved: an exchange adds
  // one more (its sync), and a phase run of compute steps takes one for all,
  // so the array grows where exchanges outnumber the steps that phase runs
  // save. Counting the steps exactly would walk every program once more.
  CompactOutput(std::span<const LoweredTileProgram> programs, ProfileGranularity granularity)
      : programs_(programs) {
    // reserve returns the count of lowered steps. Step storage is reserved from it only when steps
    // are kept, that is, for any granularity other than Graph.
    const size_t lowered = builder_.reserve(programs, 0);
    if (granularity != ProfileGranularity::Graph) builder_.reserve_steps(lowered);
    // There is one sink per tile of a block, or fewer when there are fewer programs. sink(t) takes
    // t modulo TILES_PER_BLOCK, so tile t and tile t + TILES_PER_BLOCK share one sink.
    const size_t block = std::min(programs.size(), internal::TILES_PER_BLOCK);
    sinks_.reserve(block);
    for (size_t t = 0; t < block; ++t) sinks_.emplace_back(builder_);
  }

  TileSink& sink(size_t t) { return sinks_[t % internal::TILES_PER_BLOCK]; }
  std::span<ProfileBoundary> boundaries(size_t t) { return builder_.boundaries_of(t); }
  void done(size_t t) { builder_.append(sink(t)); }
  void restart() {
    // Move-assigning keeps builder_ at the same address, so the sinks that point at it stay valid.
    // Each sink is cleared so that no partial steps survive into the fresh builder.
    builder_ = DeviceProfileBuilder();
    builder_.reserve(programs_, 0);
    for (TileSink& sink : sinks_) sink.clear();
  }

  // Rvalue-qualified: finishing consumes the builder, so the output can't be used afterwards.
  DeviceProfile finish() && { return std::move(builder_).finish(); }

 private:
  std::span<const LoweredTileProgram> programs_;
  DeviceProfileBuilder builder_;
  std::vector<TileSink> sinks_;  // they point at builder_, which never moves
};

}  // namespace

DeviceProfile device_profile(const kelm_compiler::Schedule& schedule,
                             std::span<const LoweredTileProgram> programs,
                             ProfileGranularity granularity) {
  CompactOutput output(programs, granularity);
  internal::walk_device(schedule, programs, granularity, output);
  return std::move(output).finish();
}

namespace {

// A record's entry, its value kept as a number where its text is exactly a
// number's (as the profile of a program keeps it).
void add_record_entry(TileSink& sink, std::string_view name, std::string_view value) {
  const internal::TextKey key{name};
  // The order of checks matters. A text that reads as a decimal is stored as one and never tried
  // as an address or transfer, and text matching none of the three is kept as it is.
  if (const std::optional<internal::Decimal> number = internal::read_decimal(value)) {
    sink.add(key, *number);
  } else if (const std::optional<internal::Address> address = internal::read_address(value)) {
    sink.add(key, *address);
  } else if (const std::optional<internal::TransferValue> transfer =
                 internal::read_transfer(value)) {
    sink.add(key, internal::RecordTransfer{*transfer});
  } else {
    sink.add(key, value);
  }
}

// device_profile_of_steps over any tiles: `steps_of(tile)` gives a range of
// the tile's steps, `step_of(element)` the step of one element.
template <typename Tiles, typename StepOf>
DeviceProfile profile_of(const Tiles& tiles, StepOf step_of) {
  // Program tile numbers are uint16_t, which caps a profile at 65536 tiles. This is checked before
  // any tile numbers are assigned.
  if (tiles.size() > size_t{UINT16_MAX} + 1) {
    internal_error("a device profile holds at most 65536 tiles");
  }
  std::vector<LoweredTileProgram> programs(tiles.size());
  // Each tile's number is its position in `tiles`.
  for (size_t t = 0; t < tiles.size(); ++t) programs[t].tile = static_cast<uint16_t>(t);
  size_t steps = 0;
  // The total step count lets the builder reserve its step storage once.
  for (const auto& tile : tiles) steps += tile.size();
  DeviceProfileBuilder builder;
  builder.reserve(programs, steps);
  // A single sink is reused for every tile and appended to the builder once each tile's steps have
  // been written.
  TileSink sink(builder);
  for (const auto& tile : tiles) {
    for (const auto& element : tile) {
      const ProfileStep& step = step_of(element);
      sink.begin_step(step.kind, step.local_index, step.phase, step.epoch, 0);
      sink.set_operation({step.operation});
      sink.set_kernel(step.kernel);
      for (const kelm_package::ProfileMetadata& entry : step.metadata) {
        add_record_entry(sink, entry.name, entry.value);
      }
    }
    builder.append(sink);
  }
  return std::move(builder).finish();
}

// The samples of a report tile, as a range.
struct SamplesOf {
  std::span<const kelm_package::TileProfile> tiles;
  size_t size() const { return tiles.size(); }
  struct Iterator {
    const kelm_package::TileProfile* at;
    const std::vector<kelm_package::CycleSample>& operator*() const { return at->samples; }
    Iterator& operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at != other.at; }
  };
  Iterator begin() const { return {tiles.data()}; }
  Iterator end() const { return {tiles.data() + tiles.size()}; }
};

}  // namespace

DeviceProfile device_profile_of_steps(std::span<const std::vector<ProfileStep>> tiles) {
  // Each element already is a ProfileStep, so the projection returns it by reference.
  return profile_of(tiles, [](const ProfileStep& step) -> const ProfileStep& { return step; });
}

DeviceProfile device_profile_of_samples(std::span<const kelm_package::TileProfile> tiles) {
  // Each sample contributes the step it carries; nothing else from the sample is read.
  return profile_of(
      SamplesOf{tiles},
      [](const kelm_package::CycleSample& sample) -> const ProfileStep& { return sample.step; });
}

}  // namespace kelm_runtime
