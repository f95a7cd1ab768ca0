// The profile steps of a whole device in a compact store.
//
// `device_profile` describes every program of a device as `profile_steps`
// would, but keeps the result compact: per step its fixed fields and the ids
// of its operation and kernel texts, the metadata of all steps in one flat
// array of (name, value) pairs, and every text once per device. Numbers are
// kept as numbers and formatted when read. Reading gives light views:
//
//   const kelm_runtime::DeviceProfile profile = kelm_runtime::device_profile(
//       schedule, programs, kelm_runtime::ProfileGranularity::Step);
//   for (const kelm_runtime::ProfileStepView step : profile.steps(0)) {
//     step.operation();                        // std::string_view
//     for (const kelm_runtime::ProfileEntryView entry : step.metadata()) {
//       entry.name;                            // std::string_view
//       entry.value.view();                    // the text profile_steps would hold
//     }
//   }
//   kelm_runtime::ProfileSteps records = profile.to_profile_steps(0);  // == profile_steps(...)
//
// Views borrow the profile: they are valid while it lives and is not moved
// from or assigned to. The profile is movable, not copyable, and holds no
// reference to the schedule or the programs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kelm/compiler/schedule.h"
#include "kelm/export.h"
#include "kelm/package/profile.h"
#include "kelm/runtime/profiling/profile_steps.h"

namespace kelm_runtime {

class DeviceProfile;

// A text read from a profile: a view of the profile's own text, or a number
// formatted into the object itself. Copyable; `view()` is valid while this
// object (and the profile) lives.
class KELM_EXPORT ProfileText {
 public:
  ProfileText() = default;

  std::string_view view() const {
    return digits_ ? std::string_view(buffer_, size_) : std::string_view(data_, size_);
  }
  operator std::string_view() const& { return view(); }
  // A temporary's digits die with it; take `view()` of a named object instead.
  operator std::string_view() const&& = delete;

  friend bool operator==(const ProfileText& a, std::string_view b) { return a.view() == b; }

 private:
  friend class DeviceProfile;

  const char* data_ = nullptr;
  size_t size_ = 0;
  // Room for the longest formatted value, a transfer of 64-bit tensor,
  // 16-bit tile and 32-bit size: "tensor=" 20 ",destination_tile=" 5
  // ",bytes=" 10 (device_profile.cc checks it against the formatter).
  char buffer_[67] = {};
  bool digits_ = false;
};

// The stored form of a metadata value, for writers that index values
// without reading their text: a form in the top two bits, a payload below.
// A text's payload is its text id; a decimal's or an address's is the number
// itself; a wide value's is its position among the profile's wide values.
enum class ProfileValueForm : uint8_t { Text, Decimal, Address, Wide };
inline constexpr unsigned PROFILE_VALUE_FORM_SHIFT = 30;
inline constexpr uint32_t PROFILE_VALUE_PAYLOAD_MASK =
    (uint32_t{1} << PROFILE_VALUE_FORM_SHIFT) - 1;
inline ProfileValueForm profile_value_form(uint32_t code) {
  return static_cast<ProfileValueForm>(code >> PROFILE_VALUE_FORM_SHIFT);
}
inline uint32_t profile_value_payload(uint32_t code) { return code & PROFILE_VALUE_PAYLOAD_MASK; }

// A value too wide for an entry, as its numbers: a decimal or an address in
// `number`, or a transfer (tensor `number`, other tile `tile`, size `bytes`)
// sent to (Send) or received from (Receive) that tile.
struct ProfileWideValue {
  enum class Form : uint8_t { Decimal, Address, Send, Receive };
  uint64_t number = 0;
  uint32_t bytes = 0;
  uint16_t tile = 0;
  Form form = Form::Decimal;

