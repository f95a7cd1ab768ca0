#include "kelm/report/perfetto_trace.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "fmt/format.h"
#include "kelm/report/internal/proto_wire.h"
#include "kelm/report/internal/report_source.h"
#include "kelm/report/internal/string_interner.h"
#include "kelm/report/internal/trace_arguments.h"
#include "kelm/report/internal/trace_time.h"
#include "kelm/report/text_output.h"

namespace kelm_report {
namespace {

using internal::Clock;
using internal::CounterReader;
using internal::ProtoBuffer;
using internal::StringInterner;
using internal::uint128;
using kelm_package::ProfileStepKind;

// Field numbers of the trace format (the subset this writer uses).
constexpr uint32_t TRACE_PACKET = 1;

constexpr uint32_t PACKET_CLOCK_SNAPSHOT = 6;
constexpr uint32_t PACKET_TIMESTAMP = 8;
constexpr uint32_t PACKET_SEQUENCE_ID = 10;
constexpr uint32_t PACKET_TRACK_EVENT = 11;
constexpr uint32_t PACKET_INTERNED_DATA = 12;
constexpr uint32_t PACKET_SEQUENCE_FLAGS = 13;
constexpr uint32_t PACKET_DEFAULTS = 59;
constexpr uint32_t PACKET_TRACK_DESCRIPTOR = 60;
constexpr uint32_t PACKET_FIRST_ON_SEQUENCE = 87;

constexpr uint32_t DEFAULTS_TIMESTAMP_CLOCK_ID = 58;

constexpr uint32_t SNAPSHOT_CLOCKS = 1;
constexpr uint32_t CLOCK_ID = 1;
constexpr uint32_t CLOCK_TIMESTAMP = 2;
constexpr uint32_t CLOCK_IS_INCREMENTAL = 3;

constexpr uint32_t TRACK_UUID = 1;
constexpr uint32_t TRACK_NAME = 2;
constexpr uint32_t TRACK_PARENT_UUID = 5;
constexpr uint32_t TRACK_CHILD_ORDERING = 11;
constexpr uint32_t TRACK_SIBLING_ORDER_RANK = 12;

constexpr uint32_t EVENT_CATEGORY_IIDS = 3;
constexpr uint32_t EVENT_DEBUG_ANNOTATIONS = 4;
constexpr uint32_t EVENT_TYPE = 9;
constexpr uint32_t EVENT_NAME_IID = 10;
constexpr uint32_t EVENT_TRACK_UUID = 11;

constexpr uint32_t ANNOTATION_NAME_IID = 1;
constexpr uint32_t ANNOTATION_UINT_VALUE = 3;
constexpr uint32_t ANNOTATION_STRING_VALUE = 6;
constexpr uint32_t ANNOTATION_STRING_VALUE_IID = 17;

constexpr uint32_t INTERNED_EVENT_CATEGORIES = 1;
constexpr uint32_t INTERNED_EVENT_NAMES = 2;
constexpr uint32_t INTERNED_ANNOTATION_NAMES = 3;
constexpr uint32_t INTERNED_ANNOTATION_STRING_VALUES = 29;
// EventCategory, EventName, DebugAnnotationName and InternedString alike.
constexpr uint32_t INTERNED_IID = 1;
constexpr uint32_t INTERNED_TEXT = 2;

// Values of the format's enumerations and conventions.
constexpr uint64_t SEQUENCE_ID = 1;
constexpr uint64_t SEQ_INCREMENTAL_STATE_CLEARED = 1;
constexpr uint64_t SEQ_NEEDS_INCREMENTAL_STATE = 2;
constexpr uint64_t INCREMENTAL_CLOCK = 64;  // sequence-scoped ids are 64..127
constexpr uint64_t BOOTTIME_CLOCK = 6;
constexpr uint64_t CHILD_ORDERING_EXPLICIT = 3;
constexpr uint64_t TYPE_SLICE_BEGIN = 1;
constexpr uint64_t TYPE_SLICE_END = 2;

constexpr uint64_t DEVICE_TRACK_UUID = 1;
constexpr uint64_t FIRST_TILE_TRACK_UUID = 2;

constexpr uint64_t LATEST_NANOSECOND = std::numeric_limits<int64_t>::max();

// Fails when some sample ends after LATEST_NANOSECOND. Each counter read
// advances less than 2^32 cycles, so a tile of n samples ends before
// 2n * 2^32 cycles; only when that bound is too late are the counters read.
template <class Source>
kelm_runtime::Result<void> check_time_range(const Source& source, const Clock& clock,
                                            uint32_t origin) {
  uint128 bound = 0;
  for (size_t tile = 0; tile < source.tile_count(); ++tile) {
    bound = std::max(bound, uint128{2 * uint64_t{source.sample_count(tile)}} << 32);
  }
  const auto too_late = [&](uint128 cycles) {
    return cycles > std::numeric_limits<uint64_t>::max() ||
           clock.nanoseconds(static_cast<uint64_t>(cycles)) > LATEST_NANOSECOND;
  };
  if (!too_late(bound)) return {};
  for (size_t tile = 0; tile < source.tile_count(); ++tile) {
    CounterReader counters(origin);
    uint64_t last = 0;
    for (size_t sample = 0; sample < source.sample_count(tile); ++sample) {
      counters.read(source.start_cycle(tile, sample));
      last = counters.read(source.end_cycle(tile, sample));
    }
    if (too_late(last))
      return kelm_runtime::fail("profile time exceeds the trace's nanosecond range");
  }
  return {};
}

template <class Source>
class PerfettoWriter {
 public:
  PerfettoWriter(const Source& source, const TraceOptions& options, const Clock& clock,
                 uint32_t origin, TextSink& sink)
      : source_(source),
        options_(options),
        clock_(clock),
        origin_(origin),
        sink_(sink),
        reserved_(internal::reserved_names(options)) {}

