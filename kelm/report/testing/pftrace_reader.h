// Test-only: reads a Perfetto protobuf trace with libprotobuf (through the
// subset in pftrace_subset.proto) and resolves it the way a trace reader
// does, checking the rules a reader relies on as it goes:
//
//   - every packet names its sequence (trusted_packet_sequence_id), and the
//     first packet of a sequence clears its incremental state;
//   - an interned id is defined (in an earlier packet of the sequence or in
//     the same packet) before it is used, is never 0 and never redefined with
//     another text;
//   - a timestamp's clock is the packet's, else the sequence default, else
//     BOOTTIME; a sequence-scoped clock (ids 64..127) is defined by a clock
//     snapshot of the sequence, an incremental one counts from the snapshot's
//     value and then from the previous packet on that clock; times are taken
//     to BOOTTIME through the latest snapshot that holds both clocks;
//   - a track is described once, before its events, and its parent before it;
//   - on each track, events come in time order, an END closes the latest
//     open BEGIN and no slice is left open at the end.
//
//   const kelm_report::pftrace::Decoded trace = kelm_report::pftrace::read(bytes);
//   ASSERT_TRUE(trace.error.empty()) << trace.error;
//   trace.slices[0].name;   // "add_u32"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelm_report::pftrace {

struct Track {
  uint64_t uuid = 0;
  uint64_t parent_uuid = 0;  // 0: none
  std::string name;
  int32_t sibling_order_rank = 0;
  int child_ordering = 0;  // the format's enumeration value

  bool operator==(const Track&) const = default;
};

struct Argument {
  std::string name;
  std::variant<uint64_t, std::string> value;

  bool operator==(const Argument&) const = default;
};

// A slice as a reader sees it, in the order its BEGIN appears.
struct Slice {
  uint64_t track_uuid = 0;
  std::string name;
  std::vector<std::string> categories;
  uint64_t start_ns = 0;  // on the BOOTTIME clock
  uint64_t end_ns = 0;
  std::vector<Argument> arguments;

  bool operator==(const Slice&) const = default;
};

struct Decoded {
  std::string error;  // empty when the trace parsed and broke no rule
  uint64_t packets = 0;
  std::vector<Track> tracks;  // in the order described
  std::vector<Slice> slices;
  // Interned entries defined, over all kinds, and entries referred to.
  uint64_t interned_definitions = 0;
  uint64_t interned_references = 0;
};

Decoded read(std::string_view bytes);

}  // namespace kelm_report::pftrace