  bool operator==(const ProfileWideValue&) const = default;
};

// One metadata entry of a step.
struct ProfileEntryView {
  std::string_view name;
  ProfileText value;
};

// A run of positions [begin, end) of a profile read as `Value`s, which
// `At(profile, position)` makes: the metadata entries of a step, or the steps
// of a tile.
template <typename Value, Value (*At)(const DeviceProfile*, uint64_t)>
class ProfileRange {
 public:
  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    iterator() = default;
    Value operator*() const { return At(profile_, index_); }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    friend class ProfileRange;
    iterator(const DeviceProfile* profile, uint64_t index) : profile_(profile), index_(index) {}
    const DeviceProfile* profile_ = nullptr;
    uint64_t index_ = 0;
  };

  iterator begin() const { return {profile_, begin_}; }
  iterator end() const { return {profile_, end_}; }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  bool empty() const { return begin_ == end_; }
  Value operator[](size_t i) const { return At(profile_, begin_ + i); }

 private:
  friend class DeviceProfile;
  ProfileRange(const DeviceProfile* profile, uint64_t begin, uint64_t end)
      : profile_(profile), begin_(begin), end_(end) {}
  const DeviceProfile* profile_;
  uint64_t begin_;
  uint64_t end_;
};

KELM_EXPORT ProfileEntryView profile_entry_at(const DeviceProfile* profile, uint64_t entry);

// The metadata entries of one step, in the order they were added.
using ProfileEntries = ProfileRange<ProfileEntryView, &profile_entry_at>;

// One profile step, read in place.
class KELM_EXPORT ProfileStepView {
 public:
  kelm_package::ProfileStepKind kind() const;
  uint32_t local_index() const;
  uint32_t phase() const;
  uint32_t epoch() const;
  std::string_view operation() const;
  std::string_view kernel() const;
  // The text ids of operation() and kernel() (see DeviceProfile::text).
  uint32_t operation_id() const;
  uint32_t kernel_id() const;
  ProfileEntries metadata() const;
  // f(uint32_t name_id, uint32_t value_code) per metadata entry, in order:
  // the name's text id and the value's stored form (ProfileValueForm).
  template <typename F>
  void for_each_metadata_code(F&& f) const;
  // The step's position in its profile (counting over all tiles), and the
  // positions of its metadata entries [begin, end), for
  // DeviceProfile::entry_code.
  uint64_t position() const { return index_; }
  uint64_t metadata_begin() const;
  uint64_t metadata_end() const;
  // The step as the record profile_steps gives.
  kelm_package::ProfileStep to_profile_step() const;

  // Step `index` of `profile` (counting over all tiles).
  static ProfileStepView at(const DeviceProfile* profile, uint64_t index) {
    return ProfileStepView(profile, index);
  }

 private:
  ProfileStepView(const DeviceProfile* profile, uint64_t index)
      : profile_(profile), index_(index) {}
  const DeviceProfile* profile_;
  uint64_t index_;
};

// The profile steps of one tile, in order.
using ProfileTileSteps = ProfileRange<ProfileStepView, &ProfileStepView::at>;

class KELM_EXPORT DeviceProfile {
 public:
  DeviceProfile() = default;
  DeviceProfile(DeviceProfile&&) = default;
  DeviceProfile& operator=(DeviceProfile&&) = default;

  // Steps of all tiles together.
  uint64_t step_count() const { return steps_.size(); }
  // One tile per program given to device_profile, in the same order.
  size_t tile_count() const { return tiles_.size(); }
  // The logical tile of program `tile`.
  uint16_t logical_tile(size_t tile) const { return tiles_[tile]; }

  // The steps of program `tile`; `tile` must be below tile_count().
  ProfileTileSteps steps(size_t tile) const {
    return ProfileTileSteps(this, tile_steps_[tile], tile_steps_[tile + 1]);
  }
  // One boundary per lowered step of program `tile`.
  std::span<const ProfileBoundary> boundaries(size_t tile) const {
    return std::span<const ProfileBoundary>(boundaries_)
        .subspan(tile_boundaries_[tile], tile_boundaries_[tile + 1] - tile_boundaries_[tile]);
  }