  void write() {
    write_sequence_start();
    const std::vector<uint32_t> tracks = write_tracks();
    for (size_t tile = 0; tile < source_.tile_count(); ++tile) {
      if (source_.sample_count(tile) == 0) continue;
      const auto rank =
          std::lower_bound(tracks.begin(), tracks.end(), source_.physical_tile(tile)) -
          tracks.begin();
      write_tile(tile, FIRST_TILE_TRACK_UUID + static_cast<uint64_t>(rank));
    }
  }

 private:
  using Step = decltype(std::declval<const Source&>().step(0, 0));

  // Hands the packet (and the interned entries it introduced) to the sink as
  // one `Trace.packet` field.
  void flush_packet() {
    if (!interned_.empty()) {
      packet_.add_key(PACKET_INTERNED_DATA, internal::WIRE_LENGTH);
      packet_.add_varint(interned_.size());
      packet_.append(interned_.view());
      interned_.clear();
    }
    std::array<char, 11> head{};
    size_t size = 0;
    head[size++] = static_cast<char>(TRACE_PACKET << 3 | internal::WIRE_LENGTH);
    for (uint64_t length = packet_.size();; length >>= 7) {
      head[size++] = static_cast<char>(length >= 0x80 ? (length & 0x7F) | 0x80 : length);
      if (length < 0x80) break;
    }
    sink_.append(std::string_view(head.data(), size));
    sink_.append(packet_.view());
    packet_.clear();
  }

  // Every packet after the first: the sequence and the need of its state.
  void start_packet() {
    packet_.add_uint(PACKET_SEQUENCE_ID, SEQUENCE_ID);
    packet_.add_uint(PACKET_SEQUENCE_FLAGS, SEQ_NEEDS_INCREMENTAL_STATE);
  }

  void define(uint32_t field, uint64_t iid, std::string_view text) {
    const ProtoBuffer::Nested entry = interned_.begin(field);
    interned_.add_uint(INTERNED_IID, iid);
    interned_.add_bytes(INTERNED_TEXT, text);
    interned_.end(entry);
  }

  uint64_t annotation_name_iid(std::string_view name) {
    name = valid_utf8(name, scratch_);
    const StringInterner::Id id = annotation_names_.intern(name);
    if (id.added) define(INTERNED_ANNOTATION_NAMES, id.iid, name);
    return id.iid;
  }

  void write_sequence_start() {
    packet_.add_uint(PACKET_SEQUENCE_ID, SEQUENCE_ID);
    packet_.add_uint(PACKET_SEQUENCE_FLAGS, SEQ_INCREMENTAL_STATE_CLEARED);
    packet_.add_uint(PACKET_FIRST_ON_SEQUENCE, 1);
    const ProtoBuffer::Nested defaults = packet_.begin(PACKET_DEFAULTS);
    packet_.add_uint(DEFAULTS_TIMESTAMP_CLOCK_ID, INCREMENTAL_CLOCK);
    packet_.end(defaults);
    // The writer's own argument names come first, so a metadata name can be
    // compared with them by id.
    for (std::string_view name : reserved_) reserved_iids_.push_back(annotation_name_iid(name));
    flush_packet();
  }

