#include "kelm/runtime/profiling/device_profile.h"

#include <algorithm>
#include <cstring>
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

using kelm_compiler::LoweredTileProgram;
using kelm_compiler::LoweredTileStep;
using kelm_package::ProfileStep;
using internal::DeviceProfileBuilder;
using internal::TileSink;

namespace {

// Writes `number` backwards, ending at `end`; returns where it begins.
char* write_decimal(char* end, uint64_t number) {
  do {
    *--end = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  return end;
}

char* write_address(char* end, uint64_t number) {
  do {
    *--end = "0123456789abcdef"[number & 0xF];
    number >>= 4;
  } while (number != 0);
  *--end = 'x';
  *--end = '0';
  return end;
}

}  // namespace

// Numbers are formatted here by hand, backwards into the text's own buffer:
// a trace reads millions of them.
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
  char* const end = text.buffer_ + sizeof text.buffer_;
  char* begin = end;
  if (tag == internal::DECIMAL_TAG) {
    begin = write_decimal(end, payload);
  } else if (tag == internal::ADDRESS_TAG) {
    begin = write_address(end, payload);
  } else {
    const WideValue& wide = wide_values_[payload];
    switch (wide.form) {
      case WideForm::Decimal:
        begin = write_decimal(end, wide.number);
        break;
      case WideForm::Address:
        begin = write_address(end, wide.number);
        break;
      case WideForm::Send:
      case WideForm::Receive: {
        std::string formatted;
        internal::append_text(
            formatted, internal::TransferValue{wide.number,
                                               wide.form == WideForm::Send
                                                   ? internal::TransferValue::DESTINATION
                                                   : internal::TransferValue::SOURCE,
                                               wide.tile, wide.bytes});
        begin = end - formatted.size();
        std::memcpy(begin, formatted.data(), formatted.size());
        break;
      }
    }
  }
  text.begin_ = static_cast<uint8_t>(begin - text.buffer_);
  text.digits_ = true;
  return text;
}

ProfileEntryView profile_entry_at(const DeviceProfile* profile, uint64_t entry) {
  const DeviceProfile::Entry stored = profile->entries_[entry];
  return ProfileEntryView{profile->text(stored.name), profile->value_text(stored.value)};
}

kelm_package::ProfileStepKind ProfileStepView::kind() const { return profile_->steps_[index_].kind; }
uint32_t ProfileStepView::local_index() const { return profile_->steps_[index_].local_index; }
uint32_t ProfileStepView::phase() const { return profile_->steps_[index_].phase; }
uint32_t ProfileStepView::epoch() const { return profile_->steps_[index_].epoch; }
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

// Programs walked phase by phase together (internal/profile_walk.h): few
// enough that the pages of their step lists, boxes and sinks stay in the
// address translation cache while the block goes through every phase.
constexpr size_t TILES_PER_BLOCK = 256;

// Program by program: the order whose first fault decides the stop's text.
DeviceProfile profile_each_program(std::span<const LoweredTileProgram> programs,
                                   ProfileGranularity granularity,
                                   internal::ProfileScheduleIndex& index) {
  DeviceProfileBuilder builder;
  builder.reserve(programs, 0);
  TileSink sink(builder);
  for (size_t t = 0; t < programs.size(); ++t) {
    internal::walk_program(index, programs[t], granularity, sink, builder.boundaries_of(t));
    builder.append(sink);
  }
  return std::move(builder).finish();
}

}  // namespace

DeviceProfile device_profile(const kelm_compiler::Schedule& schedule,
                             std::span<const LoweredTileProgram> programs,
                             ProfileGranularity granularity) {
  std::vector<uint16_t> tiles;
  size_t most_steps = 0;  // one per lowered step, plus a sync per exchange
  if (granularity != ProfileGranularity::Graph) {
    for (const LoweredTileProgram& program : programs) {
      tiles.push_back(program.tile);
      most_steps += program.steps.size();
      for (const LoweredTileStep& step : program.steps) most_steps += internal::is_exchange(step);
    }
  }
  internal::ProfileScheduleIndex index(schedule, tiles);
  DeviceProfileBuilder builder;
  builder.reserve(programs, most_steps);
  std::vector<TileSink> sinks;
  const size_t block = std::min(programs.size(), TILES_PER_BLOCK);
  sinks.reserve(block);
  for (size_t t = 0; t < block; ++t) sinks.emplace_back(builder);
  for (size_t first = 0; first < programs.size(); first += TILES_PER_BLOCK) {
    const size_t count = std::min(TILES_PER_BLOCK, programs.size() - first);
    const bool walked = internal::walk_phase_by_phase(
        index, schedule, programs.subspan(first, count), granularity,
        [&](size_t t) -> TileSink& { return sinks[t]; },
        [&](size_t t) { return builder.boundaries_of(first + t); });
    if (!walked) {
      // Some program breaks the rules: walk program by program, so that the
      // first broken program stops the process with its own text.
      return profile_each_program(programs, granularity, index);
    }
    for (size_t t = 0; t < count; ++t) builder.append(sinks[t]);
  }
  return std::move(builder).finish();
}

DeviceProfile device_profile_of_steps(std::span<const std::vector<ProfileStep>> tiles) {
  if (tiles.size() > size_t{UINT16_MAX} + 1) {
    internal_error("a device profile holds at most 65536 tiles");
  }
  std::vector<LoweredTileProgram> programs(tiles.size());
  for (size_t t = 0; t < tiles.size(); ++t) programs[t].tile = static_cast<uint16_t>(t);
  DeviceProfileBuilder builder;
  builder.reserve(programs, 0);
  TileSink sink(builder);
  for (const std::vector<ProfileStep>& steps : tiles) {
    for (const ProfileStep& step : steps) {
      sink.begin_step(step.kind, step.local_index, step.phase, step.epoch, 0);
      sink.set_operation({step.operation});
      sink.set_kernel(step.kernel);
      for (const kelm_package::ProfileMetadata& entry : step.metadata) {
        sink.add(internal::TextKey{entry.name}, std::string_view(entry.value));
      }
    }
    builder.append(sink);
  }
  return std::move(builder).finish();
}

}  // namespace kelm_runtime