  // Program `tile`'s steps and boundaries as records: exactly what
  // profile_steps gives for that program.
  ProfileSteps to_profile_steps(size_t tile) const;

  // Every distinct text once, by id (ids below text_count()): the ids that
  // ProfileStepView::operation_id and for_each_metadata_code give.
  size_t text_count() const { return texts_.size(); }
  std::string_view text(uint32_t id) const { return texts_[id]; }
  // The text of a value code that for_each_metadata_code gave.
  ProfileText value_text(uint32_t code) const;
  // The name's text id and the value code of the entry at `position`.
  struct EntryCode {
    uint32_t name;
    uint32_t value;
    bool operator==(const EntryCode&) const = default;
  };
  EntryCode entry_code(uint64_t position) const {
    const Entry entry = entries_[position];
    return {entry.name, entry.value};
  }
  // Wide values' payloads are below this.
  uint64_t wide_value_count() const { return wide_values_.size(); }
  // Wide value `position` (below wide_value_count()) as its numbers.
  ProfileWideValue wide_value(uint64_t position) const;

  // The bytes this profile holds on the heap (the capacity of its arrays and
  // its texts), for reports.
  uint64_t heap_bytes() const;

  // The way into the arrays below for the profile's one writer, the builder:
  // declared here, defined beside it (internal/device_profile_builder.h).
  struct Store;

 private:
  friend class ProfileStepView;
  friend ProfileEntryView profile_entry_at(const DeviceProfile* profile, uint64_t entry);

  // A step's fixed fields. Its metadata runs from the previous step's
  // `metadata_end` (0 for the first step of the device) to its own.
  struct Step {
    uint64_t metadata_end;
    uint32_t local_index;
    uint32_t phase;
    uint32_t epoch;
    uint32_t operation;  // text id
    uint32_t kernel;     // text id
    kelm_package::ProfileStepKind kind;
  };
  // A value is tagged in its top two bits: a text id, a decimal number or a
  // tile address of up to 30 bits, or the position of a wide value.
  struct Entry {
    uint32_t name;  // text id
    uint32_t value;
  };
  // A value that does not fit an entry: a wider number, or a transfer, kept
  // as its numbers rather than as a text of its own (almost every transfer's
  // text differs from all others).
  enum class WideForm : uint8_t { Decimal, Address, Send, Receive };
  struct WideValue {
    uint64_t number;  // the number, or the transfer's tensor
    uint32_t bytes;   // a transfer's size
    uint16_t tile;    // a transfer's other tile
    WideForm form;
    bool operator==(const WideValue&) const = default;
  };
  // The entries of all steps, in fixed-size chunks: appending never moves
  // what is stored. (Growing one array by doubling copied and re-faulted it
  // at every step: 30% of device_profile's time at Step granularity.) The
  // chunk size does not show in the instructions: with 2^12 or 2^20 entries
  // a chunk, device_profile ran within 1% of those with 2^16 (12 layers, by
  // callgrind); at most one chunk's end stays unused.
  class Entries {
   public:
    static constexpr unsigned CHUNK_BITS = 16;
    static constexpr uint64_t CHUNK = uint64_t{1} << CHUNK_BITS;