  // The device track and one track per distinct physical tile, in physical
  // order; returns those tiles.
  std::vector<uint32_t> write_tracks() {
    start_packet();
    const ProtoBuffer::Nested device = packet_.begin(PACKET_TRACK_DESCRIPTOR);
    packet_.add_uint(TRACK_UUID, DEVICE_TRACK_UUID);
    packet_.add_bytes(TRACK_NAME, valid_utf8(options_.process_name, scratch_));
    packet_.add_uint(TRACK_CHILD_ORDERING, CHILD_ORDERING_EXPLICIT);
    packet_.end(device);
    flush_packet();

    std::vector<uint32_t> tracks;
    tracks.reserve(source_.tile_count());
    for (size_t tile = 0; tile < source_.tile_count(); ++tile) {
      tracks.push_back(source_.physical_tile(tile));
    }
    std::sort(tracks.begin(), tracks.end());
    tracks.erase(std::unique(tracks.begin(), tracks.end()), tracks.end());
    for (size_t rank = 0; rank < tracks.size(); ++rank) {
      start_packet();
      const ProtoBuffer::Nested track = packet_.begin(PACKET_TRACK_DESCRIPTOR);
      packet_.add_uint(TRACK_UUID, FIRST_TILE_TRACK_UUID + rank);
      packet_.add_uint(TRACK_PARENT_UUID, DEVICE_TRACK_UUID);
      packet_.add_bytes(TRACK_NAME, fmt::format("tile {}", tracks[rank]));
      // Ranks are positions, so they fit the field's 32 signed bits.
      packet_.add_int32(TRACK_SIBLING_ORDER_RANK, static_cast<int32_t>(rank));
      packet_.end(track);
      flush_packet();
    }
    return tracks;
  }

  void write_tile(size_t tile, uint64_t track) {
    // Clock 64 restarts at 0 for every tile, so its timestamps, deltas since
    // the previous packet, never go back.
    start_packet();
    const ProtoBuffer::Nested snapshot = packet_.begin(PACKET_CLOCK_SNAPSHOT);
    const ProtoBuffer::Nested incremental = packet_.begin(SNAPSHOT_CLOCKS);
    packet_.add_uint(CLOCK_ID, INCREMENTAL_CLOCK);
    packet_.add_uint(CLOCK_TIMESTAMP, 0);
    packet_.add_uint(CLOCK_IS_INCREMENTAL, 1);
    packet_.end(incremental);
    const ProtoBuffer::Nested boottime = packet_.begin(SNAPSHOT_CLOCKS);
    packet_.add_uint(CLOCK_ID, BOOTTIME_CLOCK);
    packet_.add_uint(CLOCK_TIMESTAMP, 0);
    packet_.end(boottime);
    packet_.end(snapshot);
    flush_packet();

    CounterReader counters(origin_);
    uint64_t previous = 0;
    for (size_t sample = 0; sample < source_.sample_count(tile); ++sample) {
      const uint32_t start_cycle = source_.start_cycle(tile, sample);
      const uint32_t end_cycle = source_.end_cycle(tile, sample);
      // check_time_range keeps every time within 63 bits.
      const auto start = static_cast<uint64_t>(clock_.nanoseconds(counters.read(start_cycle)));
      const auto end = static_cast<uint64_t>(clock_.nanoseconds(counters.read(end_cycle)));

      packet_.add_uint(PACKET_TIMESTAMP, start - previous);
      start_packet();
      const ProtoBuffer::Nested event = packet_.begin(PACKET_TRACK_EVENT);
      packet_.add_uint(EVENT_TYPE, TYPE_SLICE_BEGIN);
      packet_.add_uint(EVENT_TRACK_UUID, track);
      const Step step = source_.step(tile, sample);
      packet_.add_uint(EVENT_CATEGORY_IIDS, category_iid(step.kind()));
      packet_.add_uint(EVENT_NAME_IID,
                       event_name_iid(step.kernel().empty() ? step.operation() : step.kernel()));
      if (options_.step_metadata) add_metadata(step);
      if (options_.step_position) {
        add_uint_annotation(0, step.phase());
        add_uint_annotation(1, step.epoch());
        add_uint_annotation(2, step.local_index());
      }
      if (options_.cycle_counters) {
        const size_t first = options_.step_position ? 3 : 0;
        add_uint_annotation(first, start_cycle);
        add_uint_annotation(first + 1, end_cycle);
      }
      packet_.end(event);
      flush_packet();

      packet_.add_uint(PACKET_TIMESTAMP, end - start);
      start_packet();
      const ProtoBuffer::Nested end_event = packet_.begin(PACKET_TRACK_EVENT);
      packet_.add_uint(EVENT_TYPE, TYPE_SLICE_END);
      packet_.add_uint(EVENT_TRACK_UUID, track);
      packet_.end(end_event);
      flush_packet();
      previous = end;
    }
  }

