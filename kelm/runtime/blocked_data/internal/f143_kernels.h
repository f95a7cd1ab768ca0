// The building blocks shared by the f143 conversion paths: the single-value
// conversions every path must match bit for bit, and the table of buffer
// loops that each path provides. Not installed; only the blocked_data sources
// include it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "kelm/runtime/blocked_data/f143.h"

// The x86-64 vector paths are compiled with per-function target attributes,
// so the library runs on every x86-64 processor and picks the widest path the
// processor offers at run time. Other targets and compilers get the scalar
// path only.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KELM_F143_X86 1
#endif

namespace kelm_runtime::blocked_data::internal {

// Both conversions work on the fields of the float rather than through
// log2/floor, and every vector path follows these helpers step for step (or
// is exact where it takes another road), so all give the same bits for every
// input.
//
// Encoding a scaled magnitude x < 240 takes the larger of two candidates:
//   normal     x's bits rounded to 3 mantissa bits (ties to even) as an
//              integer, >> 20, less the bias difference (127 - 8) << 3. A
//              round-up carries into the exponent by itself. Right from 2^-7
//              on; below it the result is smaller than the right code (it
//              reads x as if the exponent went on below 1) or negative.
//   subnormal  x + 2^13 in float arithmetic: the float step at 2^13 is 2^-10,
//              one f143 subnormal step, so the sum holds x * 1024 rounded to
//              an integer, ties to even, in its low bits. Right below 2^-7,
//              where it reaches 8 (the code of 2^-7) when the rounding
//              carries; capped at 8, it never exceeds the normal candidate
//              from 2^-7 on.
// Both grow with x, so capping the larger one at 0x7F saturates everything
// from 240 on, infinity included. NaN is checked apart. The sign goes onto
// every code but 0, so an underflow never becomes the NaN code 0x80.

constexpr uint32_t bits_of(float value) { return std::bit_cast<uint32_t>(value); }
constexpr float float_of(uint32_t bits) { return std::bit_cast<float>(bits); }

inline constexpr uint32_t ABS_MASK = 0x7FFFFFFF;
inline constexpr uint32_t SIGN_BIT = 0x80000000;
inline constexpr uint32_t INFINITY_BITS = 0x7F800000;
inline constexpr uint32_t CANONICAL_NAN_BITS = 0x7FC00000;
inline constexpr float SUBNORMAL_ROUNDER = 0x1p13f;
inline constexpr uint32_t SUBNORMAL_ROUNDER_BITS = bits_of(SUBNORMAL_ROUNDER);
// Float bits >> 20 hold (float exponent << 3 | top 3 mantissa bits); the
// rounding adds half a step less one (and 1 more when the kept part is odd)
// and takes off the bias difference (127 - 8) in those units.
inline constexpr int32_t ROUND_AND_REBIAS = 0x7FFFF - (((127 - 8) << 3) << 20);
inline constexpr int32_t SMALLEST_NORMAL_CODE = 8;
inline constexpr int32_t MAX_CODE = 0x7F;
// Decoding moves a code's fields into a float's upper bits; in units of the
// code's low seven bits, adding this turns exponent bias 8 into 127.
inline constexpr uint32_t DECODE_REBIAS = (127 - 8) << 3;

// 2^e for e in -126..127, the normal range of float.
constexpr float normal_power_of_two(int e) {
  return float_of(static_cast<uint32_t>(e + 127) << 23);
}

// 2^e, for e in -128..128, as a product of two normal floats (the second is 1
// unless needed). 2^128 is no float, and 2^-127 and 2^-128 are float
// subnormals, which a caller's denormals-are-zero mode would read as zero; so
// those are split in two. Each product by a power of two is exact unless it
// leaves the normal range: too large, it becomes infinity, which saturates
// anyway; too small, it is either the final rounding or, when encoding at
// scale 127, a value that encodes as 0x00 however it rounds.
struct PowerOfTwo {
  float first;
  float second;

