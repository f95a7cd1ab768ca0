// A compact `DeviceProfile` put back together from its stored parts, with
// every text id and value code as they were: for readers of saved profiles.
//
//   kelm_runtime::DeviceProfileAssembly assembly;
//   assembly.add_text("add_u32");                    // text id 0, then 1, ...
//   assembly.add_tile(/*logical_tile=*/0);           // the steps that follow are its
//   assembly.add_step({.kind = kelm_package::ProfileStepKind::Compute, .operation = 0,
//                      .kernel = 0}, entries);       // entries: (name id, value code)
//   kelm_runtime::Result<kelm_runtime::DeviceProfile> profile = std::move(assembly).finish();
//
// Nothing is checked while parts are added; `finish` checks every id and code
// against what was added and fails rather than give a profile whose views
// would read out of bounds. The profile it gives holds no boundaries.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "kelm/export.h"
#include "kelm/package/profile.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/device_profile.h"

namespace kelm_runtime {

// The fixed fields of one step; `operation` and `kernel` are text ids.
struct ProfileStepFields {
  kelm_package::ProfileStepKind kind = kelm_package::ProfileStepKind::Exchange;
  uint32_t local_index = 0;
  uint32_t phase = 0;
  uint32_t epoch = 0;
  uint32_t operation = 0;
  uint32_t kernel = 0;

  bool operator==(const ProfileStepFields&) const = default;
};

class KELM_EXPORT DeviceProfileAssembly {
 public:
  DeviceProfileAssembly();
  ~DeviceProfileAssembly();
  DeviceProfileAssembly(DeviceProfileAssembly&&) noexcept;
  DeviceProfileAssembly& operator=(DeviceProfileAssembly&&) noexcept;

  // Room for what is about to come, so that nothing grows by copying.
  void reserve(uint64_t texts, uint64_t steps, uint64_t wide_values);
  // The next text id's text.
  void add_text(std::string_view text);
  // The next wide value position's value.
  void add_wide_value(const ProfileWideValue& value);
  // Starts the next program tile; the steps added after it are its steps.
  void add_tile(uint16_t logical_tile);
  // Appends a step to the last tile, with its metadata entries in order.
  void add_step(const ProfileStepFields& step, std::span<const DeviceProfile::EntryCode> entries);

  // The profile. Fails, naming the first offence in the order the parts were
  // added, with "profile step {step} comes before any tile",
  // "profile step {step} has kind {kind}", "profile step {step} names text
  // {id} of {count}", "profile step {step} holds value code {code} beyond its
  // texts or wide values", or "profile wide value {position} has form {form}"
  // (checked as the values were added).
  [[nodiscard]] Result<DeviceProfile> finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelm_runtime
