#include "kelm/runtime/profiling/device_profile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "fmt/format.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/internal/profile_schedule_index.h"
#include "kelm/runtime/profiling/internal/profile_text.h"
#include "kelm/runtime/profiling/internal/profile_walk.h"

namespace kelm_runtime {
namespace {

using kelm_compiler::LoweredTileProgram;
using kelm_compiler::LoweredTileStep;
using kelm_package::ProfileStep;
using kelm_package::ProfileStepKind;

// The tags of an entry's value, in its top two bits.
constexpr uint32_t TAG_SHIFT = 30;
constexpr uint32_t PAYLOAD_MASK = (uint32_t{1} << TAG_SHIFT) - 1;
constexpr uint32_t TEXT_TAG = 0;
constexpr uint32_t DECIMAL_TAG = 1;
constexpr uint32_t ADDRESS_TAG = 2;
constexpr uint32_t WIDE_TAG = 3;

constexpr size_t TEXT_BLOCK_BYTES = size_t{1} << 16;

// A hash of the whole text, inline: the interning of a dozen texts per step
// spent a fifth of device_profile's time in the library hash's call.
uint64_t mix(uint64_t a, uint64_t b) {
  __extension__ using uint128 = unsigned __int128;
  const uint128 product = uint128{a ^ 0x9E3779B97F4A7C15u} * (b ^ 0xC2B2AE3D27D4EB4Fu);
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

uint64_t load_u64(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

uint64_t load_u32(const char* at) {
  uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// A hash of the length and the outer 16 bytes only: every byte of a text of
// up to 16 bytes, and enough to tell most longer texts apart. For the table
// of recent texts, which compares the texts themselves; the full hash below
// cost a quarter of each interning there.
uint64_t outer_hash(std::string_view text) {
  const char* data = text.data();
  const size_t size = text.size();
  uint64_t a = 0;
  uint64_t b = 0;
  if (size >= 8) {
    a = load_u64(data);
    b = load_u64(data + size - 8);
  } else if (size >= 4) {
    a = load_u32(data);
    b = load_u32(data + size - 4);
  } else if (size > 0) {
    a = uint64_t{static_cast<uint8_t>(data[0])} |
        uint64_t{static_cast<uint8_t>(data[size / 2])} << 8 |
        uint64_t{static_cast<uint8_t>(data[size - 1])} << 16;
  }
  return mix(a ^ size, b);
}

struct TextHash {
  size_t operator()(std::string_view text) const {
    const char* data = text.data();
    const size_t size = text.size();
    if (size <= 16) return outer_hash(text);
    uint64_t state = size;
    size_t at = 0;
    for (; at + 8 <= size; at += 8) state = mix(state, load_u64(data + at));
    return mix(state, load_u64(data + size - 8));
  }
};

}  // namespace

class TileSink;

// A growable array for the sinks' working lists: appending is a comparison
// and a store, where std::vector's out-of-line append cost a tenth of
// device_profile's instructions. Cleared lists keep their room.
template <typename T>
class StageList {
 public:
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T* begin() const { return data_.get(); }
  const T* end() const { return data_.get() + size_; }
  // The value is taken by copy: it may be an element of this list.
  void push_back(T value) {
    if (size_ == capacity_) [[unlikely]] grow();
    data_[size_++] = value;
  }
  void clear() { size_ = 0; }

 private:
  [[gnu::noinline]] void grow() {
    capacity_ = std::max<size_t>(64, 2 * capacity_);
    auto larger = std::make_unique_for_overwrite<T[]>(capacity_);
    std::copy(data_.get(), data_.get() + size_, larger.get());
    data_ = std::move(larger);
  }

  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Builds a DeviceProfile from the tiles' sinks. Texts are interned as they
// come; numbers that fit in 30 bits are kept in the entry itself.
struct DeviceProfileBuilder {
  DeviceProfile profile;
  absl::flat_hash_map<std::string_view, uint32_t, TextHash> ids;
  // The texts met last, by hash: most texts repeat a few steps later (kernels,
  // roles, keys), and this small table answers them without the big one.
  struct RecentText {
    uint64_t hash = 0;
    uint32_t id = NO_TEXT;
  };
  static constexpr uint32_t NO_TEXT = ~uint32_t{0};
  static constexpr size_t RECENT_TEXTS = 4096;
  std::vector<RecentText> recent_texts = std::vector<RecentText>(RECENT_TEXTS);
  std::array<std::vector<uint32_t>, internal::INDEXED_NAME_KINDS> indexed_names;
  char* block_free = nullptr;
  size_t block_left = 0;
  std::string scratch;
  std::vector<uint64_t> last_shape;
  uint32_t last_shape_id = ~uint32_t{0};

  DeviceProfileBuilder() {
    ids.reserve(size_t{1} << 14);
    // The fixed names take the first ids, in their enumeration's order.
    for (const std::string_view name : internal::FIXED_NAMES) intern(name);
  }

  // The text's id, storing it on first sight.
  uint32_t intern(std::string_view text) {
    const uint64_t hash = outer_hash(text);
    RecentText& recent = recent_texts[hash & (RECENT_TEXTS - 1)];
    if (recent.hash == hash && recent.id != NO_TEXT && same_text(recent, text)) return recent.id;
    recent = {hash, intern_anew(text)};
    return recent.id;
  }

  bool same_text(const RecentText& recent, std::string_view text) const {
    const std::string_view stored = profile.texts_[recent.id];
    if (stored.size() != text.size()) return false;
    // Short texts compare inline; the library call costs more than the bytes.
    if (text.size() <= 16) {
      if (text.size() >= 8) {
        return load_u64(stored.data()) == load_u64(text.data()) &&
               load_u64(stored.data() + text.size() - 8) == load_u64(text.data() + text.size() - 8);
      }
      for (size_t i = 0; i < text.size(); ++i) {
        if (stored[i] != text[i]) return false;
      }
      return true;
    }
    return std::memcmp(stored.data(), text.data(), text.size()) == 0;
  }

  uint32_t intern_anew(std::string_view text) {
    const auto found = ids.find(text);
    if (found != ids.end()) return found->second;
    if (profile.texts_.size() > PAYLOAD_MASK) {
      internal_error("a device profile holds at most 2^30 distinct texts");
    }
    const auto id = static_cast<uint32_t>(profile.texts_.size());
    const std::string_view stored = store(text);
    profile.texts_.push_back(stored);
    ids.emplace(stored, id);
    return id;
  }

  std::string_view store(std::string_view text) {
    if (text.size() > block_left) {
      const size_t size = std::max(TEXT_BLOCK_BYTES, text.size());
      profile.text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      profile.text_bytes_ += size;
      block_free = profile.text_blocks_.back().get();
      block_left = size;
    }
    if (!text.empty()) std::memcpy(block_free, text.data(), text.size());
    const std::string_view stored(block_free, text.size());
    block_free += text.size();
    block_left -= text.size();
    return stored;
  }

  // Names.
  uint32_t name_id(internal::FixedName name) { return static_cast<uint32_t>(name); }
  uint32_t name_id(internal::TextKey key) { return intern(key.text); }
  uint32_t name_id(internal::NextKey key) { return intern_text(key); }
  uint32_t name_id(internal::IndexedKey key) {
    std::vector<uint32_t>& ids_of_kind = indexed_names[static_cast<size_t>(key.kind)];
    constexpr uint32_t UNSET = ~uint32_t{0};
    if (key.index >= ids_of_kind.size()) ids_of_kind.resize(key.index + 1, UNSET);
    uint32_t& id = ids_of_kind[key.index];
    if (id == UNSET) [[unlikely]] id = intern_text(key);
    return id;
  }

  // Reached once per distinct name: kept out of line, so that the lookups
  // in front of it stay small enough to inline.
  template <typename T>
  [[gnu::noinline]] uint32_t intern_text(const T& value) {
    scratch.clear();
    internal::append_text(scratch, value);
    return intern(scratch);
  }

  // Values.
  uint32_t value_code(std::string_view text) { return intern(text); }
  uint32_t value_code(bool value) {
    return static_cast<uint32_t>(value ? internal::FixedName::True : internal::FixedName::False);
  }
  uint32_t value_code(internal::Decimal number) { return number_code(number.value, false); }
  uint32_t value_code(internal::Address address) { return number_code(address.value, true); }
  // Shapes repeat from step to step; the last one is remembered by its sizes.
  uint32_t value_code(internal::ShapeValue shape) {
    if (last_shape_id != NO_TEXT && std::ranges::equal(shape.sizes, last_shape)) {
      return last_shape_id;
    }
    last_shape.assign(shape.sizes.begin(), shape.sizes.end());
    last_shape_id = intern_text(shape);
    return last_shape_id;
  }
  uint32_t value_code(const internal::TransferValue& transfer) {
    const DeviceProfile::WideForm form = transfer.peer == internal::TransferValue::DESTINATION
                                             ? DeviceProfile::WideForm::Send
                                             : DeviceProfile::WideForm::Receive;
    return wide_code({transfer.tensor, transfer.bytes, transfer.tile, form},
                     [&] { return intern_text(transfer); });
  }

  // The entry value of a wide value, or of its text when the positions run out.
  template <typename AsText>
  uint32_t wide_code(const DeviceProfile::WideValue& value, AsText as_text) {
    if (profile.wide_values_.size() > PAYLOAD_MASK) return as_text();
    profile.wide_values_.push_back(value);
    return WIDE_TAG << TAG_SHIFT | static_cast<uint32_t>(profile.wide_values_.size() - 1);
  }

  uint32_t number_code(uint64_t value, bool address) {
    if (value <= PAYLOAD_MASK) {
      return (address ? ADDRESS_TAG : DECIMAL_TAG) << TAG_SHIFT | static_cast<uint32_t>(value);
    }
    const DeviceProfile::WideForm form =
        address ? DeviceProfile::WideForm::Address : DeviceProfile::WideForm::Decimal;
    return wide_code({value, 0, 0, form}, [&] {
      return address ? intern_text(internal::Address{static_cast<uint32_t>(value)})
                     : intern_text(internal::Decimal{value});
    });
  }

  // Tiles, in program order: each tile's boundaries are placed up front, its
  // steps when its sink is appended.
  void reserve(std::span<const LoweredTileProgram> programs, size_t steps) {
    profile.tiles_.reserve(programs.size());
    profile.tile_steps_.reserve(programs.size() + 1);
    profile.tile_boundaries_.reserve(programs.size() + 1);
    profile.steps_.reserve(steps);
    size_t lowered = 0;
    for (const LoweredTileProgram& program : programs) {
      profile.tiles_.push_back(program.tile);
      lowered += program.steps.size();
      profile.tile_boundaries_.push_back(lowered);
    }
    profile.boundaries_.resize(lowered);
  }

  std::span<ProfileBoundary> boundaries_of(size_t tile) {
    return std::span<ProfileBoundary>(profile.boundaries_)
        .subspan(profile.tile_boundaries_[tile],
                 profile.tile_boundaries_[tile + 1] - profile.tile_boundaries_[tile]);
  }

  // Appends the next tile's steps, and empties `tile` for another.
  void append(TileSink& tile);

  DeviceProfile finish() && {
    // Growth by doubling leaves up to half of each array unused; the
    // profile is kept for a long time, so give that back.
    profile.steps_.shrink_to_fit();
    profile.texts_.shrink_to_fit();
    return std::move(profile);
  }
};

// The sink of one tile (see internal/profile_schedule_index.h): its steps and
// entries, kept apart until the tile is appended to the profile, so that
// tiles can be walked together phase by phase. Metadata ends count from the
// tile's own first entry. Texts go to the builder's shared table.
class TileSink {
 public:
  explicit TileSink(DeviceProfileBuilder& builder) : builder_(&builder) {}

  size_t size() const { return steps_.size(); }

  void begin_step(ProfileStepKind kind, uint64_t local_index, uint64_t phase, uint64_t epoch,
                  size_t entry_hint) {
    (void)entry_hint;
    steps_.push_back(DeviceProfile::Step{
        .metadata_end = entries_.size(),
        .local_index = static_cast<uint32_t>(local_index),
        .phase = static_cast<uint32_t>(phase),
        .epoch = static_cast<uint32_t>(epoch),
        .operation = 0,
        .kernel = 0,
        .kind = kind,
    });
  }

  void set_operation(std::initializer_list<std::string_view> parts) {
    if (parts.size() == 1) {
      steps_.back().operation = builder_->intern(*parts.begin());
      return;
    }
    std::string& scratch = builder_->scratch;
    scratch.clear();
    for (const std::string_view part : parts) scratch.append(part);
    steps_.back().operation = builder_->intern(scratch);
  }

  void set_kernel(std::string_view kernel) { steps_.back().kernel = builder_->intern(kernel); }

  template <typename Name, typename Value>
  void add(const Name& name, const Value& value) {
    const uint32_t name_code = builder_->name_id(name);
    entries_.push_back(DeviceProfile::Entry{name_code, builder_->value_code(value)});
    steps_.back().metadata_end = entries_.size();
  }

  void add_copy(size_t k) {
    const size_t before = steps_.size() - 2;
    const uint64_t begin = before == 0 ? 0 : steps_[before - 1].metadata_end;
    entries_.push_back(entries_[begin + k]);
    steps_.back().metadata_end = entries_.size();
  }

  void repeat_previous_pair(uint64_t epoch, bool active) {
    for (int copy = 0; copy < 2; ++copy) {
      const size_t from = steps_.size() - 2;
      const uint64_t begin = from == 0 ? 0 : steps_[from - 1].metadata_end;
      const uint64_t end = steps_[from].metadata_end;
      DeviceProfile::Step step = steps_[from];
      step.local_index = static_cast<uint32_t>(steps_.size());
      step.epoch = static_cast<uint32_t>(epoch);
      const size_t first = entries_.size();
      for (uint64_t e = begin; e < end; ++e) entries_.push_back(entries_[e]);
      // Every exchange and synchronisation step opens with "active".
      if (end > begin) entries_[first].value = builder_->value_code(active);
      step.metadata_end = entries_.size();
      steps_.push_back(step);
    }
  }

  void prefetch_output() const {
    __builtin_prefetch(steps_.end(), 1);
    __builtin_prefetch(entries_.end(), 1);
  }

 private:
  friend struct DeviceProfileBuilder;

  DeviceProfileBuilder* builder_;
  StageList<DeviceProfile::Step> steps_;
  StageList<DeviceProfile::Entry> entries_;
};

void DeviceProfileBuilder::append(TileSink& tile) {
  const uint64_t base = profile.entries_.size();
  for (DeviceProfile::Step step : tile.steps_) {
    step.metadata_end += base;
    profile.steps_.push_back(step);
  }
  profile.entries_.append(std::span(tile.entries_.begin(), tile.entries_.end()));
  profile.tile_steps_.push_back(profile.steps_.size());
  tile.steps_.clear();
  tile.entries_.clear();
}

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
  const uint32_t tag = value >> TAG_SHIFT;
  const uint32_t payload = value & PAYLOAD_MASK;
  if (tag == TEXT_TAG) {
    const std::string_view stored = texts_[payload];
    text.data_ = stored.data();
    text.size_ = stored.size();
    return text;
  }
  char* const end = text.buffer_ + sizeof text.buffer_;
  char* begin = end;
  if (tag == DECIMAL_TAG) {
    begin = write_decimal(end, payload);
  } else if (tag == ADDRESS_TAG) {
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
