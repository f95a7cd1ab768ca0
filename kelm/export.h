// KELM_EXPORT marks the declarations that make up the library's interface.
//
// The library is compiled with -fvisibility=hidden and
// -fvisibility-inlines-hidden: a shared libkelm.so exports exactly the
// functions declared with KELM_EXPORT in its installed headers, and nothing
// of a component's `internal` namespace, of Abseil, {fmt} or the standard
// library. Programs that include the headers see the same attribute, which
// changes nothing for them.
//
//   KELM_EXPORT uint16_t w240_logical_to_physical(uint16_t logical);
//   [[nodiscard]] KELM_EXPORT Result<uint32_t> data_region_base(...);
//   struct Topology {
//     KELM_EXPORT static Topology w240();
//   };
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define KELM_EXPORT __attribute__((visibility("default")))
#else
#define KELM_EXPORT
#endif
