/*
 * Builds one kelm_package::ProfileStep per call, along with the name/value annotations that travel
 * with steps. Each annotation wraps its value in a typed form (address, shape or decimal) and lets
 * internal::append_text write the text. Each step builder passes an internal builder to build_one,
 * which gives it a RecordSink over a local vector and returns the record it wrote. The builders
 * that take a schedule make a ProfileScheduleIndex that covers only the tile in question, or no
 * tile for an idle step, and the index lives only for that call.
 */
#include "kelm/runtime/profiling/profile_step.h"

#include <utility>
#include <vector>

#include "kelm/runtime/profiling/internal/profile_builders.h"
#include "kelm/runtime/profiling/internal/profile_schedule_index.h"
#include "kelm/runtime/profiling/internal/profile_text.h"
#include "kelm/runtime/profiling/internal/record_sink.h"

namespace kelm_runtime {
namespace {

using kelm_compiler::Schedule;
using kelm_package::ProfileMetadata;
using kelm_package::ProfileStep;

// Every builder here is the shared one of the schedule index, writing one
// record; a single step needs the index of its one tile only.
template <typename Build>
ProfileStep build_one(Build build) {
  std::vector<ProfileStep> steps;
  internal::RecordSink sink(steps);
  build(sink);
  // The builder must write at least one record, because back() on an empty vector is undefined;
  // the record is moved out rather than copied.
  return std::move(steps.back());
}

template <typename Value>
ProfileMetadata metadata_of(std::string_view name, const Value& value) {
  // The value starts empty and append_text fills it in place, in the text form chosen by the type
  // of `value`.
  ProfileMetadata entry{std::string(name), {}};
  internal::append_text(entry.value, value);
  return entry;
}

}  // namespace

ProfileMetadata profile_metadata(std::string_view name, std::string_view value) {
  return metadata_of(name, value);
}

ProfileMetadata profile_metadata(std::string_view name, TileAddress address) {
  // Wrapping the address as internal::Address makes the text hexadecimal with "0x" rather than a
  // plain decimal number.
  return metadata_of(name, internal::Address{address.value});
}

ProfileMetadata profile_metadata(std::string_view name, std::span<const uint64_t> shape) {
  // ShapeValue joins the sizes with "x", so {64, 64, 64} becomes "64x64x64" and an empty shape
  // gives empty text.
  return metadata_of(name, internal::ShapeValue{shape});
}

ProfileMetadata profile_metadata(std::string_view name, kelm_compiler::TensorId id) {
  // Only the identifier's index is written, in decimal; the OpId overload below does the same.
  return metadata_of(name, internal::Decimal{id.index});
}

ProfileMetadata profile_metadata(std::string_view name, kelm_compiler::OpId id) {
  return metadata_of(name, internal::Decimal{id.index});
}

ProfileStep compute_profile_step(uint64_t local_index,
                                 const kelm_compiler::LoweredComputeCommand& command) {
  return build_one([&](internal::RecordSink& sink) {
    internal::build_compute_step(sink, local_index, command);
  });
}

ProfileStep phase_compute_profile_step(const Schedule& schedule, uint16_t tile,
                                       uint64_t local_index, uint64_t phase) {
  const uint16_t tiles[] = {tile};
  // With a one-element tile list the index has a single slot, so it takes its one-tile paths and
  // never builds tables for other tiles.
  internal::ProfileScheduleIndex index(schedule, tiles);
  return build_one([&](internal::RecordSink& sink) {
    index.phase_compute_step(sink, tile, local_index, phase);
  });
}

ProfileStep idle_compute_profile_step(const Schedule& schedule, uint64_t local_index,
                                      kelm_compiler::OpId op, uint64_t phase) {
  // An empty tile list gives an index with no slots; the idle step is not described for any
  // particular tile.
  internal::ProfileScheduleIndex index(schedule, {});
  return build_one(
      [&](internal::RecordSink& sink) { index.idle_step(sink, local_index, op, phase); });
}

ProfileStep exchange_profile_step(const Schedule& schedule, uint16_t tile, uint64_t local_index,
                                  uint64_t phase, uint64_t epoch, bool active) {
  const uint16_t tiles[] = {tile};
  internal::ProfileScheduleIndex index(schedule, tiles);
  return build_one([&](internal::RecordSink& sink) {
    // In the calls shown, the exchange and synchronisation builders both go through exchange_steps
    // and differ only in the ExchangeParts value, which picks the part that is written.
    index.exchange_steps(sink, tile, local_index, phase, epoch, active, false,
                         internal::ExchangeParts::ExchangeOnly);
  });
}

ProfileStep synchronization_profile_step(const Schedule& schedule, uint16_t tile,
                                         uint64_t local_index, uint64_t phase, uint64_t epoch,
                                         bool active) {
  const uint16_t tiles[] = {tile};
  internal::ProfileScheduleIndex index(schedule, tiles);
  return build_one([&](internal::RecordSink& sink) {
    index.exchange_steps(sink, tile, local_index, phase, epoch, active, false,
                         internal::ExchangeParts::SynchronizationOnly);
  });
}

}  // namespace kelm_runtime
