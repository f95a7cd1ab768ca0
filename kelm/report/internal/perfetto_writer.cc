#include "kelm/report/internal/perfetto_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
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
#include "kelm/report/internal/string_interner.h"
#include "kelm/report/internal/trace_arguments.h"
#include "kelm/report/run_summary.h"
#include "kelm/runtime/profiling/device_profile.h"

// Texts are looked up by the profile's text ids, so each is read and checked
// only when the writer first needs it; numbers by their value code (form and
// number); wide values by their position in the profile. No text is hashed.
// A step description (kind, display name, metadata) is encoded once and
// copied for the later samples that repeat it soon after: descriptions are
// found by a hash of their ids in the profile and compared there in place.

namespace kelm_report::internal {

using Step = CompactProfileSource::Step;

namespace {

class Encoder {
 public:
  Encoder(const CompactProfileSource& source, const TraceOptions& options, const Clock& clock,
          uint32_t origin, TextSink& sink);

  void write();

 private:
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

  // The writer's own arguments of one sample, by their index in reserved_.
  struct OwnArguments {
    std::array<uint64_t, 5> values;
    size_t count = 0;
  };

  template <typename Body>
  void emit(const Body& packet);
  template <typename Fields>
  void add_interned(Fields& packet);
  template <typename Field>
  void define(Field field, uint64_t iid, std::string_view text);
  uint64_t annotation_name_iid(std::string_view name);

  void write_sequence_start();
  std::vector<uint32_t> write_tracks();
  void write_track(uint64_t rank, std::string_view name);
  void write_critical_path(const CriticalPath& path, uint64_t track);
  uint64_t between_samples_iid();
  void write_tile(size_t tile, uint64_t track);
  void write_clock_snapshot();
  uint64_t write_sample(size_t tile, size_t sample, CounterReader& counters, uint64_t previous);
  OwnArguments own_arguments(const Step& step, uint32_t start_cycle, uint32_t end_cycle) const;

  std::string_view step_code(const Step& step);
  bool same_description(const kelm_runtime::ProfileStepView& a, uint64_t b_position) const;
  uint64_t description_hash(const kelm_runtime::ProfileStepView& step) const;
  struct RecentDescription;
  void encode(const Step& step, RecentDescription& recent);
  void encode(const Step& step);
  uint64_t category_iid(kelm_package::ProfileStepKind kind);
  uint64_t event_name_iid(std::string_view name);
  StringInterner::Id value_iid(std::string_view value);
  StringInterner::Id value_iid(IdState& state, std::string_view value);
  uint64_t annotation_name_iid(uint32_t name_id);
  void put_value_argument(uint64_t name_iid, uint32_t value);
  void put_value_text(uint64_t name_iid, IdState& state, std::string_view text);
  void put_id_argument(uint64_t name_iid, uint64_t value_iid);
  std::string_view valid_text(IdState& state, std::string_view text);
  void put_string_argument(uint64_t name_iid, std::string_view value, StringInterner::Id id);
  bool take_name(uint64_t name_iid);
  void add_metadata(const Step& step);
  void add_numbered_metadata(const Step& step);

  const CompactProfileSource& source_;
  const TraceOptions& options_;
  const Clock& clock_;
  uint32_t origin_;
  TextSink& sink_;
  const ReservedNames reserved_;
  absl::InlinedVector<uint64_t, 5> reserved_iids_;

