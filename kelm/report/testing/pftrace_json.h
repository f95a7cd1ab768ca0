// Test-only: compares a decoded protobuf trace with the trace-event JSON of
// the same profile, slice by slice.
//
//   const std::optional<std::string> problem = kelm_report::pftrace::difference(decoded, json);
//   EXPECT_FALSE(problem) << *problem;
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "kelm/report/testing/pftrace_reader.h"
#include "nlohmann/json.hpp"

namespace kelm_report::pftrace {

// Microseconds with three decimals, as the JSON writer prints them, to
// nanoseconds.
inline uint64_t nanoseconds(const nlohmann::ordered_json& microseconds) {
  // Rounding to the nearest nanosecond, rather than truncating, absorbs floating-point error. For
  // example, 12.345 µs times 1000 may come out as 12344.999…, which llround turns into 12345 where
  // a plain cast would give 12344.
  return static_cast<uint64_t>(std::llround(microseconds.get<double>() * 1000));
}

// The first difference between the decoded trace and the JSON trace, or
// nothing when they hold the same slices.
inline std::optional<std::string> difference(const Decoded& trace,
                                             const nlohmann::ordered_json& json) {
  // Maps each described track's uuid to its name, so a slice's track can be compared by name with
  // the thread of the matching JSON event.
  std::map<uint64_t, std::string> track_names;
  for (const Track& track : trace.tracks) {
    track_names[track.uuid] = track.name;
  }
  // Threads named in the JSON trace (the critical path, say); tiles'
  // threads are "tile {tid}".
  std::map<uint64_t, std::string> thread_names;
  // A first pass over every event collects the names from "M" thread_name metadata events,
  // wherever they stand in the list, before any slice is compared.
  for (const nlohmann::ordered_json& event : json.at("traceEvents")) {
    if (event.at("ph") == "M" && event.at("name") == "thread_name") {
      thread_names[event.at("tid").get<uint64_t>()] = event.at("args").at("name");
    }
  }
  // next pairs the n-th JSON "X" event with the n-th decoded slice. The decoded slices are in
  // BEGIN order, so both traces must list their slices in the same order.
  size_t next = 0;
  for (const nlohmann::ordered_json& event : json.at("traceEvents")) {
    if (event.at("ph") != "X") continue;
    // Checked before indexing, so a JSON trace with extra slices gets a message instead of a read
    // past the vector.
    if (next == trace.slices.size()) return "the JSON trace has more slices";
    const Slice& slice = trace.slices[next];
    const std::string where = fmt::format("slice {}", next);
    ++next;
    const auto named = thread_names.find(event.at("tid").get<uint64_t>());
    // A tid with no thread_name event must match a track named "tile {tid}". For example, tid 3
    // must match a track named "tile 3".
    const std::string track = named != thread_names.end()
                                  ? named->second
                                  : fmt::format("tile {}", event.at("tid").get<uint64_t>());
    if (track_names[slice.track_uuid] != track) {
      return fmt::format("{}: track \"{}\", JSON \"{}\"", where, track_names[slice.track_uuid],
                         track);
    }
    if (slice.name != event.at("name").get<std::string>()) {
      return fmt::format("{}: name \"{}\", JSON {}", where, slice.name, event.at("name").dump());
    }
    // The JSON event carries a single category string, so the slice must have exactly one
    // category, equal to it.
    if (slice.categories != std::vector<std::string>{event.at("cat").get<std::string>()}) {
      return fmt::format("{}: categories differ from JSON {}", where, event.at("cat").dump());
    }
    const uint64_t start = nanoseconds(event.at("ts"));
    const uint64_t duration = nanoseconds(event.at("dur"));
    // The JSON gives a start and a duration, so the slice's end is compared as a duration. For
    // example, a slice [1000, 3500) matches "ts" 1.000 with "dur" 2.500.
    if (slice.start_ns != start || slice.end_ns - slice.start_ns != duration) {
      return fmt::format("{}: [{}, {}) ns, JSON starts at {} ns and lasts {} ns", where,
                         slice.start_ns, slice.end_ns, start, duration);
    }
    const nlohmann::ordered_json& args = event.at("args");
    if (args.size() != slice.arguments.size()) {
      return fmt::format("{}: {} arguments, JSON {}", where, slice.arguments.size(), args.size());
    }
    size_t i = 0;
    // Arguments are matched by position: ordered_json keeps the JSON key order, so the n-th key
    // must equal the n-th decoded argument in both name and value.
    for (const auto& [name, value] : args.items()) {
      const Argument& argument = slice.arguments[i++];
      // A JSON string must match a string argument. Any other JSON value must be an unsigned
      // number matching a uint64_t argument, so negative, fractional or boolean values never
      // match.
      const bool same =
          argument.name == name &&
          (value.is_string()
               ? std::holds_alternative<std::string>(argument.value) &&
                     std::get<std::string>(argument.value) == value.get<std::string>()
               : value.is_number_unsigned() && std::holds_alternative<uint64_t>(argument.value) &&
                     std::get<uint64_t>(argument.value) == value.get<uint64_t>());
      if (!same) {
        return fmt::format("{}: argument {} \"{}\" differs from JSON \"{}\": {}", where, i - 1,
                           argument.name, name, value.dump());
      }
    }
  }
  // Reached when every JSON slice matched but decoded slices remain.
  if (next != trace.slices.size()) return "the protobuf trace has more slices";
  return std::nullopt;
}

}  // namespace kelm_report::pftrace
