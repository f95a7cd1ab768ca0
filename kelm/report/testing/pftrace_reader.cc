/*
 * Parses the bytes as a Trace and replays its packets in order through one Reader, which fills a
 * Decoded result. The Reader keeps, for each sequence, its interning indexes and clock state, and
 * for each track, a stack of open slices. Each packet goes through packet_ok, which handles the
 * sequence flags and defaults, then intern, and then dispatches to snapshot, track or event; event
 * calls time to turn the packet's timestamp into BOOTTIME nanoseconds. The first broken rule stops
 * the replay and returns what was decoded so far, with the error set. After the last packet, a
 * track still holding an open slice is an error.
 */
#include "kelm/report/testing/pftrace_reader.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "fmt/format.h"
#include "kelm/report/testing/pftrace_subset.pb.h"

namespace kelm_report::pftrace {
namespace {

// BOOTTIME is the clock every slice time ends up on. Ids from 64 through 127 are sequence-scoped
// clocks, which only a snapshot from their own sequence can define.
constexpr uint32_t BOOTTIME = 6;
constexpr uint32_t FIRST_SEQUENCE_CLOCK = 64;
constexpr uint32_t LAST_SEQUENCE_CLOCK = 127;

// One interning index: what each id means now, and what it ever meant (ids
// may not change their text even across a reset).
struct Index {
  // kind only labels the index in error messages.
  const char* kind;
  std::map<uint64_t, std::string> now;
  // now is emptied whenever the sequence clears its state, while ever is never emptied, so an id
  // given a different text after a reset is still caught.
  std::map<uint64_t, std::string> ever;
};

// What time needs to move a sequence clock's reading onto BOOTTIME: the reading minus at_snapshot,
// plus boottime_at_snapshot.
struct SequenceClock {
  bool incremental = false;
  uint64_t last = 0;         // the clock's latest value
  uint64_t at_snapshot = 0;  // its value at the latest snapshot
  uint64_t boottime_at_snapshot = 0;
};

struct Sequence {
  // Becomes true at the sequence's first clearing packet and stays true. A fresh Sequence starts
  // false, which makes packet_ok reject a first packet that does not clear the state.
  bool cleared = false;
  std::optional<uint32_t> default_clock;
  Index categories{"event category", {}, {}};
  Index names{"event name", {}, {}};
  Index annotation_names{"debug annotation name", {}, {}};
  Index values{"debug annotation string value", {}, {}};
  std::map<uint32_t, SequenceClock> clocks;
};

// One per described track: the stack of BEGINs not yet ended, and the time of the track's latest
// event, used for the ordering check.
struct OpenTrack {
  std::vector<size_t> open;  // indices into the slices, innermost last
  uint64_t last_time = 0;
};

class Reader {
 public:
  Decoded run(std::string_view bytes) {
    Trace trace;
    if (!trace.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return fail("the bytes do not parse as a Trace");
    }
    for (const TracePacket& packet : trace.packet()) {
      // Counted before the packet is checked, so error() can name it as packets - 1.
      ++out_.packets;
      if (!packet_ok(packet)) return std::move(out_);
    }
    // open_ is ordered, so among the tracks still holding open slices, the one with the smallest
    // uuid is reported.
    for (const auto& [uuid, track] : open_) {
      if (!track.open.empty()) {
        return fail(fmt::format("track {} ends with {} open slice(s)", uuid, track.open.size()));
      }
    }
    return std::move(out_);
  }

 private:
  // Moves out_ away, so a Reader yields one result; run only calls this as its return.
  Decoded fail(std::string message) {
    out_.error = std::move(message);
    return std::move(out_);
  }

  // Returns false so callers can write "return error(...)". The index is zero-based: a fault in
  // the third packet reads "packet 2: ...".
  bool error(std::string message) {
    out_.error = fmt::format("packet {}: {}", out_.packets - 1, message);
    return false;
  }

