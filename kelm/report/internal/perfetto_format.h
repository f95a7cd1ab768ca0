// Internal to the report component: the numbers of the Perfetto trace format
// that the writer emits (field numbers and enumeration values, as the
// format publishes them) and the byte-level helpers it builds packets with
// (with those of proto_wire.h).
//
//   char bytes[11];
//   bytes[0] = perfetto::key_byte(perfetto::PACKET_TIMESTAMP, WIRE_VARINT);  // '\x40'
//   char* end = put_varint(bytes + 1, 300);                                  // "\xAC\x02"
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "kelm/report/internal/proto_wire.h"

namespace kelm_report::internal {

namespace perfetto {

// Field numbers of the trace format (the subset this writer uses).
inline constexpr uint32_t TRACE_PACKET = 1;

inline constexpr uint32_t PACKET_CLOCK_SNAPSHOT = 6;
inline constexpr uint32_t PACKET_TIMESTAMP = 8;
inline constexpr uint32_t PACKET_SEQUENCE_ID = 10;
inline constexpr uint32_t PACKET_TRACK_EVENT = 11;
inline constexpr uint32_t PACKET_INTERNED_DATA = 12;
inline constexpr uint32_t PACKET_SEQUENCE_FLAGS = 13;
inline constexpr uint32_t PACKET_DEFAULTS = 59;
inline constexpr uint32_t PACKET_TRACK_DESCRIPTOR = 60;
inline constexpr uint32_t PACKET_FIRST_ON_SEQUENCE = 87;

inline constexpr uint32_t DEFAULTS_TIMESTAMP_CLOCK_ID = 58;

inline constexpr uint32_t SNAPSHOT_CLOCKS = 1;
inline constexpr uint32_t CLOCK_ID = 1;
inline constexpr uint32_t CLOCK_TIMESTAMP = 2;
inline constexpr uint32_t CLOCK_IS_INCREMENTAL = 3;

inline constexpr uint32_t TRACK_UUID = 1;
inline constexpr uint32_t TRACK_NAME = 2;
inline constexpr uint32_t TRACK_PARENT_UUID = 5;
inline constexpr uint32_t TRACK_CHILD_ORDERING = 11;
inline constexpr uint32_t TRACK_SIBLING_ORDER_RANK = 12;

inline constexpr uint32_t EVENT_CATEGORY_IIDS = 3;
inline constexpr uint32_t EVENT_DEBUG_ANNOTATIONS = 4;
inline constexpr uint32_t EVENT_TYPE = 9;
inline constexpr uint32_t EVENT_NAME_IID = 10;
inline constexpr uint32_t EVENT_TRACK_UUID = 11;

inline constexpr uint32_t ANNOTATION_NAME_IID = 1;
inline constexpr uint32_t ANNOTATION_UINT_VALUE = 3;
inline constexpr uint32_t ANNOTATION_STRING_VALUE = 6;
inline constexpr uint32_t ANNOTATION_STRING_VALUE_IID = 17;

inline constexpr uint32_t INTERNED_EVENT_CATEGORIES = 1;
inline constexpr uint32_t INTERNED_EVENT_NAMES = 2;
inline constexpr uint32_t INTERNED_ANNOTATION_NAMES = 3;
inline constexpr uint32_t INTERNED_ANNOTATION_STRING_VALUES = 29;
// EventCategory, EventName, DebugAnnotationName and InternedString alike.
inline constexpr uint32_t INTERNED_IID = 1;
inline constexpr uint32_t INTERNED_TEXT = 2;

// Values of the format's enumerations and conventions.
inline constexpr uint64_t SEQUENCE_ID = 1;
inline constexpr uint64_t SEQ_INCREMENTAL_STATE_CLEARED = 1;
inline constexpr uint64_t SEQ_NEEDS_INCREMENTAL_STATE = 2;
inline constexpr uint64_t INCREMENTAL_CLOCK = 64;  // sequence-scoped ids are 64..127
inline constexpr uint64_t BOOTTIME_CLOCK = 6;
inline constexpr uint64_t CHILD_ORDERING_EXPLICIT = 3;
inline constexpr uint64_t TYPE_SLICE_BEGIN = 1;
inline constexpr uint64_t TYPE_SLICE_END = 2;

inline constexpr uint64_t DEVICE_TRACK_UUID = 1;
inline constexpr uint64_t FIRST_TILE_TRACK_UUID = 2;

inline constexpr uint64_t LATEST_NANOSECOND = std::numeric_limits<int64_t>::max();

// The key of a field (number and wire type) as its varint bytes.
constexpr char key_byte(uint32_t field, uint32_t wire_type) {
  return static_cast<char>(field << 3 | wire_type);  // fields below 16 only
}

// Every packet after the first names the sequence and needs its state.
inline constexpr std::string_view SEQUENCE_PREFIX = "\x50\x01\x68\x02";
static_assert(SEQUENCE_PREFIX[0] == key_byte(PACKET_SEQUENCE_ID, WIRE_VARINT));
static_assert(SEQUENCE_PREFIX[2] == key_byte(PACKET_SEQUENCE_FLAGS, WIRE_VARINT));

}  // namespace perfetto

}  // namespace kelm_report::internal