    uint64_t size() const { return size_; }
    const Entry& operator[](uint64_t i) const { return chunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]; }
    Entry& operator[](uint64_t i) { return chunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]; }
    [[gnu::always_inline]] void push_back(Entry entry) {
      if (next_ == end_) [[unlikely]]
        add_chunk();
      *next_++ = entry;
      ++size_;
    }
    void append(std::span<const Entry> entries) {
      while (!entries.empty()) {
        if (next_ == end_) add_chunk();
        const size_t count = std::min(entries.size(), static_cast<size_t>(end_ - next_));
        std::copy_n(entries.data(), count, next_);
        next_ += count;
        size_ += count;
        entries = entries.subspan(count);
      }
    }
    uint64_t heap_bytes() const {
      return chunks_.capacity() * sizeof(chunks_[0]) + chunks_.size() * CHUNK * sizeof(Entry);
    }

   private:
    [[gnu::noinline]] void add_chunk() {
      chunks_.push_back(std::make_unique_for_overwrite<Entry[]>(CHUNK));
      next_ = chunks_.back().get();
      end_ = next_ + CHUNK;
    }

    std::vector<std::unique_ptr<Entry[]>> chunks_;
    Entry* next_ = nullptr;  // where the next entry goes, in the last chunk
    Entry* end_ = nullptr;
    uint64_t size_ = 0;
  };

  ProfileEntries entries_of(uint64_t step) const {
    return ProfileEntries(this, step == 0 ? 0 : steps_[step - 1].metadata_end,
                          steps_[step].metadata_end);
  }

  std::vector<uint16_t> tiles_;
  // Program t's steps: [tile_steps_[t], tile_steps_[t + 1]).
  std::vector<uint64_t> tile_steps_{0};
  std::vector<Step> steps_;
  Entries entries_;
  std::vector<WideValue> wide_values_;
  std::vector<uint64_t> tile_boundaries_{0};  // as tile_steps_, over boundaries_
  std::vector<ProfileBoundary> boundaries_;
  // Every distinct text once, in blocks that never move, so the views stay valid.
  std::vector<std::string_view> texts_;
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  uint64_t text_bytes_ = 0;  // the bytes of text_blocks_
};

// The fixed fields, inline: the trace writers read them for every sample.
inline kelm_package::ProfileStepKind ProfileStepView::kind() const {
  return profile_->steps_[index_].kind;
}
inline uint32_t ProfileStepView::local_index() const {
  return profile_->steps_[index_].local_index;
}
inline uint32_t ProfileStepView::phase() const { return profile_->steps_[index_].phase; }
inline uint32_t ProfileStepView::epoch() const { return profile_->steps_[index_].epoch; }
inline uint32_t ProfileStepView::operation_id() const { return profile_->steps_[index_].operation; }
inline uint32_t ProfileStepView::kernel_id() const { return profile_->steps_[index_].kernel; }

inline uint64_t ProfileStepView::metadata_begin() const {
  return index_ == 0 ? 0 : profile_->steps_[index_ - 1].metadata_end;
}
inline uint64_t ProfileStepView::metadata_end() const {
  return profile_->steps_[index_].metadata_end;
}

template <typename F>
void ProfileStepView::for_each_metadata_code(F&& f) const {
  const uint64_t end = metadata_end();
  for (uint64_t e = metadata_begin(); e < end; ++e) {
    const DeviceProfile::Entry entry = profile_->entries_[e];
    f(entry.name, entry.value);
  }
}

// The profile of every program at `granularity`: tile t of the result holds
// exactly the steps and boundaries of profile_steps(schedule, programs[t],
// granularity). Never fails; a program that does not match `schedule` stops
// the process with the same internal-error text as profile_steps gives for
// the first such program.
KELM_EXPORT DeviceProfile device_profile(
    const kelm_compiler::Schedule& schedule,
    std::span<const kelm_compiler::LoweredTileProgram> programs, ProfileGranularity granularity);

// A compact profile of given step records, one list per tile (logical tile
// numbers 0, 1, ...; every boundary list empty): for decoding and writing
// reports of steps that were not built from a schedule, and for tests. A
// value whose text is exactly that of a number, an address or a transfer is
// stored in that form, as device_profile stores it (an equal transfer met
// again soon after keeps one wide value); every value reads back as its text.
KELM_EXPORT DeviceProfile
device_profile_of_steps(std::span<const std::vector<kelm_package::ProfileStep>> tiles);

// The same for the steps of a record report's samples, one profile tile per
// report tile in the report's order, without copying them.
KELM_EXPORT DeviceProfile
device_profile_of_samples(std::span<const kelm_package::TileProfile> tiles);

}  // namespace kelm_runtime