  // Defining an id again with the same text is accepted and counted again; only a different text
  // is an error, checked against ever and not against now.
  bool define(Index& index, uint64_t iid, const std::string& text) {
    if (iid == 0) return error(fmt::format("{} defined with iid 0", index.kind));
    const auto [it, added] = index.ever.emplace(iid, text);
    if (!added && it->second != text) {
      return error(
          fmt::format("{} {} redefined from \"{}\" to \"{}\"", index.kind, iid, it->second, text));
    }
    index.now[iid] = text;
    ++out_.interned_definitions;
    return true;
  }

  // The reference is counted even when it fails. Only now is searched, so an id defined before a
  // reset is unknown after it until it is defined again.
  std::optional<std::string> lookup(const Index& index, uint64_t iid) {
    ++out_.interned_references;
    const auto it = index.now.find(iid);
    if (it == index.now.end()) {
      error(fmt::format("{} {} used before it was defined", index.kind, iid));
      return std::nullopt;
    }
    return it->second;
  }

  bool packet_ok(const TracePacket& packet) {
    // An id of 0 is rejected just like a missing one, so no packet can fall on a sequence 0.
    if (!packet.has_trusted_packet_sequence_id() || packet.trusted_packet_sequence_id() == 0) {
      return error("no trusted_packet_sequence_id");
    }
    Sequence& sequence = sequences_[packet.trusted_packet_sequence_id()];
    const uint32_t flags = packet.sequence_flags();
    // A reset drops the default clock, the sequence clocks and the current interning, but ever
    // stays as it was.
    if (flags & SEQ_INCREMENTAL_STATE_CLEARED) {
      sequence.cleared = true;
      sequence.default_clock.reset();
      sequence.clocks.clear();
      for (Index* index :
           {&sequence.categories, &sequence.names, &sequence.annotation_names, &sequence.values}) {
        index->now.clear();
      }
    } else if (!sequence.cleared) {
      return error("the first packet of its sequence does not clear the incremental state");
    }
    // Once a sequence has defaults, each later packet must either ask for incremental state or
    // clear it.
    if (sequence.default_clock && !(flags & SEQ_NEEDS_INCREMENTAL_STATE) &&
        !(flags & SEQ_INCREMENTAL_STATE_CLEARED)) {
      return error("packet after sequence defaults without SEQ_NEEDS_INCREMENTAL_STATE");
    }
    // The defaults are stored after the check above, so a packet that first sets them is not
    // itself held to that rule.
    if (packet.has_trace_packet_defaults() &&
        packet.trace_packet_defaults().has_timestamp_clock_id()) {
      sequence.default_clock = packet.trace_packet_defaults().timestamp_clock_id();
    }
    // Interned data is defined before the payload is read, so a packet may use ids it defines
    // itself.
    if (packet.has_interned_data() && !intern(sequence, packet.interned_data())) return false;

    switch (packet.data_case()) {
      case TracePacket::kClockSnapshot:
        return snapshot(sequence, packet.clock_snapshot());
      case TracePacket::kTrackDescriptor:
        return track(packet.track_descriptor());
      case TracePacket::kTrackEvent:
        return event(sequence, packet);
      case TracePacket::DATA_NOT_SET:
        return true;
    }
    // Reached for any payload case the switch does not list; such a packet is accepted and
    // ignored.
    return true;
  }

  bool intern(Sequence& sequence, const InternedData& data) {
    for (const EventCategory& entry : data.event_categories()) {
      if (!define(sequence.categories, entry.iid(), entry.name())) return false;
    }
    for (const EventName& entry : data.event_names()) {
      if (!define(sequence.names, entry.iid(), entry.name())) return false;
    }
    for (const DebugAnnotationName& entry : data.debug_annotation_names()) {
      if (!define(sequence.annotation_names, entry.iid(), entry.name())) return false;
    }
    for (const InternedString& entry : data.debug_annotation_string_values()) {
      if (!define(sequence.values, entry.iid(), entry.str())) return false;
    }
    return true;
  }