  constexpr bool single() const { return second == 1.0f; }
};

constexpr PowerOfTwo power_of_two(int e) {
  if (e > 127) return {normal_power_of_two(e - 64), normal_power_of_two(64)};
  if (e < -126) return {normal_power_of_two(e + 64), normal_power_of_two(-64)};
  return {normal_power_of_two(e), 1.0f};
}

constexpr uint8_t encode_one(float value, PowerOfTwo factors) {
  const uint32_t bits = bits_of(value);
  const uint32_t sign = (bits >> 24) & 0x80;
  const float scaled = float_of(bits & ABS_MASK) * factors.first * factors.second;
  const uint32_t x = bits_of(scaled);
  // x has no sign bit, so the sum stays within int32; the shift is arithmetic.
  const int32_t normal =
      (static_cast<int32_t>(x) + ROUND_AND_REBIAS + static_cast<int32_t>((x >> 20) & 1)) >> 20;
  const uint32_t subnormal = bits_of(scaled + SUBNORMAL_ROUNDER) - SUBNORMAL_ROUNDER_BITS;
  const int32_t capped_subnormal =
      static_cast<int32_t>(std::min<uint32_t>(subnormal, SMALLEST_NORMAL_CODE));
  const auto code = static_cast<uint32_t>(std::min(std::max(normal, capped_subnormal), MAX_CODE));
  // Selections rather than branches, so that loops of this vectorise.
  const uint32_t signed_code = code == 0 ? 0 : code | sign;
  return static_cast<uint8_t>(x > INFINITY_BITS ? F143_NAN : signed_code);
}

// A code's sign, exponent and mantissa fields go into the top bits of a float
// whose exponent is rebiased from 8 to 127, so a normal code reads as its
// exact value. A subnormal code (exponent field 0) gets exponent field 1
// instead, reads as +-(2^-7 + M * 2^-10), and the 2^-7, with the code's sign,
// is taken off again. That is exact, and no float subnormal is ever formed,
// so a caller's denormals-are-zero mode cannot turn these codes into zeros.
// The value is then rounded once, by 2^scale.
constexpr float decode_one(uint8_t code, PowerOfTwo factors) {
  const uint32_t c = code;
  const uint32_t sign = (c & 0x80) << 24;
  const bool subnormal = (c & 0x78) == 0;
  const uint32_t fields = (c & 0x7F) + DECODE_REBIAS + (subnormal ? 8 : 0);
  const float read = float_of(sign | fields << 20);
  const float offset = subnormal ? float_of(sign | bits_of(0x1p-7f)) : 0.0f;
  const float value = (read - offset) * factors.first * factors.second;
  return code == F143_NAN ? float_of(CANONICAL_NAN_BITS) : value;
}

// The decoding of the wider paths, exact without any float arithmetic on the
// code: a normal code's fields, shifted into place, get the float exponent
// bias and the scale added to their exponent (a normal float for every code
// when the scale lies in DIRECT_DECODE_MIN..MAX), and a subnormal code
// M * 2^-10 is looked up among the eight values M * 2^(scale - 10), which are
// normal floats from scale -116 on. Other scales go through decode_one's
// steps.
inline constexpr int DIRECT_DECODE_MIN = -116;
inline constexpr int DIRECT_DECODE_MAX = 120;

constexpr bool direct_decode(int scale) {
  return scale >= DIRECT_DECODE_MIN && scale <= DIRECT_DECODE_MAX;
}

// What the direct decoding adds to a normal code's fields shifted to bit 20.
constexpr uint32_t direct_exponent_offset(int scale) {
  return static_cast<uint32_t>(127 - 8 + scale) << 23;
}

// The scale that brings a finite positive maximum (given by its bits) to at
// most 240 = 1.875 * 2^7, decided exactly: with maximum = f * 2^e, f in [1, 2),
// it is e - 7 when f <= 1.875 and e - 6 otherwise. A float log2 of
// maximum / 240 would not do: for a maximum one float step above 240 * 2^k the
// quotient already rounds to 2^k, and the scale would come out one too small.
constexpr int8_t scale_for_maximum(uint32_t maximum_bits) {
  if (maximum_bits == 0) return 0;
  // A float subnormal is below 2^-126, far under what the smallest scale covers.
  if (maximum_bits < 0x00800000) return F143_MIN_SCALE;
  const int exponent = static_cast<int>(maximum_bits >> 23) - 127;
  const int scale = exponent - 7 + ((maximum_bits & 0x7FFFFF) > 0x700000 ? 1 : 0);
  return static_cast<int8_t>(std::clamp<int>(scale, F143_MIN_SCALE, F143_MAX_SCALE));
}

// Bits of a finite magnitude, or 0 for NaN and infinity. For non-negative
// floats the order of the bits is the order of the values.
constexpr uint32_t finite_magnitude_bits(float value) {
  const uint32_t magnitude = bits_of(value) & ABS_MASK;
  return magnitude < INFINITY_BITS ? magnitude : 0;
}

// The wider paths find the maximum of (finite magnitude bits + 2^23) as
// signed 32-bit integers: NaNs and infinities (from 0x7F800000 on) wrap to
// negative numbers and never win against 2^23, the start, which stands for
// zero. Integer comparison also keeps float subnormals, which a
// denormals-are-zero mode would compare as zero.
inline constexpr uint32_t MAXIMUM_BIAS = 0x00800000;

// The single-value loops from element `first` on: the whole of the scalar
// path, and the tails that the vector paths leave.
inline void encode_from(std::size_t first, const float* values, std::size_t count,
                        PowerOfTwo factors, uint8_t* codes) {
  for (std::size_t i = first; i < count; ++i) codes[i] = encode_one(values[i], factors);
}

inline void decode_from(std::size_t first, const uint8_t* codes, std::size_t count,
                        PowerOfTwo factors, float* values) {
  for (std::size_t i = first; i < count; ++i) values[i] = decode_one(codes[i], factors);
}

// `maximum` and the finite_magnitude_bits of values[first..count), the larger.
inline uint32_t maximum_from(std::size_t first, const float* values, std::size_t count,
                             uint32_t maximum) {
  for (std::size_t i = first; i < count; ++i)
    maximum = std::max(maximum, finite_magnitude_bits(values[i]));
  return maximum;
}

// The blocked loops over a path's own buffer loops, for the paths whose
// blocked conversion is no more than that (the wider paths have their own,
// as their inlined vector steps need their target attributes). Each block's
// scale is chosen and the block encoded right after, while its values are
// still in the first-level cache.
template <uint32_t (*Maximum)(const float*, std::size_t),
          void (*Encode)(const float*, std::size_t, int8_t, uint8_t*)>
void encode_each_block(const float* values, std::size_t count, std::size_t block_size,
                       uint8_t* codes, int8_t* scales) {
  for (std::size_t start = 0; start < count; start += block_size) {
    const std::size_t length = std::min(block_size, count - start);
    const int8_t scale = scale_for_maximum(Maximum(values + start, length));
    *scales++ = scale;
    Encode(values + start, length, scale, codes + start);
  }
}

template <void (*Decode)(const uint8_t*, std::size_t, int8_t, float*)>
void decode_each_block(const uint8_t* codes, const int8_t* scales, std::size_t count,
                       std::size_t block_size, float* values) {
  for (std::size_t start = 0; start < count; start += block_size) {
    Decode(codes + start, std::min(block_size, count - start), *scales++, values + start);
  }
}

// The buffer loops of one path. Sizes and overlaps are checked by the caller;
// every pointer is valid for `count` elements (scales: one per block).
struct F143Kernels {
  // codes[i] = f143_from_f32(values[i], scale)
  void (*encode)(const float* values, std::size_t count, int8_t scale, uint8_t* codes);
  // values[i] = f143_to_f32(codes[i], scale)
  void (*decode)(const uint8_t* codes, std::size_t count, int8_t scale, float* values);
  // The largest finite magnitude's bits (finite_magnitude_bits), 0 if none.
  uint32_t (*maximum_bits)(const float* values, std::size_t count);
  // Per block of block_size values (the last may be short): its scale, and
  // its codes under that scale.
  void (*encode_blocked)(const float* values, std::size_t count, std::size_t block_size,
                         uint8_t* codes, int8_t* scales);
  // Per block: its codes decoded under its scale.
  void (*decode_blocked)(const uint8_t* codes, const int8_t* scales, std::size_t count,
                         std::size_t block_size, float* values);
};

const F143Kernels& scalar_kernels();
#if defined(KELM_F143_X86)
const F143Kernels& sse2_kernels();
const F143Kernels& avx2_kernels();
const F143Kernels& avx512_kernels();
#endif

}  // namespace kelm_runtime::blocked_data::internal
