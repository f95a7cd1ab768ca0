// Internal to the report component: the numbers of the Perfetto trace format
// that the writer emits (field numbers and enumeration values, as the
// format publishes them). Each field is a constant of its kind of field
// (proto_wire.h), so the encoder knows its wire type and key bytes.
//
//   packet.add_fields([&](auto& fields) {
//     fields.add(perfetto::PACKET_TIMESTAMP, 300);  // "\x40\xAC\x02"
//   });
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "kelm/report/internal/proto_wire.h"

namespace kelm_report::internal {

namespace perfetto {

// Field numbers of the trace format (the subset this writer uses).
inline constexpr MessageField<1> TRACE_PACKET;

inline constexpr MessageField<6> PACKET_CLOCK_SNAPSHOT;
inline constexpr VarintField<8> PACKET_TIMESTAMP;
inline constexpr VarintField<10> PACKET_SEQUENCE_ID;
inline constexpr MessageField<11> PACKET_TRACK_EVENT;
inline constexpr MessageField<12> PACKET_INTERNED_DATA;
inline constexpr VarintField<13> PACKET_SEQUENCE_FLAGS;
inline constexpr MessageField<59> PACKET_DEFAULTS;
inline constexpr MessageField<60> PACKET_TRACK_DESCRIPTOR;
inline constexpr VarintField<87> PACKET_FIRST_ON_SEQUENCE;

inline constexpr VarintField<58> DEFAULTS_TIMESTAMP_CLOCK_ID;

inline constexpr MessageField<1> SNAPSHOT_CLOCKS;
inline constexpr VarintField<1> CLOCK_ID;
inline constexpr VarintField<2> CLOCK_TIMESTAMP;
inline constexpr VarintField<3> CLOCK_IS_INCREMENTAL;

inline constexpr VarintField<1> TRACK_UUID;
inline constexpr BytesField<2> TRACK_NAME;
inline constexpr VarintField<5> TRACK_PARENT_UUID;
inline constexpr VarintField<11> TRACK_CHILD_ORDERING;
inline constexpr Int32Field<12> TRACK_SIBLING_ORDER_RANK;

inline constexpr VarintField<3> EVENT_CATEGORY_IIDS;
inline constexpr MessageField<4> EVENT_DEBUG_ANNOTATIONS;
inline constexpr VarintField<9> EVENT_TYPE;
inline constexpr VarintField<10> EVENT_NAME_IID;
inline constexpr VarintField<11> EVENT_TRACK_UUID;

inline constexpr VarintField<1> ANNOTATION_NAME_IID;
inline constexpr VarintField<3> ANNOTATION_UINT_VALUE;
inline constexpr BytesField<6> ANNOTATION_STRING_VALUE;
inline constexpr VarintField<17> ANNOTATION_STRING_VALUE_IID;  // a key of two bytes

inline constexpr MessageField<1> INTERNED_EVENT_CATEGORIES;
inline constexpr MessageField<2> INTERNED_EVENT_NAMES;
inline constexpr MessageField<3> INTERNED_ANNOTATION_NAMES;
inline constexpr MessageField<29> INTERNED_ANNOTATION_STRING_VALUES;
// EventCategory, EventName, DebugAnnotationName and InternedString alike.
inline constexpr VarintField<1> INTERNED_IID;
inline constexpr BytesField<2> INTERNED_TEXT;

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

// Every packet after the first names the sequence and needs its state.
inline constexpr auto sequence_fields = [](auto& fields) {
  fields.add(PACKET_SEQUENCE_ID, SEQUENCE_ID);
  fields.add(PACKET_SEQUENCE_FLAGS, SEQ_NEEDS_INCREMENTAL_STATE);
};

}  // namespace perfetto

}  // namespace kelm_report::internal
