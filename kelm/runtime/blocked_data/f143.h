// The scaled eight-bit float (f143) of blocked tensor data.
//
// An f143 byte has 1 sign bit, 4 exponent bits (bias 8) and 3 mantissa bits.
// A block of values shares one power-of-two scale: the byte stores
// value / 2^scale, and decoding multiplies by 2^scale again.
//
//   code        value before scaling
//   0x80        NaN, the only NaN code (there is no negative zero)
//   E = 0       (-1)^S * M * 2^-10             0x00 is +0, 0x07 = 7 * 2^-10
//   E = 1..15   (-1)^S * (1 + M/8) * 2^(E-8)   0x08 = 2^-7, 0x58 = 8, 0x7F = 240
//
// There are no infinities: encoding rounds to nearest with ties to the even
// code and saturates at +-240 (infinities included). A value that underflows
// encodes as 0x00 whatever its sign, so no value ever becomes the NaN code by
// accident.
//
//   float block[32] = {...};
//   int8_t scale = kelm_runtime::blocked_data::f143_scale(block);
//   uint8_t codes[32];
//   if (auto ok = kelm_runtime::blocked_data::f143_encode(block, scale, codes); !ok) {
//     ...  // ok.error().message
//   }
//
// or, for a whole tensor, one scale per block of 32 values:
//
//   std::vector<uint8_t> codes(values.size());
//   std::vector<int8_t> scales(f143_block_count(values.size(), 32).value());
//   Result<void> ok = f143_encode_blocked(values, 32, codes, scales);
//
// The buffer forms are the data path between host and device: on x86-64 they
// use the widest vector unit the processor offers (SSE2, AVX2 or AVX-512,
// chosen once per process), and on every path they produce, value for value,
// exactly the bytes and floats of the single-value functions. The blocked
// encoding chooses each block's scale and encodes the block while its values
// are still in the first-level cache, so it reads memory once.
//
// Every function assumes the floating-point rounding mode is round to nearest
// (the default). The flush-to-zero and denormals-are-zero modes, which some
// host frameworks turn on, change no result at any scale from -115 up, which
// covers every scale f143_scale chooses; below it they may flush float
// subnormal inputs and results to zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kelm/export.h"
#include "kelm/runtime/error.h"

namespace kelm_runtime::blocked_data {

// The scales that f143_scale selects from.
inline constexpr int8_t F143_MIN_SCALE = -32;
inline constexpr int8_t F143_MAX_SCALE = 31;

// The NaN code, and the largest magnitude an f143 byte holds before scaling.
inline constexpr uint8_t F143_NAN = 0x80;
inline constexpr float F143_MAX = 240.0f;

// Encodes `value` / 2^scale as an f143 byte: nearest code, ties to the even
// code; NaN gives 0x80; magnitudes from 240 on (infinities too) give 0x7F or
// 0xFF; zero, -0.0 and anything that rounds to zero give 0x00.
//
// Every scale is defined, including -128: the division by 2^scale is exact
// (2^128 is never formed as a float), so at -128 values from 240 * 2^-128 on
// saturate and smaller ones encode normally.
[[nodiscard]] KELM_EXPORT uint8_t f143_from_f32(float value, int8_t scale);

// Decodes an f143 byte: its value times 2^scale, rounded once to a float.
// 0x80 gives the quiet NaN 0x7FC00000 and 0x00 gives +0.0.
//
// Every scale is defined: at -128 every code decodes exactly (the smallest,
// 2^-138, is a float subnormal); from scale 121 on the largest codes exceed
// the float range and decode to +-infinity.
[[nodiscard]] KELM_EXPORT float f143_to_f32(uint8_t bits, int8_t scale);

// The scale of a block: the smallest one that brings the block's largest
// finite magnitude to at most 240, clamped to -32..31. The scaled maximum then
// lies in (120, 240] unless a clamp applies. NaNs and infinities are ignored;
// a block with no nonzero finite value (empty, all zeros) gets 0.
[[nodiscard]] KELM_EXPORT int8_t f143_scale(std::span<const float> values);

// Encodes every value under one scale: codes[i] == f143_from_f32(values[i], scale).
// Fails with "f143 buffer size mismatch: {} values and {} codes" unless the
// sizes agree, and with "f143 input and output buffers overlap" when they share
// memory. On failure nothing is written.
[[nodiscard]] KELM_EXPORT Result<void> f143_encode(std::span<const float> values, int8_t scale,
                                                   std::span<uint8_t> codes);

// Decodes every code under one scale: values[i] == f143_to_f32(codes[i], scale),
// bit for bit. Fails with "f143 buffer size mismatch: {} codes and {} values"
// unless the sizes agree, and with "f143 input and output buffers overlap" when
// they share memory. On failure nothing is written.
[[nodiscard]] KELM_EXPORT Result<void> f143_decode(std::span<const uint8_t> codes, int8_t scale,
                                                   std::span<float> values);

// The number of blocks of `block_size` values that cover `value_count` values;
// the last block may be short. Fails with "f143 block size must not be zero".
[[nodiscard]] KELM_EXPORT Result<std::size_t> f143_block_count(std::size_t value_count,
                                                               std::size_t block_size);

// Splits `values` into consecutive blocks of `block_size` values (the last one
// may be short), chooses each block's scale with f143_scale into `scales` and
// encodes the block under it into `codes`. `codes` has one byte per value and
// `scales` one entry per block (see f143_block_count).
//
// Fails with "f143 block size must not be zero", "f143 buffer size mismatch:
// {} values and {} codes", "f143 scale count mismatch: {} blocks and {} scales"
// or "f143 input and output buffers overlap". On failure nothing is written.
[[nodiscard]] KELM_EXPORT Result<void> f143_encode_blocked(std::span<const float> values,
                                                           std::size_t block_size,
                                                           std::span<uint8_t> codes,
                                                           std::span<int8_t> scales);

// The inverse of f143_encode_blocked: decodes each block of `block_size` codes
// under its scale. Fails with "f143 block size must not be zero", "f143 buffer
// size mismatch: {} codes and {} values", "f143 scale count mismatch: {} blocks
// and {} scales" or "f143 input and output buffers overlap". On failure nothing
// is written.
[[nodiscard]] KELM_EXPORT Result<void> f143_decode_blocked(std::span<const uint8_t> codes,
                                                           std::span<const int8_t> scales,
                                                           std::size_t block_size,
                                                           std::span<float> values);

}  // namespace kelm_runtime::blocked_data