  ProtoBuffer large_;           // a packet larger than the sink's chunk
  ProtoBuffer interned_;        // entries that the next packet introduces
  ProtoBuffer code_;            // the step description being encoded
  ProtoBuffer track_field_;     // the current tile's track, as a track event's field
  ProtoBuffer end_tail_;        // its END packets after their timestamp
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
  // 379 ms, 65536 43 ms and 418 ms (3 repetitions each). A report of fewer
  // samples gets as many slots as it has samples (rounded up to a power of
  // two), so a small report does not pay for clearing the whole table.
  struct RecentDescription {
    uint64_t hash = 0;
    uint64_t step = 0;
    ProtoBuffer code;
    uint32_t uses = 0;  // 0: the slot is empty
    bool inline_values = false;
  };
  static constexpr size_t RECENT_DESCRIPTIONS = 4096;
  std::vector<RecentDescription> recent_;
};

size_t total_samples(const CompactProfileSource& source) {
  size_t samples = 0;
  for (size_t tile = 0; tile < source.tile_count(); ++tile) samples += source.sample_count(tile);
  return samples;
}

Encoder::Encoder(const CompactProfileSource& source, const TraceOptions& options,
                 const Clock& clock, uint32_t origin, TextSink& sink)
    : source_(source),
      options_(options),
      clock_(clock),
      origin_(origin),
      sink_(sink),
      reserved_(reserved_names(options)),
      by_id_(source.text_count()),
      wide_states_(static_cast<size_t>(source.wide_value_count())),
      recent_(std::min(RECENT_DESCRIPTIONS,
                       std::bit_ceil(std::max<size_t>(total_samples(source), 1)))) {}

void Encoder::write() {
  write_sequence_start();
  const std::vector<uint32_t> tracks = write_tracks();
  for (size_t tile = 0; tile < source_.tile_count(); ++tile) {
    if (source_.sample_count(tile) == 0) continue;
    const auto rank = std::lower_bound(tracks.begin(), tracks.end(), source_.physical_tile(tile)) -
                      tracks.begin();
    write_tile(tile, perfetto::FIRST_TILE_TRACK_UUID + static_cast<uint64_t>(rank));
  }
  if (options_.critical_path != nullptr) {
    write_critical_path(*options_.critical_path, perfetto::FIRST_TILE_TRACK_UUID + tracks.size());
  }
}

// Hands the packets that `body` describes (`Trace.packet` fields) to the
// sink, built in place in its chunk, or in large_ when larger than a chunk.
template <typename Body>
void Encoder::emit(const Body& body) {
  const size_t size = message_size(body);
  if (size <= TextSink::CHUNK_SIZE) [[likely]] {
    sink_.commit(write_message(sink_.claim(size), body));
    return;
  }
  large_.clear();
  large_.add_fields(body);
  sink_.append(large_.view());
}

// The interned entries that the packet introduces, if any.
template <typename Fields>
void Encoder::add_interned(Fields& packet) {
  if (interned_.empty()) return;
  packet.add(perfetto::PACKET_INTERNED_DATA,
             [&](auto& data) { data.add_encoded(interned_.view()); });
}

template <typename Field>
void Encoder::define(Field field, uint64_t iid, std::string_view text) {
  interned_.add_message(field, [&](auto& entry) {
    entry.add(perfetto::INTERNED_IID, iid);
    entry.add(perfetto::INTERNED_TEXT, text);
  });
}

uint64_t Encoder::annotation_name_iid(std::string_view name) {
  name = valid_utf8(name, scratch_);
  const StringInterner::Id id = annotation_names_.intern(name);
  if (id.added) define(perfetto::INTERNED_ANNOTATION_NAMES, id.iid, name);
  return id.iid;
}

void Encoder::write_sequence_start() {
  using namespace perfetto;
  // The writer's own argument names come first: their ids are then small,
  // and a metadata name is compared with them by id.
  for (std::string_view name : reserved_) {
    reserved_iids_.push_back(annotation_name_iid(name));
    name_stamps_.resize(reserved_iids_.back() + 1, 0);
    name_stamps_[reserved_iids_.back()] = RESERVED_NAME;
  }
  emit([&](auto& trace) {
    trace.add(TRACE_PACKET, [&](auto& packet) {
      packet.add(PACKET_SEQUENCE_ID, SEQUENCE_ID);
      packet.add(PACKET_SEQUENCE_FLAGS, SEQ_INCREMENTAL_STATE_CLEARED);
      packet.add(PACKET_FIRST_ON_SEQUENCE, 1);
      packet.add(PACKET_DEFAULTS, [](auto& defaults) {
        defaults.add(DEFAULTS_TIMESTAMP_CLOCK_ID, INCREMENTAL_CLOCK);
      });
      add_interned(packet);
    });
  });
  interned_.clear();
}

// The device track and one track per distinct physical tile, in physical
// order; returns those tiles.
std::vector<uint32_t> Encoder::write_tracks() {
  using namespace perfetto;
  const std::string_view process = valid_utf8(options_.process_name, scratch_);
  emit([&](auto& trace) {
    trace.add(TRACE_PACKET, [&](auto& packet) {
      sequence_fields(packet);
      packet.add(PACKET_TRACK_DESCRIPTOR, [&](auto& track) {
        track.add(TRACK_UUID, DEVICE_TRACK_UUID);
        track.add(TRACK_NAME, process);
        track.add(TRACK_CHILD_ORDERING, CHILD_ORDERING_EXPLICIT);
      });
    });
  });
  const std::vector<uint32_t> tracks = physical_tiles_in_order(source_);
  for (size_t rank = 0; rank < tracks.size(); ++rank) {
    write_track(rank, fmt::format("tile {}", tracks[rank]));
  }
  if (options_.critical_path != nullptr) write_track(tracks.size(), CRITICAL_PATH_TRACK);
  return tracks;
}

// A child track of the device's: a tile's, or the critical path's after
// the tiles'.
void Encoder::write_track(uint64_t rank, std::string_view name) {
  using namespace perfetto;
  emit([&](auto& trace) {
    trace.add(TRACE_PACKET, [&](auto& packet) {
      sequence_fields(packet);
      packet.add(PACKET_TRACK_DESCRIPTOR, [&](auto& track) {
        track.add(TRACK_UUID, FIRST_TILE_TRACK_UUID + rank);
        track.add(TRACK_PARENT_UUID, DEVICE_TRACK_UUID);
        track.add(TRACK_NAME, name);
        // Ranks are positions (at most the number of tiles), so they fit
        // the field's 32 signed bits.
        track.add(TRACK_SIBLING_ORDER_RANK, static_cast<int32_t>(rank));
      });
    });
  });
}

// The critical path (critical_path_track.h): one BEGIN and one END packet
// per piece, timed like a tile's samples: from a clock snapshot at 0, each
// timestamp the time since the previous packet. write_perfetto checked that
// the pieces are in time order.
void Encoder::write_critical_path(const CriticalPath& path, uint64_t track) {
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
    const std::array<uint64_t, CRITICAL_PATH_ARGUMENTS.size()> values = {piece.tile, piece.phase,
                                                                         piece.epoch};
    emit([&](auto& trace) {
      trace.add(TRACE_PACKET, [&](auto& packet) {
        sequence_fields(packet);
        packet.add(PACKET_TIMESTAMP, piece.start_ns - previous);
        packet.add(PACKET_TRACK_EVENT, [&](auto& event) {
          event.add(EVENT_TYPE, TYPE_SLICE_BEGIN);
          event.add(EVENT_TRACK_UUID, track);
          event.add(EVENT_CATEGORY_IIDS, category);
          event.add(EVENT_NAME_IID, name);
          for (size_t i = 0; i < names.size(); ++i) {
            event.add(EVENT_DEBUG_ANNOTATIONS, [&](auto& argument) {
              argument.add(ANNOTATION_NAME_IID, names[i]);
              argument.add(ANNOTATION_UINT_VALUE, values[i]);
            });
          }
        });
        add_interned(packet);
      });
      trace.add(TRACE_PACKET, [&](auto& packet) {
        sequence_fields(packet);
        packet.add(PACKET_TIMESTAMP, piece.end_ns - piece.start_ns);
        packet.add(PACKET_TRACK_EVENT, [&](auto& event) {
          event.add(EVENT_TYPE, TYPE_SLICE_END);
          event.add(EVENT_TRACK_UUID, track);
        });
      });
    });
    interned_.clear();
    previous = piece.end_ns;
  }
}

uint64_t Encoder::between_samples_iid() {
  if (between_samples_category_ == 0) {
    between_samples_category_ = ++last_category_iid_;
    define(perfetto::INTERNED_EVENT_CATEGORIES, between_samples_category_, BETWEEN_SAMPLES);
  }
  return between_samples_category_;
}

// What every packet of a tile repeats is encoded once per tile: the track
// event's track field, and all of an END packet after its timestamp.
void Encoder::write_tile(size_t tile, uint64_t track) {
  using namespace perfetto;
  write_clock_snapshot();
  track_field_.clear();
  track_field_.add_fields([&](auto& event) { event.add(EVENT_TRACK_UUID, track); });
  end_tail_.clear();
  end_tail_.add_fields([&](auto& packet) {
    sequence_fields(packet);
    packet.add(PACKET_TRACK_EVENT, [&](auto& event) {
      event.add(EVENT_TYPE, TYPE_SLICE_END);
      event.add_encoded(track_field_.view());
    });
  });
  CounterReader counters(origin_);
  uint64_t previous = 0;
  for (size_t sample = 0; sample < source_.sample_count(tile); ++sample) {
    previous = write_sample(tile, sample, counters, previous);
  }
}

// Clock 64 restarts at 0 for every tile, so its timestamps, deltas since
// the previous packet, never go back.
void Encoder::write_clock_snapshot() {
  using namespace perfetto;
  emit([&](auto& trace) {
    trace.add(TRACE_PACKET, [&](auto& packet) {
      sequence_fields(packet);
      packet.add(PACKET_CLOCK_SNAPSHOT, [&](auto& snapshot) {
        snapshot.add(SNAPSHOT_CLOCKS, [&](auto& clock) {
          clock.add(CLOCK_ID, INCREMENTAL_CLOCK);
          clock.add(CLOCK_TIMESTAMP, 0);
          clock.add(CLOCK_IS_INCREMENTAL, 1);
        });
        snapshot.add(SNAPSHOT_CLOCKS, [&](auto& clock) {
          clock.add(CLOCK_ID, BOOTTIME_CLOCK);
          clock.add(CLOCK_TIMESTAMP, 0);
        });
      });
    });
  });
}

Encoder::OwnArguments Encoder::own_arguments(const Step& step, uint32_t start_cycle,
                                             uint32_t end_cycle) const {
  OwnArguments own{};
  if (options_.step_position) {
    own.values[own.count++] = step.phase();
    own.values[own.count++] = step.epoch();
    own.values[own.count++] = step.local_index();
  }
  if (options_.cycle_counters) {
    own.values[own.count++] = start_cycle;
    own.values[own.count++] = end_cycle;
  }
  return own;
}

// One sample's BEGIN and END packets; returns its end time. Inlined: the
// split from write_tile cost 2% to 4% of the writer's time otherwise (48
// layers, 3 runs of 3 side by side).
[[gnu::always_inline]] inline uint64_t Encoder::write_sample(size_t tile, size_t sample,
                                                             CounterReader& counters,
                                                             uint64_t previous) {
  using namespace perfetto;
  const uint32_t start_cycle = source_.start_cycle(tile, sample);
  const uint32_t end_cycle = source_.end_cycle(tile, sample);
  // check_perfetto_time_range keeps every time within 63 bits.
  const auto start = static_cast<uint64_t>(clock_.nanoseconds(counters.read(start_cycle)));
  const auto end = static_cast<uint64_t>(clock_.nanoseconds(counters.read(end_cycle)));
  const Step step = source_.step(tile, sample);
  const std::string_view code = step_code(step);
  const OwnArguments own = own_arguments(step, start_cycle, end_cycle);
  const uint64_t* const own_iids = reserved_iids_.data();

  const auto begin_event = [&](auto& event) {
    event.add(EVENT_TYPE, TYPE_SLICE_BEGIN);
    event.add_encoded(track_field_.view());
    event.add_encoded(code);
    for (size_t i = 0; i < own.count; ++i) {
      event.add(EVENT_DEBUG_ANNOTATIONS, [&](auto& argument) {
        argument.add(ANNOTATION_NAME_IID, own_iids[i]);
        argument.add(ANNOTATION_UINT_VALUE, own.values[i]);
      });
    }
  };
  const Sized event(begin_event);
  const Sized begin_packet([&](auto& packet) {
    packet.add(PACKET_TIMESTAMP, start - previous);
    sequence_fields(packet);
    packet.add(PACKET_TRACK_EVENT, event);
    add_interned(packet);
  });
  const Sized end_packet([&](auto& packet) {
    packet.add(PACKET_TIMESTAMP, end - start);
    packet.add_encoded(end_tail_.view());
  });
  emit([&](auto& trace) {
    trace.add(TRACE_PACKET, begin_packet);
    trace.add(TRACE_PACKET, end_packet);
  });
  interned_.clear();
  return end;
}

// The encoding of the step's description: category, name and metadata
// arguments, as they appear inside its track event; valid until the next
// call. Descriptions met lately are kept by hash, each with its step in the
// profile, where a later step with the same hash is compared in place.
std::string_view Encoder::step_code(const Step& step) {
  const kelm_runtime::ProfileStepView& view = step.view();
  const uint64_t hash = description_hash(view);
  RecentDescription& recent = recent_[hash & (recent_.size() - 1)];
  if (recent.uses == 0 || recent.hash != hash || !same_description(view, recent.step)) {
    recent.hash = hash;
    recent.step = view.position();
    recent.uses = 0;
    encode(step, recent);
  }
  // At its second use, a description whose first code wrote values inline
  // is encoded again: those values have now been seen twice and get ids.
  if (recent.uses++ == 1 && recent.inline_values) encode(step, recent);
  return recent.code.view();
}

// Encodes the step's description into code_, which then trades buffers
// with the slot: the code is never copied.
void Encoder::encode(const Step& step, RecentDescription& recent) {
  encode(step);
  code_.swap(recent.code);
  recent.inline_values = inline_values_;
}

// The step's description, whose encoding depends on nothing else: kind,
// display name (the kernel, or the operation when the kernel is empty,
// text id 0) and metadata codes.
uint32_t display_id(const kelm_runtime::ProfileStepView& step) {
  return step.kernel_id() != 0 ? step.kernel_id() : step.operation_id();
}

uint64_t mix_hash(uint64_t state, uint64_t word) {
  __extension__ using u128 = unsigned __int128;
  const u128 product = u128{state ^ 0x9E3779B97F4A7C15u} * (word ^ 0xC2B2AE3D27D4EB4Fu);
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

bool Encoder::same_description(const kelm_runtime::ProfileStepView& a, uint64_t b_position) const {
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

uint64_t Encoder::description_hash(const kelm_runtime::ProfileStepView& step) const {
  const kelm_runtime::DeviceProfile& profile = source_.profile();
  uint64_t hash = mix_hash(static_cast<uint64_t>(step.kind()) << 32 | display_id(step), 0);
  const uint64_t end = step.metadata_end();
  for (uint64_t e = step.metadata_begin(); e < end; ++e) {
    const auto [name, value] = profile.entry_code(e);
    hash = mix_hash(hash, uint64_t{name} << 32 | value);
  }
  return hash;
}

void Encoder::encode(const Step& step) {
  using namespace perfetto;
  code_.clear();
  inline_values_ = false;
  const uint64_t category = category_iid(step.kind());
  const bool by_kernel = !step.kernel().empty();
  uint32_t& iid = by_id_[by_kernel ? step.kernel_id() : step.operation_id()].event_name;
  if (iid == 0) {
    iid = static_cast<uint32_t>(event_name_iid(by_kernel ? step.kernel() : step.operation()));
  }
  code_.add_fields([&](auto& event) {
    event.add(EVENT_CATEGORY_IIDS, category);
    event.add(EVENT_NAME_IID, iid);
  });
  if (options_.step_metadata) add_metadata(step);
}

uint64_t Encoder::category_iid(kelm_package::ProfileStepKind kind) {
  const size_t slot = std::min<size_t>(static_cast<size_t>(kind), category_iids_.size() - 1);
  if (category_iids_[slot] == 0) {
    category_iids_[slot] = ++last_category_iid_;
    define(perfetto::INTERNED_EVENT_CATEGORIES, category_iids_[slot], category_name(kind));
  }
  return category_iids_[slot];
}

uint64_t Encoder::event_name_iid(std::string_view name) {
  name = valid_utf8(name, scratch_);
  const StringInterner::Id id = event_names_.intern(name);
  if (id.added) define(perfetto::INTERNED_EVENT_NAMES, id.iid, name);
  return id.iid;
}

// The id of a value's text from its second use on; 0 at its first use
// (and always for texts of one or two bytes, as short inline as by id).
// `value` is valid UTF-8.
StringInterner::Id Encoder::value_iid(std::string_view value) {
  if (value.size() <= 2) return {0, false};
  return values_.intern_repeated(value);
}

// By the value's state: the state stands for the text, so no table of
// texts is needed (a text held under two states, a number and an equal
// text say, gets two value ids, which the format allows).
StringInterner::Id Encoder::value_iid(IdState& state, std::string_view value) {
  if (value.size() <= 2) return {0, false};
  if (state.value != 0) return {state.value, false};
  if (!state.value_seen) {
    state.value_seen = true;
    return {0, false};
  }
  state.value = static_cast<uint32_t>(values_.next_id());
  return {state.value, true};
}

uint64_t Encoder::annotation_name_iid(uint32_t name_id) {
  uint32_t& iid = by_id_[name_id].annotation_name;
  if (iid == 0) iid = static_cast<uint32_t>(annotation_name_iid(source_.text(name_id)));
  return iid;
}

// Appends the metadata argument of a stored value: a text by its text id,
// a number by its form and payload, a wide value by its position (the
// profile copies a wide value's entry where it repeats, over epochs; a
// text stored twice gets two ids). A value already written by id is not
// read again. The state of a decimal or an address is found by its value
// code (form and number): a dense array per form for numbers below 2^16
// was 3% to 4% slower than the map alone (48 layers, 3 runs of 3 side by
// side): the workload's numbers are few but spread, and the arrays missed
// the caches.
void Encoder::put_value_argument(uint64_t name_iid, uint32_t value) {
  using kelm_runtime::ProfileValueForm;
  const uint32_t payload = kelm_runtime::profile_value_payload(value);
  const ProfileValueForm form = kelm_runtime::profile_value_form(value);
  IdState& state = form == ProfileValueForm::Text   ? by_id_[payload]
                   : form == ProfileValueForm::Wide ? wide_states_[payload]
                                                    : number_states_[value];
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

void Encoder::put_value_text(uint64_t name_iid, IdState& state, std::string_view text) {
  const StringInterner::Id id = value_iid(state, text);
  state.by_id = id.iid != 0 && text.size() > varint_size(id.iid);
  put_string_argument(name_iid, text, id);
}

// An argument whose value is written by its interned id.
void Encoder::put_id_argument(uint64_t name_iid, uint64_t value_iid) {
  using namespace perfetto;
  code_.add_message(EVENT_DEBUG_ANNOTATIONS, [&](auto& argument) {
    argument.add(ANNOTATION_NAME_IID, name_iid);
    argument.add(ANNOTATION_STRING_VALUE_IID, value_iid);
  });
}

// The text of an id, repaired when it is not valid UTF-8 (checked once).
std::string_view Encoder::valid_text(IdState& state, std::string_view text) {
  if (state.utf8 == Utf8::UNKNOWN) {
    state.utf8 = valid_utf8(text, scratch_).data() == text.data() ? Utf8::VALID : Utf8::REPAIRED;
  }
  return state.utf8 == Utf8::VALID ? text : valid_utf8(text, scratch_);
}

// Appends one metadata argument to the code: the name by id, the value
// (valid UTF-8) by id when that is shorter, else inline.
void Encoder::put_string_argument(uint64_t name_iid, std::string_view value,
                                  StringInterner::Id id) {
  using namespace perfetto;
  if (id.iid != 0 && value.size() > varint_size(id.iid)) {
    put_id_argument(name_iid, id.iid);
    if (id.added) define(INTERNED_ANNOTATION_STRING_VALUES, id.iid, value);
    return;
  }
  code_.add_message(EVENT_DEBUG_ANNOTATIONS, [&](auto& argument) {
    argument.add(ANNOTATION_NAME_IID, name_iid);
    argument.add(ANNOTATION_STRING_VALUE, value);
  });
  if (id.iid == 0 && value.size() > 2) inline_values_ = true;
}

// Marks `name_iid` as used by the current event; false when it already
// was, or is one of the writer's own names.
bool Encoder::take_name(uint64_t name_iid) {
  if (name_iid >= name_stamps_.size()) name_stamps_.resize(name_iid + 1, 0);
  uint32_t& stamp = name_stamps_[name_iid];
  if (stamp == event_stamp_ || stamp == RESERVED_NAME) return false;
  stamp = event_stamp_;
  return true;
}

void Encoder::add_metadata(const Step& step) {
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
  add_numbered_metadata(step);
}

// The metadata of a step whose names repeat, or take one of the writer's
// own names: numbered apart, each value interned by its text.
void Encoder::add_numbered_metadata(const Step& step) {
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

}  // namespace

// The writer's state, kept out of its header.
struct PerfettoWriter::State {
  State(const CompactProfileSource& source, const TraceOptions& options, const Clock& clock,
        uint32_t origin, TextSink& sink)
      : encoder(source, options, clock, origin, sink) {}
  Encoder encoder;
};

PerfettoWriter::PerfettoWriter(const CompactProfileSource& source, const TraceOptions& options,
                               const Clock& clock, uint32_t origin, TextSink& sink)
    : state_(std::make_unique<State>(source, options, clock, origin, sink)) {}

PerfettoWriter::~PerfettoWriter() = default;

void PerfettoWriter::write() { state_->encoder.write(); }

// Each counter read advances less than 2^32 cycles, so a tile of n samples
// ends before 2n * 2^32 cycles; only when that bound is too late are the
// counters read.
kelm_runtime::Result<void> check_perfetto_time_range(const CompactProfileSource& source,
                                                     const Clock& clock, uint32_t origin) {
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

kelm_runtime::Result<void> write_perfetto(const CompactProfileSource& source, std::ostream& out,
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
  PerfettoWriter(source, options, clock, origin, sink).write();
  return sink.finish();
}

}  // namespace kelm_report::internal