  uint64_t category_iid(ProfileStepKind kind) {
    const size_t slot = std::min<size_t>(static_cast<size_t>(kind), category_iids_.size() - 1);
    if (category_iids_[slot] == 0) {
      const std::string_view name = internal::category_name(kind);
      category_iids_[slot] = ++last_category_iid_;
      define(INTERNED_EVENT_CATEGORIES, category_iids_[slot], name);
    }
    return category_iids_[slot];
  }

  uint64_t event_name_iid(std::string_view name) {
    name = valid_utf8(name, scratch_);
    const StringInterner::Id id = event_names_.intern(name);
    if (id.added) define(INTERNED_EVENT_NAMES, id.iid, name);
    return id.iid;
  }

  // The writer's own argument `reserved_[index]` with an unsigned value.
  void add_uint_annotation(size_t index, uint64_t value) {
    const ProtoBuffer::Nested annotation = packet_.begin(EVENT_DEBUG_ANNOTATIONS);
    packet_.add_uint(ANNOTATION_NAME_IID, reserved_iids_[index]);
    packet_.add_uint(ANNOTATION_UINT_VALUE, value);
    packet_.end(annotation);
  }

  void add_string_annotation(uint64_t name_iid, std::string_view value) {
    const ProtoBuffer::Nested annotation = packet_.begin(EVENT_DEBUG_ANNOTATIONS);
    packet_.add_uint(ANNOTATION_NAME_IID, name_iid);
    value = valid_utf8(value, scratch_);
    const StringInterner::Id id = values_.intern_repeated(value);
    if (id.iid == 0) {
      packet_.add_bytes(ANNOTATION_STRING_VALUE, value);
    } else {
      packet_.add_uint(ANNOTATION_STRING_VALUE_IID, id.iid);
      if (id.added) define(INTERNED_ANNOTATION_STRING_VALUES, id.iid, value);
    }
    packet_.end(annotation);
  }

  bool taken(uint64_t name_iid) const {
    return std::find(reserved_iids_.begin(), reserved_iids_.end(), name_iid) !=
               reserved_iids_.end() ||
           std::find(event_name_ids_.begin(), event_name_ids_.end(), name_iid) !=
               event_name_ids_.end();
  }

  void add_metadata(const Step& step) {
    // Names are compared by id; the first repeat sends the whole event's
    // metadata down the numbering path, which is rare.
    const size_t start = packet_.size();
    bool repeated = false;
    event_name_ids_.clear();
    step.for_each_metadata([&](std::string_view name, std::string_view value) {
      if (repeated) return;
      const uint64_t name_iid = annotation_name_iid(name);
      if (taken(name_iid)) {
        repeated = true;
        return;
      }
      event_name_ids_.push_back(name_iid);
      add_string_annotation(name_iid, value);
    });
    if (!repeated) return;

    packet_.truncate(start);
    std::vector<std::string> names;
    std::vector<std::string> values;
    step.for_each_metadata([&](std::string_view name, std::string_view value) {
      names.emplace_back(valid_utf8(name, scratch_));
      values.emplace_back(value);
    });
    internal::numbered_names(names, reserved_);
    for (size_t i = 0; i < names.size(); ++i) {
      add_string_annotation(annotation_name_iid(names[i]), values[i]);
    }
  }

  const Source& source_;
  const TraceOptions& options_;
  const Clock& clock_;
  uint32_t origin_;
  TextSink& sink_;
  const internal::ReservedNames reserved_;
  absl::InlinedVector<uint64_t, 5> reserved_iids_;

  ProtoBuffer packet_;
  ProtoBuffer interned_;  // entries the current packet introduces
  std::string scratch_;
  std::array<uint64_t, 5> category_iids_{};  // by kind; the last for any other value
  uint64_t last_category_iid_ = 0;
  StringInterner event_names_;
  StringInterner annotation_names_;
  StringInterner values_;
  absl::InlinedVector<uint64_t, 32> event_name_ids_;  // metadata names of the current event
};

template <class Source>
kelm_runtime::Result<void> write_perfetto(const Source& source, std::ostream& out,
                                          const TraceOptions& options) {
  if (source.clock_hz() == 0) {
    return kelm_runtime::fail("profile clock_hz is 0, so cycles cannot be converted to time");
  }
  const Clock clock(source.clock_hz());
  const uint32_t origin = internal::counter_origin(source);
  if (kelm_runtime::Result<void> range = check_time_range(source, clock, origin); !range) {
    return range;
  }
  TextSink sink(out);
  PerfettoWriter<Source>(source, options, clock, origin, sink).write();
  return sink.finish();
}

}  // namespace

kelm_runtime::Result<void> write_perfetto_trace(const kelm_package::ProfileReport& report,
                                                std::ostream& out, const TraceOptions& options) {
  return write_perfetto(internal::source_of(report), out, options);
}

}  // namespace kelm_report