  bool snapshot(Sequence& sequence, const ClockSnapshot& snapshot) {
    // The first pass rejects units other than nanoseconds and finds BOOTTIME. The second pass then
    // records the sequence clocks, so BOOTTIME may appear anywhere in the list.
    std::optional<uint64_t> boottime;
    for (const ClockSnapshot::Clock& clock : snapshot.clocks()) {
      if (clock.has_unit_multiplier_ns() && clock.unit_multiplier_ns() != 1) {
        return error("clocks in units other than nanoseconds are not read here");
      }
      if (clock.clock_id() == BOOTTIME) boottime = clock.timestamp();
    }
    for (const ClockSnapshot::Clock& clock : snapshot.clocks()) {
      const uint32_t id = clock.clock_id();
      // Global clocks other than BOOTTIME are not recorded, so timestamps on them fail in time().
      if (id < FIRST_SEQUENCE_CLOCK || id > LAST_SEQUENCE_CLOCK) continue;
      if (!boottime) return error(fmt::format("snapshot of clock {} without BOOTTIME", id));
      // A new snapshot replaces the clock's whole state, so incremental counting restarts from the
      // snapshot value.
      sequence.clocks[id] = SequenceClock{.incremental = clock.is_incremental(),
                                          .last = clock.timestamp(),
                                          .at_snapshot = clock.timestamp(),
                                          .boottime_at_snapshot = *boottime};
    }
    return true;
  }

  bool track(const TrackDescriptor& descriptor) {
    // 0 is the value Track uses for "no parent", so it cannot name a track.
    if (descriptor.uuid() == 0) return error("track descriptor with uuid 0");
    if (open_.contains(descriptor.uuid())) {
      return error(fmt::format("track {} described twice", descriptor.uuid()));
    }
    if (descriptor.has_parent_uuid() && !open_.contains(descriptor.parent_uuid())) {
      return error(fmt::format("track {} names parent {} before it is described", descriptor.uuid(),
                               descriptor.parent_uuid()));
    }
    // Creating the empty entry is what marks the track as described, for its children and for its
    // events.
    open_[descriptor.uuid()];
    out_.tracks.push_back(Track{.uuid = descriptor.uuid(),
                                .parent_uuid = descriptor.parent_uuid(),
                                .name = descriptor.name(),
                                .sibling_order_rank = descriptor.sibling_order_rank(),
                                .child_ordering = descriptor.child_ordering()});
    return true;
  }

  std::optional<uint64_t> time(Sequence& sequence, const TracePacket& packet) {
    if (!packet.has_timestamp()) {
      error("track event without a timestamp");
      return std::nullopt;
    }
    // The packet's own clock wins, then the sequence default, then BOOTTIME. A BOOTTIME timestamp
    // is returned as it stands.
    const uint32_t clock = packet.has_timestamp_clock_id()
                               ? packet.timestamp_clock_id()
                               : sequence.default_clock.value_or(BOOTTIME);
    if (clock == BOOTTIME) return packet.timestamp();
    const auto it = sequence.clocks.find(clock);
    if (it == sequence.clocks.end()) {
      error(fmt::format("timestamp on clock {}, which no snapshot of the sequence defines", clock));
      return std::nullopt;
    }
    SequenceClock& state = it->second;
    // An incremental clock adds each reading to the previous value. For example, a snapshot value
    // of 1000 followed by deltas 5 and 7 gives 1005, then 1012.
    const uint64_t value = state.incremental ? state.last + packet.timestamp() : packet.timestamp();
    // An unsigned sum smaller than the value it started from means the addition wrapped.
    if (state.incremental && value < state.last) {
      error("incremental timestamp overflows");
      return std::nullopt;
    }
    state.last = value;
    // Rejects readings whose BOOTTIME would be negative. For example, with at_snapshot 1000 and
    // boottime_at_snapshot 500, a reading of 400 would land at −100.
    if (value < state.at_snapshot && state.at_snapshot - value > state.boottime_at_snapshot) {
      error("timestamp falls before BOOTTIME 0");
      return std::nullopt;
    }
    // For example, a snapshot with the clock at 1000 and BOOTTIME at 5000 puts a reading of 1012
    // at 5012.
    return state.boottime_at_snapshot + value - state.at_snapshot;
  }

