// Internal to the report component: the argument names of a trace event, as
// every trace writer spells them.
//
//   const ReservedNames reserved = reserved_names(options);   // "phase", ..., "end_cycle"
//   std::vector<std::string> names = {"role", "role", "phase"};
//   numbered_names(names, reserved);   // {"role", "role #2", "phase #2"}
//
// An event's arguments are the step's metadata in its own order, then the
// writer's own "phase", "epoch", "local_index", "start_cycle" and
// "end_cycle" as far as the options keep them. A metadata name that repeats
// an earlier name of the same event, or one of the writer's own names, gets
// " #2", " #3", ... appended (the first that is still free), so that readers
// that keep one value per name lose nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "fmt/format.h"
#include "kelm/report/trace_json.h"

namespace kelm_report::internal {

// The argument names the writer itself adds after the metadata, in order, as
// far as the options keep them.
using ReservedNames = absl::InlinedVector<std::string_view, 5>;

inline ReservedNames reserved_names(const TraceOptions& options) {
  ReservedNames names;
  if (options.step_position) names.insert(names.end(), {"phase", "epoch", "local_index"});
  if (options.cycle_counters) names.insert(names.end(), {"start_cycle", "end_cycle"});
  return names;
}

// True when some name of `names` repeats an earlier one or a reserved name:
// the cheap test before `numbered_names`, since repeats are rare. A key of
// length and outer bytes screens the pairs before their text is compared.
inline bool has_repeated_name(std::span<const std::string_view> names,
                              std::span<const std::string_view> reserved) {
  absl::InlinedVector<uint64_t, 32> keys;
  keys.reserve(names.size());
  for (const std::string_view name : names) {
    const uint64_t key =
        name.empty() ? 0
                     : name.size() << 16 | uint64_t{static_cast<unsigned char>(name.front())} << 8 |
                           static_cast<unsigned char>(name.back());
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] == key && names[k] == name) return true;
    }
    keys.push_back(key);
    if (std::find(reserved.begin(), reserved.end(), name) != reserved.end()) return true;
  }
  return false;
}

// Renames, in place, every name that repeats an earlier one of `names` or a
// reserved name to the first free "{name} #{n}", n = 2, 3, ...
inline void numbered_names(std::vector<std::string>& names,
                           std::span<const std::string_view> reserved) {
  std::vector<std::string> done;
  done.reserve(names.size());
  const auto taken = [&](std::string_view name) {
    return std::find(reserved.begin(), reserved.end(), name) != reserved.end() ||
           std::find(done.begin(), done.end(), name) != done.end();
  };
  for (std::string& original : names) {
    std::string name = original;
    for (uint64_t n = 2; taken(name); ++n) name = fmt::format("{} #{}", original, n);
    done.push_back(std::move(name));
  }
  names = std::move(done);
}

}  // namespace kelm_report::internal
