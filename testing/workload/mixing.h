// Deterministic pseudo-random choices for the workload generator: the same
// keys give the same value on every platform and library version.
#pragma once

#include <cstdint>

namespace kelm_workload {

// splitmix64's finaliser: a fixed, platform-independent mixing of a key.
inline uint64_t mix(uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

// A value in [0, bound) that depends only on the three keys.
inline uint32_t pick(uint64_t a, uint64_t b, uint64_t c, uint32_t bound) {
  return static_cast<uint32_t>(mix(mix(mix(a) ^ b) ^ c) % bound);
}

}  // namespace kelm_workload