  bool event(Sequence& sequence, const TracePacket& packet) {
    const TrackEvent& event = packet.track_event();
    const std::optional<uint64_t> at = time(sequence, packet);
    if (!at) return false;
    // The timestamp is resolved before the track is looked up, so a clock error is reported even
    // for an event on an undescribed track.
    const auto track = open_.find(event.track_uuid());
    if (track == open_.end()) {
      return error(fmt::format("event on track {}, which is not described", event.track_uuid()));
    }
    OpenTrack& open = track->second;
    // Events on a track may share a time but never go back; the check spans both BEGINs and ENDs.
    if (*at < open.last_time) {
      return error(fmt::format("event at {} ns on track {} after one at {} ns", *at,
                               event.track_uuid(), open.last_time));
    }
    open.last_time = *at;

    if (event.type() == TrackEvent::TYPE_SLICE_END) {
      if (open.open.empty())
        return error(fmt::format("END on track {} closes no slice", track->first));
      // An END closes the innermost open slice, which is the last index on the stack.
      out_.slices[open.open.back()].end_ns = *at;
      open.open.pop_back();
      return true;
    }
    if (event.type() != TrackEvent::TYPE_SLICE_BEGIN) {
      return error(fmt::format("unexpected event type {}", static_cast<int>(event.type())));
    }
    Slice slice;
    slice.track_uuid = event.track_uuid();
    slice.start_ns = *at;
    // end_ns stays equal to start_ns until a matching END sets it.
    slice.end_ns = *at;
    // An interned name takes precedence over an inline one.
    if (event.has_name_iid()) {
      std::optional<std::string> name = lookup(sequence.names, event.name_iid());
      if (!name) return false;
      slice.name = std::move(*name);
    } else {
      slice.name = event.name();
    }
    // Interned categories are added first, then inline ones, and Slice keeps that order.
    for (uint64_t iid : event.category_iids()) {
      std::optional<std::string> category = lookup(sequence.categories, iid);
      if (!category) return false;
      slice.categories.push_back(std::move(*category));
    }
    for (const std::string& category : event.categories()) slice.categories.push_back(category);
    for (const DebugAnnotation& annotation : event.debug_annotations()) {
      Argument argument;
      if (annotation.has_name_iid()) {
        std::optional<std::string> name = lookup(sequence.annotation_names, annotation.name_iid());
        if (!name) return false;
        argument.name = std::move(*name);
      } else {
        argument.name = annotation.name();
      }
      // Only unsigned and string values, inline or interned, are accepted; any other kind is an
      // error.
      switch (annotation.value_case()) {
        case DebugAnnotation::kUintValue:
          argument.value = annotation.uint_value();
          break;
        case DebugAnnotation::kStringValue:
          argument.value = annotation.string_value();
          break;
        case DebugAnnotation::kStringValueIid: {
          std::optional<std::string> value = lookup(sequence.values, annotation.string_value_iid());
          if (!value) return false;
          argument.value = std::move(*value);
          break;
        }
        default:
          return error(fmt::format("argument \"{}\" has a value kind this reader does not expect",
                                   argument.name));
      }
      slice.arguments.push_back(std::move(argument));
    }
    // The slice's index is taken before the push, so it is the new slice's position in
    // out_.slices.
    open.open.push_back(out_.slices.size());
    out_.slices.push_back(std::move(slice));
    return true;
  }

  Decoded out_;
  // Keyed by trusted_packet_sequence_id; an entry is created the first time a sequence is seen.
  std::map<uint32_t, Sequence> sequences_;
  // Keyed by track uuid; holds every described track, with or without open slices.
  std::map<uint64_t, OpenTrack> open_;
};

}  // namespace

// A new Reader for each call, because run moves its result out.
Decoded read(std::string_view bytes) { return Reader().run(bytes); }

}  // namespace kelm_report::pftrace
