// What the harnesses share: a check that stops the run with a message, and
// helpers to draw bounded records from the fuzzer's bytes.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelm/runtime/ranges.h"

// A broken invariant is a finding: print it and abort so libFuzzer keeps the input.
#define FUZZ_CHECK(condition, ...)                                                           \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      kelm_fuzz::print_details(__VA_ARGS__);                                                 \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

namespace kelm_fuzz {

inline void print_details() {}
inline void print_details(const std::string& text) { std::fprintf(stderr, "  %s\n", text.c_str()); }

// An address near `base`: mostly small offsets so that ranges meet and overlap,
// sometimes any 32-bit value so the edges of the address space are reached.
inline uint32_t address_near(FuzzedDataProvider& data, uint32_t base, uint32_t spread) {
  switch (data.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return data.ConsumeIntegral<uint32_t>();
    case 1:
      return UINT32_MAX - data.ConsumeIntegralInRange<uint32_t>(0, 0x4000);
    default:
      return base + data.ConsumeIntegralInRange<uint32_t>(0, spread);
  }
}

// A size: small usually, occasionally anything.
inline uint32_t size_of(FuzzedDataProvider& data, uint32_t usual) {
  return data.ConsumeIntegralInRange<int>(0, 15) == 0
             ? data.ConsumeIntegral<uint32_t>()
             : data.ConsumeIntegralInRange<uint32_t>(0, usual);
}

// A range from `address_near` and `size_of`; the end wraps or inverts only rarely.
inline kelm_runtime::AddressRange range_near(FuzzedDataProvider& data, uint32_t base,
                                             uint32_t spread, uint32_t usual_size,
                                             bool allow_inverted) {
  const uint32_t start = address_near(data, base, spread);
  if (allow_inverted && data.ConsumeIntegralInRange<int>(0, 31) == 0) {
    return {start, data.ConsumeIntegral<uint32_t>()};
  }
  const uint64_t end = uint64_t{start} + size_of(data, usual_size);
  return {start, end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end)};
}

inline std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

}  // namespace kelm_fuzz
