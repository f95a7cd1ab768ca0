// Internal to the profiling component: the sink that writes profile steps as
// `kelm_package::ProfileStep` records (see profile_sink.h), for
// profile_step, profile_steps and device_profile_steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/package/profile.h"
#include "kelm/runtime/profiling/internal/profile_sink.h"
#include "kelm/runtime/profiling/internal/profile_text.h"

namespace kelm_runtime::internal {

// A sink that writes `kelm_package::ProfileStep` records to a list.
class RecordSink {
 public:
  // The idle steps of a call's phases, one slot a phase, shared by the sinks
  // of the call's tiles: an idle step reads the same on every tile but for
  // its local index, and a copy costs about half of building it again
  // (device_profile_steps at 12 layers, by callgrind: 2% fewer instructions
  // at Phase granularity, 475 million against 484, and 1% at Step).
  using IdleSteps = std::vector<std::optional<kelm_package::ProfileStep>>;

  explicit RecordSink(std::vector<kelm_package::ProfileStep>& steps, IdleSteps* idle = nullptr)
      : steps_(&steps), idle_(idle) {}

  size_t size() const { return steps_->size(); }

  void begin_step(kelm_package::ProfileStepKind kind, uint64_t local_index, uint64_t phase,
                  uint64_t epoch, size_t entry_hint) {
    kelm_package::ProfileStep& step = steps_->emplace_back();
    step.local_index = static_cast<uint32_t>(local_index);
    step.phase = static_cast<uint32_t>(phase);
    step.epoch = static_cast<uint32_t>(epoch);
    step.kind = kind;
    step.metadata.reserve(entry_hint);
  }

  void set_operation(std::initializer_list<std::string_view> parts) {
    size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    std::string& operation = steps_->back().operation;
    operation.reserve(size);
    for (const std::string_view part : parts) operation.append(part);
  }

  void set_kernel(std::string_view kernel) {
    if (!kernel.empty()) steps_->back().kernel.assign(kernel);
  }

  // Inlined into the builders, so that a fixed name's text and length are
  // known where it is copied: called, device_profile_steps took 5% more
  // instructions at Step granularity and 8% more at Phase (759 and 511
  // million against 722 and 475 at 12 layers, by callgrind).
  template <typename Name, typename Value>
  [[gnu::always_inline]] void add(const Name& name, const Value& value) {
    kelm_package::ProfileMetadata& entry = steps_->back().metadata.emplace_back();
    set_text(entry.name, name);
    set_text(entry.value, value);
  }

  void add_copy(size_t k) {
    const kelm_package::ProfileStep& before = (*steps_)[steps_->size() - 2];
    steps_->back().metadata.push_back(before.metadata[k]);
  }

  // Nothing: asking for the slots of the next steps ahead gained nothing
  // (device_profile_steps at 48 layers, fastest of 4 runs side by side:
  // 1.01x the deep copy with and without at Step granularity, 0.74x with and
  // 0.70x without at Phase).
  void prefetch_output() const {}

  bool repeat_idle(uint64_t phase, uint64_t local_index) {
    if (idle_ == nullptr || phase >= idle_->size() || !(*idle_)[phase]) return false;
    steps_->push_back(*(*idle_)[phase]);
    steps_->back().local_index = static_cast<uint32_t>(local_index);
    return true;
  }

  void remember_idle(uint64_t phase) {
    if (idle_ != nullptr && phase < idle_->size()) (*idle_)[phase] = steps_->back();
  }

  void repeat_previous_pair(uint64_t epoch, bool active) {
    for (int copy = 0; copy < 2; ++copy) {
      // push_back copies an element of its own vector safely, even when it
      // has to grow.
      steps_->push_back((*steps_)[steps_->size() - 2]);
      kelm_package::ProfileStep& step = steps_->back();
      step.local_index = static_cast<uint32_t>(steps_->size() - 1);
      step.epoch = static_cast<uint32_t>(epoch);
      step.metadata.front().value = active ? "true" : "false";
    }
  }

 private:
  std::vector<kelm_package::ProfileStep>* steps_;
  IdleSteps* idle_;
};

static_assert(ProfileSink<RecordSink>);

}  // namespace kelm_runtime::internal
