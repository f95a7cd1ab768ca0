// Internal to the profiling component: the sink of the compact
// `DeviceProfile` (see profile_sink.h), one per tile of a block, appended to
// the builder of device_profile_builder.h when the tile is done.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "kelm/package/profile.h"
#include "kelm/runtime/profiling/internal/device_profile_builder.h"
#include "kelm/runtime/profiling/internal/profile_sink.h"
#include "kelm/runtime/profiling/internal/profile_text.h"

namespace kelm_runtime::internal {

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
    if (size_ == capacity_) [[unlikely]]
      grow();
    data_[size_++] = value;
  }
  void clear() { size_ = 0; }

 private:
  // Room for 64 at first: doubling from 1 took device_profile 0.3% more
  // instructions at Step granularity and 0.5% at Phase (12 layers, by
  // callgrind).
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

// The sink of one tile (see profile_sink.h): its steps and
// entries, kept apart until the tile is appended to the profile, so that
// tiles can be walked together phase by phase. Metadata ends count from the
// tile's own first entry. Texts go to the builder's shared table.
class TileSink {
 public:
  explicit TileSink(DeviceProfileBuilder& builder) : builder_(&builder) {}

  size_t size() const { return steps_.size(); }

  // Entries go to one list for the whole tile, which needs no reserving per
  // step: the hint is ignored.
  void begin_step(kelm_package::ProfileStepKind kind, uint64_t local_index, uint64_t phase,
                  uint64_t epoch, size_t /*entry_hint*/) {
    steps_.push_back(DeviceProfileBuilder::Step{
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
    entries_.push_back(DeviceProfileBuilder::Entry{name_code, builder_->value_code(value)});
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
      DeviceProfileBuilder::Step step = steps_[from];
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

  // Forgets the steps written since the tile was last appended.
  void clear() {
    steps_.clear();
    entries_.clear();
  }

  void prefetch_output() const {
    __builtin_prefetch(steps_.end(), 1);
    __builtin_prefetch(entries_.end(), 1);
  }

 private:
  friend struct DeviceProfileBuilder;

  DeviceProfileBuilder* builder_;
  StageList<DeviceProfileBuilder::Step> steps_;
  StageList<DeviceProfileBuilder::Entry> entries_;
};

static_assert(ProfileSink<TileSink>);

inline void DeviceProfileBuilder::append(TileSink& tile) {
  const uint64_t base = Store::entries(profile).size();
  for (Step step : tile.steps_) {
    step.metadata_end += base;
    Store::steps(profile).push_back(step);
  }
  Store::entries(profile).append(std::span(tile.entries_.begin(), tile.entries_.end()));
  Store::tile_steps(profile).push_back(Store::steps(profile).size());
  tile.clear();
}

}  // namespace kelm_runtime::internal
