// Internal to the profiling component: what a profile step builder writes to.
//
// Every profile step, whether it becomes a `kelm_package::ProfileStep` record
// (RecordSink, record_sink.h) or an entry of the compact `DeviceProfile`
// (TileSink, tile_sink.h), is described once, by the builders of
// profile_builders.h and the walk of profile_walk.h. They write into a sink,
// which decides what a step becomes. A sink offers:
//
//   size()                                   steps written to the current list
//   begin_step(kind, local_index, phase, epoch, entry_hint)
//                                            a new step; `entry_hint` is how
//                                            many entries the builder will add,
//                                            a hint for reserving that a sink
//                                            may ignore
//   set_operation({part, ...})               the operation: the parts joined
//   set_kernel(text)
//   add(name, value)                         one metadata entry (profile_text.h)
//   add_copy(k)                              a copy of entry k of the step before
// (the operation and kernel may be set at any point of their step).
//   repeat_previous_pair(epoch, active)      the last two steps again, as the
//                                            next epoch of the same exchange
//   prefetch_output()                        ask for where the next steps go;
//                                            may do nothing
// and may offer, to copy an idle step built for another tile of the call:
//   repeat_idle(phase, local_index)          true when it wrote a copy
//   remember_idle(phase)                     the step just built is that one
// Indices arrive as 64-bit values and keep their low 32 bits.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "kelm/package/profile.h"
#include "kelm/runtime/profiling/internal/profile_text.h"

namespace kelm_runtime::internal {

// The calls above, checked with one name and value of each kind a builder
// hands over.
template <typename Sink>
concept ProfileSink = requires(Sink& sink, const Sink& reader, kelm_package::ProfileStepKind kind,
                               uint64_t index, size_t count, std::string_view text, bool flag) {
  { reader.size() } -> std::convertible_to<size_t>;
  sink.begin_step(kind, index, index, index, count);
  sink.set_operation({text, text});
  sink.set_kernel(text);
  sink.add(FixedName::Active, flag);
  sink.add(FixedName::Role, text);
  sink.add(FixedName::Shape, ShapeValue{});
  sink.add(FixedName::OutputAddress, Address{});
  sink.add(IndexedKey{IndexedName::Send, index}, TransferValue{});
  sink.add(TextKey{text}, Decimal{index});
  sink.add(NextKey{text}, text);
  sink.add_copy(count);
  sink.repeat_previous_pair(index, flag);
  reader.prefetch_output();
};

}  // namespace kelm_runtime::internal
