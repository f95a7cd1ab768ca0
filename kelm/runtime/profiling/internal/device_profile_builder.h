// Internal to the profiling component: the builder of the compact
// `DeviceProfile`, which interns texts and encodes values into its store, and
// the store's value encoding, which device_profile.cc reads back. The builder
// takes its steps from the sinks of tile_sink.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "kelm/compiler/schedule.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/internal/profile_text.h"

namespace kelm_runtime {

// The builder's access to a profile's arrays (DeviceProfile keeps them
// private; this member class is the one way in).
struct DeviceProfile::Store {
  using Step = DeviceProfile::Step;
  using Entry = DeviceProfile::Entry;
  using WideForm = DeviceProfile::WideForm;
  using WideValue = DeviceProfile::WideValue;

  static auto& steps(DeviceProfile& profile) { return profile.steps_; }
  static auto& entries(DeviceProfile& profile) { return profile.entries_; }
  static auto& texts(DeviceProfile& profile) { return profile.texts_; }
  static const auto& texts(const DeviceProfile& profile) { return profile.texts_; }
  static auto& text_blocks(DeviceProfile& profile) { return profile.text_blocks_; }
  static auto& text_bytes(DeviceProfile& profile) { return profile.text_bytes_; }
  static auto& tiles(DeviceProfile& profile) { return profile.tiles_; }
  static auto& tile_steps(DeviceProfile& profile) { return profile.tile_steps_; }
  static auto& tile_boundaries(DeviceProfile& profile) { return profile.tile_boundaries_; }
  static auto& boundaries(DeviceProfile& profile) { return profile.boundaries_; }
  static auto& wide_values(DeviceProfile& profile) { return profile.wide_values_; }
};

}  // namespace kelm_runtime

