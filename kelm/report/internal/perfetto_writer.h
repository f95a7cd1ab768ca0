// Internal to the report component: the Perfetto trace writer over a
// compact profile source (CompactProfileSource, report_source.h);
// kelm/report/perfetto_trace.h describes its output.
//
//   kelm_runtime::Result<void> written = internal::write_perfetto(source, out, options);
//
// Texts are looked up by the profile's text ids, so each is read and checked
// only when the writer first needs it; numbers by their value code (form and
// number); wide values by their position in the profile. No text is hashed.
// A step description (kind, display name, metadata) is encoded once and
// copied for the later samples that repeat it soon after: descriptions are
// found by a hash of their ids in the profile and compared there in place.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "fmt/format.h"
#include "kelm/report/internal/critical_path_track.h"
#include "kelm/report/internal/perfetto_format.h"
#include "kelm/report/internal/proto_wire.h"
#include "kelm/report/internal/report_source.h"
#include "kelm/report/internal/string_interner.h"
#include "kelm/report/internal/text_output.h"
#include "kelm/report/internal/trace_arguments.h"
#include "kelm/report/internal/trace_time.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/device_profile.h"

namespace kelm_report::internal {

// Fails when some sample ends after LATEST_NANOSECOND. Each counter read
// advances less than 2^32 cycles, so a tile of n samples ends before
// 2n * 2^32 cycles; only when that bound is too late are the counters read.
template <class Source>
kelm_runtime::Result<void> check_perfetto_time_range(const Source& source, const Clock& clock,
                                                     uint32_t origin) {
  uint128 bound = 0;
  for (size_t tile = 0; tile < source.tile_count(); ++tile) {
    bound = std::max(bound, uint128{2 * uint64_t{source.sample_count(tile)}} << 32);
  }
  const auto too_late = [&](uint128 cycles) {
    return cycles > std::numeric_limits<uint64_t>::max() ||
           clock.nanoseconds(static_cast<uint64_t>(cycles)) > perfetto::LATEST_NANOSECOND;
  };
  if (!too_late(bound)) return {};
  for (size_t tile = 0; tile < source.tile_count(); ++tile) {
    CounterReader counters(origin);
    uint64_t last = 0;
    for (size_t sample = 0; sample < source.sample_count(tile); ++sample) {
      counters.read(source.start_cycle(tile, sample));
      last = counters.read(source.end_cycle(tile, sample));
    }
    if (too_late(last)) {
      return kelm_runtime::fail("profile time exceeds the trace's nanosecond range");
    }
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
        reserved_(reserved_names(options)),
        by_id_(source.text_count()),
        wide_states_(static_cast<size_t>(source.wide_value_count())) {}

  void write() {
    write_sequence_start();
    const std::vector<uint32_t> tracks = write_tracks();
    for (size_t tile = 0; tile < source_.tile_count(); ++tile) {
      if (source_.sample_count(tile) == 0) continue;
      const auto rank =
          std::lower_bound(tracks.begin(), tracks.end(), source_.physical_tile(tile)) -
          tracks.begin();
      write_tile(tile, perfetto::FIRST_TILE_TRACK_UUID + static_cast<uint64_t>(rank));
    }
    if (options_.critical_path != nullptr) {
      write_critical_path(*options_.critical_path, perfetto::FIRST_TILE_TRACK_UUID + tracks.size());
    }
  }

 private:
  using Step = decltype(std::declval<const Source&>().step(0, 0));

  // Per text id (and per number and wide value, of which only the value
  // fields are used): the text's ids in the trace as an event name, an
  // argument name and a value (0: none yet), whether it was written as a
  // value before, whether it is now written by its id, and whether it is
  // valid UTF-8.
  enum class Utf8 : uint8_t { UNKNOWN, VALID, REPAIRED };
  struct IdState {
    uint32_t event_name = 0;
    uint32_t annotation_name = 0;
    uint32_t value = 0;
    bool value_seen = false;
    bool by_id = false;  // `value` is set and shorter than the text: written by it
    Utf8 utf8 = Utf8::UNKNOWN;
  };

  // Hands the packet in `packet_` (and the interned entries it introduced)
  // to the sink as one `Trace.packet` field.
  void flush_packet() {
    if (!interned_.empty()) {
      packet_.add_key(perfetto::PACKET_INTERNED_DATA, WIRE_LENGTH);
      packet_.add_varint(interned_.size());
      packet_.append(interned_.view());
      interned_.clear();
    }
    char head[1 + MAX_VARINT_SIZE];  // the key, the length
    head[0] = perfetto::key_byte(perfetto::TRACE_PACKET, WIRE_LENGTH);
    char* end = put_varint(head + 1, packet_.size());
    sink_.append(std::string_view(head, static_cast<size_t>(end - head)));
    sink_.append(packet_.view());
    packet_.clear();
  }

  void start_packet() { packet_.append(perfetto::SEQUENCE_PREFIX); }

  void define(uint32_t field, uint64_t iid, std::string_view text) {
    const ProtoBuffer::Nested entry = interned_.begin(field);
    interned_.add_uint(perfetto::INTERNED_IID, iid);
    interned_.add_bytes(perfetto::INTERNED_TEXT, text);
    interned_.end(entry);
  }

  uint64_t annotation_name_iid(std::string_view name) {
    name = valid_utf8(name, scratch_);
    const StringInterner::Id id = annotation_names_.intern(name);
    if (id.added) define(perfetto::INTERNED_ANNOTATION_NAMES, id.iid, name);
    return id.iid;
  }

  void write_sequence_start() {
    using namespace perfetto;
    packet_.add_uint(PACKET_SEQUENCE_ID, SEQUENCE_ID);
    packet_.add_uint(PACKET_SEQUENCE_FLAGS, SEQ_INCREMENTAL_STATE_CLEARED);
    packet_.add_uint(PACKET_FIRST_ON_SEQUENCE, 1);
    const ProtoBuffer::Nested defaults = packet_.begin(PACKET_DEFAULTS);
    packet_.add_uint(DEFAULTS_TIMESTAMP_CLOCK_ID, INCREMENTAL_CLOCK);
    packet_.end(defaults);
    // The writer's own argument names come first: their ids are then below
    // 128 (one byte), and a metadata name is compared with them by id.
    for (std::string_view name : reserved_) {
      reserved_iids_.push_back(annotation_name_iid(name));
      name_stamps_.resize(reserved_iids_.back() + 1, 0);
      name_stamps_[reserved_iids_.back()] = RESERVED_NAME;
    }
    flush_packet();
  }

  // The device track and one track per distinct physical tile, in physical
  // order; returns those tiles.
  std::vector<uint32_t> write_tracks() {
    using namespace perfetto;
    start_packet();
    const ProtoBuffer::Nested device = packet_.begin(PACKET_TRACK_DESCRIPTOR);
    packet_.add_uint(TRACK_UUID, DEVICE_TRACK_UUID);
    packet_.add_bytes(TRACK_NAME, valid_utf8(options_.process_name, scratch_));
    packet_.add_uint(TRACK_CHILD_ORDERING, CHILD_ORDERING_EXPLICIT);
    packet_.end(device);
    flush_packet();

    const std::vector<uint32_t> tracks = physical_tiles_in_order(source_);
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
    if (options_.critical_path != nullptr) write_critical_path_track(tracks.size());
    return tracks;
  }

  // The critical-path track (critical_path_track.h), kept apart from the
  // tiles' tracks: a few hundred slices, written field by field.

  // Its descriptor: the device track's child after the tiles.
  void write_critical_path_track(uint64_t rank) {
    using namespace perfetto;
    start_packet();
    const ProtoBuffer::Nested track = packet_.begin(PACKET_TRACK_DESCRIPTOR);
    packet_.add_uint(TRACK_UUID, FIRST_TILE_TRACK_UUID + rank);
    packet_.add_uint(TRACK_PARENT_UUID, DEVICE_TRACK_UUID);
    packet_.add_bytes(TRACK_NAME, CRITICAL_PATH_TRACK);
    // A rank is at most the number of tiles, which fits 32 signed bits.
    packet_.add_int32(TRACK_SIBLING_ORDER_RANK, static_cast<int32_t>(rank));
    packet_.end(track);
    flush_packet();
  }

  // One BEGIN and one END packet per piece, timed like a tile's samples:
  // from a clock snapshot at 0, each timestamp the time since the previous
  // packet. write_perfetto checked that the pieces are in time order.
  void write_critical_path(const CriticalPath& path, uint64_t track) {
    using namespace perfetto;
    write_clock_snapshot();
    std::array<uint64_t, CRITICAL_PATH_ARGUMENTS.size()> names{};
    for (size_t i = 0; i < names.size(); ++i) {
      names[i] = annotation_name_iid(CRITICAL_PATH_ARGUMENTS[i]);
    }
    uint64_t previous = 0;
    for (const CriticalPathPiece& piece : path.pieces) {
      const uint64_t category = piece.kind ? category_iid(*piece.kind) : between_samples_iid();
      const uint64_t name = event_name_iid(piece_name(piece));
      start_packet();
      packet_.add_uint(PACKET_TIMESTAMP, piece.start_ns - previous);
      ProtoBuffer::Nested event = packet_.begin(PACKET_TRACK_EVENT);
      packet_.add_uint(EVENT_TYPE, TYPE_SLICE_BEGIN);
      packet_.add_uint(EVENT_TRACK_UUID, track);
      packet_.add_uint(EVENT_CATEGORY_IIDS, category);
      packet_.add_uint(EVENT_NAME_IID, name);
      const std::array<uint64_t, CRITICAL_PATH_ARGUMENTS.size()> values = {piece.tile, piece.phase,
                                                                           piece.epoch};
      for (size_t i = 0; i < names.size(); ++i) {
        const ProtoBuffer::Nested argument = packet_.begin(EVENT_DEBUG_ANNOTATIONS);
        packet_.add_uint(ANNOTATION_NAME_IID, names[i]);
        packet_.add_uint(ANNOTATION_UINT_VALUE, values[i]);
        packet_.end(argument);
      }
      packet_.end(event);
      flush_packet();

      start_packet();
      packet_.add_uint(PACKET_TIMESTAMP, piece.end_ns - piece.start_ns);
      event = packet_.begin(PACKET_TRACK_EVENT);
      packet_.add_uint(EVENT_TYPE, TYPE_SLICE_END);
      packet_.add_uint(EVENT_TRACK_UUID, track);
      packet_.end(event);
      flush_packet();
      previous = piece.end_ns;
    }
  }

  uint64_t between_samples_iid() {
    if (between_samples_category_ == 0) {
      between_samples_category_ = ++last_category_iid_;
      define(perfetto::INTERNED_EVENT_CATEGORIES, between_samples_category_, BETWEEN_SAMPLES);
    }
    return between_samples_category_;
  }

  void write_tile(size_t tile, uint64_t track) {
    write_clock_snapshot();
    const TileFields fields(track);
    CounterReader counters(origin_);
    uint64_t previous = 0;
    for (size_t sample = 0; sample < source_.sample_count(tile); ++sample) {
      previous = write_sample(tile, sample, fields, counters, previous);
    }
  }

  // Clock 64 restarts at 0 for every tile, so its timestamps, deltas since
  // the previous packet, never go back.
  void write_clock_snapshot() {
    using namespace perfetto;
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
  }

  // What every packet of a tile repeats: the track event's track field, and
  // all of an END packet after its timestamp (the sequence, then the track
  // event: its type and track).
  struct TileFields {
    static constexpr size_t MOST_TRACK = 1 + MAX_VARINT_SIZE;
    static constexpr size_t END_EVENT = 2 + MOST_TRACK;  // type and track
    static constexpr size_t MOST_END_SUFFIX =
        perfetto::SEQUENCE_PREFIX.size() + 2 + END_EVENT;  // the event's key and length
    static_assert(END_EVENT < 0x80, "the END event's length is one byte");

    explicit TileFields(uint64_t track) {
      using namespace perfetto;
      track_bytes[0] = key_byte(EVENT_TRACK_UUID, WIRE_VARINT);
      track_field = std::string_view(
          track_bytes, static_cast<size_t>(put_varint(track_bytes + 1, track) - track_bytes));
      char* at = put_bytes(end_bytes, SEQUENCE_PREFIX);
      *at++ = key_byte(PACKET_TRACK_EVENT, WIRE_LENGTH);
      *at++ = static_cast<char>(2 + track_field.size());
      *at++ = key_byte(EVENT_TYPE, WIRE_VARINT);
      *at++ = static_cast<char>(TYPE_SLICE_END);
      at = put_bytes(at, track_field);
      end_suffix = std::string_view(end_bytes, static_cast<size_t>(at - end_bytes));
    }
    TileFields(const TileFields&) = delete;
    TileFields& operator=(const TileFields&) = delete;

    char track_bytes[MOST_TRACK];
    char end_bytes[MOST_END_SUFFIX];
    std::string_view track_field;
    std::string_view end_suffix;
  };

  // The most bytes of the writer's own arguments: five, each at most
  // put_own_argument's OWN_ARGUMENT bytes.
  static constexpr size_t OWN_ARGUMENT = 5 + MAX_VARINT_SIZE;
  static constexpr size_t MOST_OWN_ARGUMENTS = 5 * OWN_ARGUMENT;

  // One sample's BEGIN and END packets; returns its end time. The packets
  // are built in place in the sink's chunk, or in packet_ when larger than
  // a chunk. Inlined, and the END packet's length written as its one byte:
  // without both the split from write_tile cost 2% to 4% of the writer's
  // time (48 layers, 3 runs of 3 side by side).
  [[gnu::always_inline]] uint64_t write_sample(size_t tile, size_t sample, const TileFields& fields,
                                               CounterReader& counters, uint64_t previous) {
    using namespace perfetto;
    const uint32_t start_cycle = source_.start_cycle(tile, sample);
    const uint32_t end_cycle = source_.end_cycle(tile, sample);
    // check_perfetto_time_range keeps every time within 63 bits.
    const auto start = static_cast<uint64_t>(clock_.nanoseconds(counters.read(start_cycle)));
    const auto end = static_cast<uint64_t>(clock_.nanoseconds(counters.read(end_cycle)));
    const Step step = source_.step(tile, sample);
    const std::string_view code = step_code(step);

    // The writer's own arguments: one-byte name ids, a varint each.
    char arguments[MOST_OWN_ARGUMENTS];
    char* at = arguments;
    size_t next = 0;
    if (options_.step_position) {
      at = put_own_argument(at, next++, step.phase());
      at = put_own_argument(at, next++, step.epoch());
      at = put_own_argument(at, next++, step.local_index());
    }
    if (options_.cycle_counters) {
      at = put_own_argument(at, next++, start_cycle);
      at = put_own_argument(at, next++, end_cycle);
    }
    const std::string_view own(arguments, static_cast<size_t>(at - arguments));

    // The BEGIN packet: timestamp, sequence, track event, interned data.
    const uint64_t start_delta = start - previous;
    const size_t event_size =
        varint_field_size(TYPE_SLICE_BEGIN) + fields.track_field.size() + code.size() + own.size();
    size_t begin_size =
        varint_field_size(start_delta) + SEQUENCE_PREFIX.size() + length_field_size(event_size);
    if (!interned_.empty()) begin_size += length_field_size(interned_.size());
    // The END packet: timestamp, then the tile's suffix.
    const uint64_t duration = end - start;
    const size_t end_size = varint_field_size(duration) + fields.end_suffix.size();

    static_assert(1 + MAX_VARINT_SIZE + TileFields::MOST_END_SUFFIX < 0x80,
                  "the END packet's length is one byte");
    const size_t both = length_field_size(begin_size) + 2 + end_size;
    const bool in_sink = both <= TextSink::CHUNK_SIZE;
    char* out = in_sink ? sink_.claim(both) : packet_.claim(both);
    char* const first = out;
    *out++ = key_byte(TRACE_PACKET, WIRE_LENGTH);
    out = put_varint(out, begin_size);
    *out++ = key_byte(PACKET_TIMESTAMP, WIRE_VARINT);
    out = put_varint(out, start_delta);
    out = put_bytes(out, SEQUENCE_PREFIX);
    *out++ = key_byte(PACKET_TRACK_EVENT, WIRE_LENGTH);
    out = put_varint(out, event_size);
    *out++ = key_byte(EVENT_TYPE, WIRE_VARINT);
    *out++ = static_cast<char>(TYPE_SLICE_BEGIN);
    out = put_bytes(out, fields.track_field);
    out = put_bytes(out, code);
    out = put_bytes(out, own);
    if (!interned_.empty()) {
      *out++ = key_byte(PACKET_INTERNED_DATA, WIRE_LENGTH);
      out = put_varint(out, interned_.size());
      out = put_bytes(out, interned_.view());
      interned_.clear();
    }
    *out++ = key_byte(TRACE_PACKET, WIRE_LENGTH);
    *out++ = static_cast<char>(end_size);
    *out++ = key_byte(PACKET_TIMESTAMP, WIRE_VARINT);
    out = put_varint(out, duration);
    out = put_bytes(out, fields.end_suffix);
    if (in_sink) {
      sink_.commit(out);
    } else {
      sink_.append(std::string_view(first, static_cast<size_t>(out - first)));
    }
    return end;
  }

  // The writer's own argument `reserved_[index]` with an unsigned value;
  // returns the end of what it wrote (at most OWN_ARGUMENT bytes: its key,
  // its length, the name's key and one-byte id, the value's key and varint).
  char* put_own_argument(char* at, size_t index, uint64_t value) const {
    using namespace perfetto;
    static_assert(OWN_ARGUMENT == 5 + MAX_VARINT_SIZE && OWN_ARGUMENT - 2 < 0x80);
    at[0] = key_byte(EVENT_DEBUG_ANNOTATIONS, WIRE_LENGTH);
    at[2] = key_byte(ANNOTATION_NAME_IID, WIRE_VARINT);
    at[3] = static_cast<char>(reserved_iids_[index]);
    at[4] = key_byte(ANNOTATION_UINT_VALUE, WIRE_VARINT);
    char* end = put_varint(at + 5, value);
    at[1] = static_cast<char>(end - at - 2);
    return end;
  }

  // The encoding of the step's description: category, name and metadata
  // arguments, as they appear inside its track event; valid until the next
  // call. Descriptions met lately are kept by hash, each with its step in the
  // profile, where a later step with the same hash is compared in place.
  std::string_view step_code(const Step& step) {
    const kelm_runtime::ProfileStepView& view = step.view();
    const uint64_t hash = description_hash(view);
    RecentDescription& recent = recent_[hash & (RECENT_DESCRIPTIONS - 1)];
    if (recent.uses == 0 || recent.hash != hash || !same_description(view, recent.step)) {
      recent.hash = hash;
      recent.step = view.position();
      recent.uses = 0;
      recent.code.assign(encode(step));
      recent.inline_values = inline_values_;
    }
    // At its second use, a description whose first code wrote values inline
    // is encoded again: those values have now been seen twice and get ids.
    if (recent.uses++ == 1 && recent.inline_values) recent.code.assign(encode(step));
    return recent.code;
  }

  // The step's description, whose encoding depends on nothing else: kind,
  // display name (the kernel, or the operation when the kernel is empty,
  // text id 0) and metadata codes.
  static uint32_t display_id(const kelm_runtime::ProfileStepView& step) {
    return step.kernel_id() != 0 ? step.kernel_id() : step.operation_id();
  }

  bool same_description(const kelm_runtime::ProfileStepView& a, uint64_t b_position) const {
    const kelm_runtime::DeviceProfile& profile = source_.profile();
    const kelm_runtime::ProfileStepView b = kelm_runtime::ProfileStepView::at(&profile, b_position);
    const uint64_t a_begin = a.metadata_begin();
    const uint64_t a_end = a.metadata_end();
    const uint64_t b_begin = b.metadata_begin();
    if (a.kind() != b.kind() || display_id(a) != display_id(b) ||
        a_end - a_begin != b.metadata_end() - b_begin) {
      return false;
    }
    for (uint64_t i = 0; i < a_end - a_begin; ++i) {
      if (!(profile.entry_code(a_begin + i) == profile.entry_code(b_begin + i))) return false;
    }
    return true;
  }

  uint64_t description_hash(const kelm_runtime::ProfileStepView& step) const {
    const kelm_runtime::DeviceProfile& profile = source_.profile();
    uint64_t hash = mix_hash(static_cast<uint64_t>(step.kind()) << 32 | display_id(step), 0);
    const uint64_t end = step.metadata_end();
    for (uint64_t e = step.metadata_begin(); e < end; ++e) {
      const auto [name, value] = profile.entry_code(e);
      hash = mix_hash(hash, uint64_t{name} << 32 | value);
    }
    return hash;
  }

  static uint64_t mix_hash(uint64_t state, uint64_t word) {
    __extension__ using u128 = unsigned __int128;
    const u128 product = u128{state ^ 0x9E3779B97F4A7C15u} * (word ^ 0xC2B2AE3D27D4EB4Fu);
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
  }

  std::string_view encode(const Step& step) {
    using namespace perfetto;
    code_.clear();
    inline_values_ = false;
    code_.add_uint(EVENT_CATEGORY_IIDS, category_iid(step.kind()));
    const bool by_kernel = !step.kernel().empty();
    uint32_t& iid = by_id_[by_kernel ? step.kernel_id() : step.operation_id()].event_name;
    if (iid == 0) {
      iid = static_cast<uint32_t>(event_name_iid(by_kernel ? step.kernel() : step.operation()));
    }
    code_.add_uint(EVENT_NAME_IID, iid);
    if (options_.step_metadata) add_metadata(step);
    return code_.view();
  }

  uint64_t category_iid(kelm_package::ProfileStepKind kind) {
    const size_t slot = std::min<size_t>(static_cast<size_t>(kind), category_iids_.size() - 1);
    if (category_iids_[slot] == 0) {
      category_iids_[slot] = ++last_category_iid_;
      define(perfetto::INTERNED_EVENT_CATEGORIES, category_iids_[slot], category_name(kind));
    }
    return category_iids_[slot];
  }

  uint64_t event_name_iid(std::string_view name) {
    name = valid_utf8(name, scratch_);
    const StringInterner::Id id = event_names_.intern(name);
    if (id.added) define(perfetto::INTERNED_EVENT_NAMES, id.iid, name);
    return id.iid;
  }

  // The id of a value's text from its second use on; 0 at its first use
  // (and always for texts of one or two bytes, as short inline as by id).
  // `value` is valid UTF-8.
  StringInterner::Id value_iid(std::string_view value) {
    if (value.size() <= 2) return {0, false};
    return values_.intern_repeated(value);
  }

  // By the value's state: the state stands for the text, so no table of
  // texts is needed (a text held under two states, a number and an equal
  // text say, gets two value ids, which the format allows).
  StringInterner::Id value_iid(IdState& state, std::string_view value) {
    if (value.size() <= 2) return {0, false};
    if (state.value != 0) return {state.value, false};
    if (!state.value_seen) {
      state.value_seen = true;
      return {0, false};
    }
    state.value = static_cast<uint32_t>(values_.next_id());
    return {state.value, true};
  }

  uint64_t annotation_name_iid(uint32_t name_id) {
    uint32_t& iid = by_id_[name_id].annotation_name;
    if (iid == 0) iid = static_cast<uint32_t>(annotation_name_iid(source_.text(name_id)));
    return iid;
  }

  // The state of a decimal or an address, by its value code (form and
  // number). A dense array per form for numbers below 2^16 was 3% to 4%
  // slower than this map alone (48 layers, 3 runs of 3 side by side): the
  // workload's numbers are few but spread, and the arrays missed the caches.
  IdState& number_state(uint32_t value) { return number_states_[value]; }

  // Appends the metadata argument of a stored value: a text by its text id,
  // a number by its form and payload, a wide value by its position (the
  // profile copies a wide value's entry where it repeats, over epochs; a
  // text stored twice gets two ids). A value already written by id is not
  // read again.
  void put_value_argument(uint64_t name_iid, uint32_t value) {
    using kelm_runtime::ProfileValueForm;
    const uint32_t payload = kelm_runtime::profile_value_payload(value);
    const ProfileValueForm form = kelm_runtime::profile_value_form(value);
    IdState& state = form == ProfileValueForm::Text   ? by_id_[payload]
                     : form == ProfileValueForm::Wide ? wide_states_[payload]
                                                      : number_state(value);
    if (state.by_id) {
      put_id_argument(name_iid, state.value);
      return;
    }
    if (form == ProfileValueForm::Text) {
      const std::string_view valid = valid_text(state, source_.text(payload));
      put_value_text(name_iid, state, valid);
    } else {
      // Digits, "0x" and transfers are ASCII: valid UTF-8.
      const kelm_runtime::ProfileText text = source_.value_text(value);
      put_value_text(name_iid, state, text.view());
    }
  }

  void put_value_text(uint64_t name_iid, IdState& state, std::string_view text) {
    const StringInterner::Id id = value_iid(state, text);
    state.by_id = id.iid != 0 && text.size() > varint_size(id.iid);
    put_string_argument(name_iid, text, id);
  }

  // An argument whose value is written by its interned id.
  void put_id_argument(uint64_t name_iid, uint64_t value_iid) {
    using namespace perfetto;
    const size_t body = 1 + varint_size(name_iid) + 2 + varint_size(value_iid);
    char* out = code_.claim(1 + varint_size(body) + body);
    *out++ = key_byte(EVENT_DEBUG_ANNOTATIONS, WIRE_LENGTH);
    out = put_varint(out, body);
    *out++ = key_byte(ANNOTATION_NAME_IID, WIRE_VARINT);
    out = put_varint(out, name_iid);
    *out++ = static_cast<char>(0x88);
    *out++ = 0x01;
    out = put_varint(out, value_iid);
    code_.commit(out);
  }

  // The text of an id, repaired when it is not valid UTF-8 (checked once).
  std::string_view valid_text(IdState& state, std::string_view text) {
    if (state.utf8 == Utf8::UNKNOWN) {
      state.utf8 = valid_utf8(text, scratch_).data() == text.data() ? Utf8::VALID : Utf8::REPAIRED;
    }
    return state.utf8 == Utf8::VALID ? text : valid_utf8(text, scratch_);
  }

  // Appends one metadata argument to the code: the name by id, the value
  // (valid UTF-8) by id when that is shorter, else inline.
  void put_string_argument(uint64_t name_iid, std::string_view value, StringInterner::Id id) {
    using namespace perfetto;
    static_assert(ANNOTATION_STRING_VALUE_IID << 3 == 0x88);  // key bytes 0x88 0x01
    const bool by_id = id.iid != 0 && value.size() > varint_size(id.iid);
    const size_t value_size =
        by_id ? 2 + varint_size(id.iid) : 1 + varint_size(value.size()) + value.size();
    const size_t body = 1 + varint_size(name_iid) + value_size;
    char* out = code_.claim(1 + varint_size(body) + body);
    *out++ = key_byte(EVENT_DEBUG_ANNOTATIONS, WIRE_LENGTH);
    out = put_varint(out, body);
    *out++ = key_byte(ANNOTATION_NAME_IID, WIRE_VARINT);
    out = put_varint(out, name_iid);
    if (by_id) {
      *out++ = static_cast<char>(0x88);
      *out++ = 0x01;
      out = put_varint(out, id.iid);
      if (id.added) define(INTERNED_ANNOTATION_STRING_VALUES, id.iid, value);
    } else {
      *out++ = key_byte(ANNOTATION_STRING_VALUE, WIRE_LENGTH);
      out = put_varint(out, value.size());
      out = put_bytes(out, value);
      if (id.iid == 0 && value.size() > 2) inline_values_ = true;
    }
    code_.commit(out);
  }

  // Marks `name_iid` as used by the current event; false when it already
  // was, or is one of the writer's own names.
  bool take_name(uint64_t name_iid) {
    if (name_iid >= name_stamps_.size()) name_stamps_.resize(name_iid + 1, 0);
    uint32_t& stamp = name_stamps_[name_iid];
    if (stamp == event_stamp_ || stamp == RESERVED_NAME) return false;
    stamp = event_stamp_;
    return true;
  }

  void add_metadata(const Step& step) {
    // Names are compared by id; the first repeat sends the whole event's
    // metadata down the numbering path, which is rare.
    if (++event_stamp_ == RESERVED_NAME) {
      for (uint32_t& stamp : name_stamps_) {
        if (stamp != RESERVED_NAME) stamp = 0;
      }
      event_stamp_ = 1;
    }
    const size_t start = code_.size();
    bool repeated = false;
    step.for_each_metadata_code([&](uint32_t name_id, uint32_t value) {
      if (repeated) return;
      const uint64_t name_iid = annotation_name_iid(name_id);
      if (!take_name(name_iid)) {
        repeated = true;
        return;
      }
      put_value_argument(name_iid, value);
    });
    if (!repeated) return;

    code_.truncate(start);
    std::vector<std::string> names;
    std::vector<std::string> values;
    step.for_each_metadata([&](std::string_view name, std::string_view value) {
      names.emplace_back(valid_utf8(name, scratch_));
      values.emplace_back(value);
    });
    numbered_names(names, reserved_);
    for (size_t i = 0; i < names.size(); ++i) {
      const uint64_t name_iid = annotation_name_iid(names[i]);
      const std::string_view valid = valid_utf8(values[i], scratch_);
      put_string_argument(name_iid, valid, value_iid(valid));
    }
  }

  const Source& source_;
  const TraceOptions& options_;
  const Clock& clock_;
  uint32_t origin_;
  TextSink& sink_;
  const ReservedNames reserved_;
  absl::InlinedVector<uint64_t, 5> reserved_iids_;

  ProtoBuffer packet_;
  ProtoBuffer interned_;        // entries that the next packet introduces
  ProtoBuffer code_;            // the step description being encoded
  bool inline_values_ = false;  // code_ writes a value inline that may come back
  std::string scratch_;
  std::array<uint64_t, 5> category_iids_{};  // by kind; the last for any other value
  uint64_t last_category_iid_ = 0;
  uint64_t between_samples_category_ = 0;  // the critical path's gaps
  StringInterner event_names_;
  StringInterner annotation_names_;
  StringInterner values_;
  // Per argument name id: the last event (stamp) that used it.
  static constexpr uint32_t RESERVED_NAME = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> name_stamps_;
  uint32_t event_stamp_ = 0;

  std::vector<IdState> by_id_;                            // per text id
  absl::flat_hash_map<uint32_t, IdState> number_states_;  // by value code
  std::vector<IdState> wide_states_;                      // per wide value

  // The step descriptions met last, by hash: each one's code, a profile
  // step that has it, how often it was used and whether its first code
  // wrote values inline (then its second use encodes it again). Most
  // descriptions come back within a few tiles; one that comes back later is
  // encoded again, to the same bytes (its values have ids by then). With a
  // map of every description behind this table, the writer took 52 ms and
  // 508 ms at 12 and 96 layers, against 41 ms and 354 ms without (and
  // without first trying the description of the previous tile's sample at
  // the same position): the map's misses cost more than the 14% more
  // descriptions encoded. With 1024 slots 41 ms and 358 ms, 16384 42 ms and
  // 379 ms, 65536 43 ms and 418 ms (3 repetitions each).
  struct RecentDescription {
    uint64_t hash = 0;
    uint64_t step = 0;
    std::string code;
    uint32_t uses = 0;  // 0: the slot is empty
    bool inline_values = false;
  };
  static constexpr size_t RECENT_DESCRIPTIONS = 4096;
  std::vector<RecentDescription> recent_ = std::vector<RecentDescription>(RECENT_DESCRIPTIONS);
};

template <class Source>
kelm_runtime::Result<void> write_perfetto(const Source& source, std::ostream& out,
                                          const TraceOptions& options) {
  const kelm_runtime::Result<Clock> checked_clock = report_clock(source.clock_hz());
  if (!checked_clock) return std::unexpected(checked_clock.error());
  const Clock& clock = *checked_clock;
  const uint32_t origin = counter_origin(source);
  if (kelm_runtime::Result<void> range = check_perfetto_time_range(source, clock, origin); !range) {
    return range;
  }
  if (options.critical_path != nullptr) {
    // Timestamps are deltas: a piece before the previous one cannot be
    // written.
    uint64_t previous = 0;
    for (const CriticalPathPiece& piece : options.critical_path->pieces) {
      if (piece.start_ns < previous || piece.end_ns < piece.start_ns ||
          piece.end_ns > perfetto::LATEST_NANOSECOND) {
        return kelm_runtime::fail(
            "a critical path in a Perfetto trace needs its pieces in time order within the "
            "trace's nanosecond range");
      }
      previous = piece.end_ns;
    }
  }
  TextSink sink(out);
  PerfettoWriter<Source>(source, options, clock, origin, sink).write();
  return sink.finish();
}

}  // namespace kelm_report::internal