namespace kelm_runtime::internal {

// The tags of an entry's value, in its top two bits.
// (ProfileValueForm, public in device_profile.h).
inline constexpr uint32_t TAG_SHIFT = PROFILE_VALUE_FORM_SHIFT;
inline constexpr uint32_t PAYLOAD_MASK = PROFILE_VALUE_PAYLOAD_MASK;
inline constexpr uint32_t TEXT_TAG = static_cast<uint32_t>(ProfileValueForm::Text);
inline constexpr uint32_t DECIMAL_TAG = static_cast<uint32_t>(ProfileValueForm::Decimal);
inline constexpr uint32_t ADDRESS_TAG = static_cast<uint32_t>(ProfileValueForm::Address);
inline constexpr uint32_t WIDE_TAG = static_cast<uint32_t>(ProfileValueForm::Wide);

// The texts are stored in blocks of this size (a longer text in a block of
// its own). The size does not show in the time: with blocks of 4 KiB or of
// 1 MiB device_profile ran the same instructions within 0.1% (12 layers, by
// callgrind); at most one block's end stays unused.
inline constexpr size_t TEXT_BLOCK_BYTES = size_t{1} << 16;

// A hash of the whole text, inline: the interning of a dozen texts per step
// spent a fifth of device_profile's time in the library hash's call.
inline uint64_t mix(uint64_t a, uint64_t b) {
  __extension__ using uint128 = unsigned __int128;
  const uint128 product = uint128{a ^ 0x9E3779B97F4A7C15u} * (b ^ 0xC2B2AE3D27D4EB4Fu);
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

inline uint64_t load_u64(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

inline uint64_t load_u32(const char* at) {
  uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// A hash of the length and the outer 16 bytes only: every byte of a text of
// up to 16 bytes, and enough to tell most longer texts apart. For the table
// of recent texts, which compares the texts themselves; the full hash below
// cost a quarter of each interning there.
inline uint64_t outer_hash(std::string_view text) {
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

class TileSink;

// Builds a DeviceProfile from the tiles' sinks. Texts are interned as they
// come; numbers that fit in 30 bits are kept in the entry itself.
struct DeviceProfileBuilder {
  using Store = DeviceProfile::Store;
  using Step = Store::Step;
  using Entry = Store::Entry;

  DeviceProfile profile;
  absl::flat_hash_map<std::string_view, uint32_t, TextHash> ids;
  // The texts met last, by hash: most texts repeat a few steps later (kernels,
  // roles, keys), and this small table answers them without the big one.
  // Without it device_profile took 14% more instructions at Step granularity
  // and 16% at Phase (12 layers, by callgrind: 349 and 279 million against
  // 306 and 240), and 1.07x and 1.12x as long (48 layers, fastest of 3 runs
  // of each side by side); with 1024 slots 0.2% more instructions, with
  // 16384 the same.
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
    const std::string_view stored = Store::texts(profile)[recent.id];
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
    if (Store::texts(profile).size() > PAYLOAD_MASK) {
      internal_error("a device profile holds at most 2^30 distinct texts");
    }
    const auto id = static_cast<uint32_t>(Store::texts(profile).size());
    const std::string_view stored = store(text);
    Store::texts(profile).push_back(stored);
    ids.emplace(stored, id);
    return id;
  }

  std::string_view store(std::string_view text) {
    if (text.size() > block_left) {
      const size_t size = std::max(TEXT_BLOCK_BYTES, text.size());
      Store::text_blocks(profile).push_back(std::make_unique_for_overwrite<char[]>(size));
      Store::text_bytes(profile) += size;
      block_free = Store::text_blocks(profile).back().get();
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
    if (id == UNSET) [[unlikely]]
      id = intern_text(key);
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
  static Store::WideValue wide_value_of(const internal::TransferValue& transfer) {
    const Store::WideForm form = transfer.peer == internal::TransferValue::DESTINATION
                                     ? Store::WideForm::Send
                                     : Store::WideForm::Receive;
    return {transfer.tensor, transfer.bytes, transfer.tile, form};
  }
  uint32_t value_code(const internal::TransferValue& transfer) {
    return wide_code(wide_value_of(transfer), [&] { return intern_text(transfer); });
  }

  // A transfer read back from a step record. The records repeat a step's
  // transfers at every epoch, where a profile of programs copies the entry;
  // this table finds the copy, so that an equal transfer keeps one wide
  // value (and a trace writes it by id from its second use).
  struct RecentTransfer {
    Store::WideValue value{};
    uint32_t code = NO_TEXT;
  };
  static constexpr size_t RECENT_TRANSFERS = 4096;
  std::vector<RecentTransfer> recent_transfers;

  uint32_t value_code(RecordTransfer record) {
    const Store::WideValue value = wide_value_of(record.transfer);
    if (recent_transfers.empty()) recent_transfers.resize(RECENT_TRANSFERS);
    const uint64_t hash = mix(value.number ^ uint64_t{value.bytes} << 32,
                              uint64_t{value.tile} << 8 | static_cast<uint8_t>(value.form));
    RecentTransfer& recent = recent_transfers[hash & (RECENT_TRANSFERS - 1)];
    if (recent.code == NO_TEXT || !(recent.value == value)) {
      recent = {value, value_code(record.transfer)};
    }
    return recent.code;
  }

  // The entry value of a wide value, or of its text when the positions run out.
  template <typename AsText>
  uint32_t wide_code(const Store::WideValue& value, AsText as_text) {
    if (Store::wide_values(profile).size() > PAYLOAD_MASK) return as_text();
    Store::wide_values(profile).push_back(value);
    return WIDE_TAG << TAG_SHIFT | static_cast<uint32_t>(Store::wide_values(profile).size() - 1);
  }

  uint32_t number_code(uint64_t value, bool address) {
    if (value <= PAYLOAD_MASK) {
      return (address ? ADDRESS_TAG : DECIMAL_TAG) << TAG_SHIFT | static_cast<uint32_t>(value);
    }
    const Store::WideForm form = address ? Store::WideForm::Address : Store::WideForm::Decimal;
    return wide_code({value, 0, 0, form}, [&] {
      return address ? intern_text(internal::Address{static_cast<uint32_t>(value)})
                     : intern_text(internal::Decimal{value});
    });
  }

  // Tiles, in program order: each tile's boundaries are placed up front, its
  // steps when its sink is appended. Room for `steps` steps is reserved.
  // Returns the number of lowered steps of all programs.
  size_t reserve(std::span<const kelm_compiler::LoweredTileProgram> programs, size_t steps) {
    Store::tiles(profile).reserve(programs.size());
    Store::tile_steps(profile).reserve(programs.size() + 1);
    Store::tile_boundaries(profile).reserve(programs.size() + 1);
    Store::steps(profile).reserve(steps);
    size_t lowered = 0;
    for (const kelm_compiler::LoweredTileProgram& program : programs) {
      Store::tiles(profile).push_back(program.tile);
      lowered += program.steps.size();
      Store::tile_boundaries(profile).push_back(lowered);
    }
    Store::boundaries(profile).resize(lowered);
    return lowered;
  }

  // Reserves room for `steps` steps in all.
  void reserve_steps(size_t steps) { Store::steps(profile).reserve(steps); }

  std::span<ProfileBoundary> boundaries_of(size_t tile) {
    return std::span<ProfileBoundary>(Store::boundaries(profile))
        .subspan(Store::tile_boundaries(profile)[tile],
                 Store::tile_boundaries(profile)[tile + 1] - Store::tile_boundaries(profile)[tile]);
  }

  // Appends the next tile's steps, and empties `tile` for another.
  void append(TileSink& tile);

  DeviceProfile finish() && {
    // Growth by doubling leaves up to half of each array unused; the
    // profile is kept for a long time, so give that back.
    Store::steps(profile).shrink_to_fit();
    Store::texts(profile).shrink_to_fit();
    return std::move(profile);
  }
};

}  // namespace kelm_runtime::internal
