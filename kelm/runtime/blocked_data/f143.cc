#include "kelm/runtime/blocked_data/f143.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

// The buffer loops use SSE2, which every x86-64 processor has; elsewhere they
// fall back to the portable scalar code. Defining KELM_F143_SCALAR selects the
// scalar loops on x86-64 too, so that the fallback can be built and tested.
#if defined(__SSE2__) && !defined(KELM_F143_SCALAR)
#define KELM_F143_SSE2 1
#include <emmintrin.h>
#endif

namespace kelm_runtime::blocked_data {
namespace {

// Both conversions work on the fields of the float rather than through
// log2/floor. The vector loops follow the scalar helpers step for step, so
// both give the same bits for every input.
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

constexpr uint32_t ABS_MASK = 0x7FFFFFFF;
constexpr uint32_t INFINITY_BITS = 0x7F800000;
constexpr uint32_t CANONICAL_NAN_BITS = 0x7FC00000;
constexpr float SUBNORMAL_ROUNDER = 0x1p13f;
constexpr uint32_t SUBNORMAL_ROUNDER_BITS = bits_of(SUBNORMAL_ROUNDER);
// Float bits >> 20 hold (float exponent << 3 | top 3 mantissa bits); the
// rounding adds half a step less one (and 1 more when the kept part is odd)
// and takes off the bias difference (127 - 8) in those units.
constexpr int32_t ROUND_AND_REBIAS = 0x7FFFF - (((127 - 8) << 3) << 20);
constexpr int32_t SMALLEST_NORMAL_CODE = 8;
constexpr int32_t MAX_CODE = 0x7F;
// Decoding moves a code's fields into a float's upper bits; in units of the
// code's low seven bits, adding this turns exponent bias 8 into 127.
constexpr uint32_t DECODE_REBIAS = (127 - 8) << 3;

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
  if (x > INFINITY_BITS) return F143_NAN;
  // x has no sign bit, so the sum stays within int32; the shift is arithmetic.
  const int32_t normal =
      (static_cast<int32_t>(x) + ROUND_AND_REBIAS + static_cast<int32_t>((x >> 20) & 1)) >> 20;
  const uint32_t subnormal = bits_of(scaled + SUBNORMAL_ROUNDER) - SUBNORMAL_ROUNDER_BITS;
  const int32_t capped_subnormal =
      static_cast<int32_t>(std::min<uint32_t>(subnormal, SMALLEST_NORMAL_CODE));
  const auto code = static_cast<uint32_t>(std::min(std::max(normal, capped_subnormal), MAX_CODE));
  return static_cast<uint8_t>(code == 0 ? 0 : code | sign);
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

#if defined(KELM_F143_SSE2)

// A PowerOfTwo in every lane; the template flag says whether `second` is used.
struct PowerOfTwoVector {
  __m128 first;
  __m128 second;
};

PowerOfTwoVector broadcast(PowerOfTwo factors) {
  return {_mm_set1_ps(factors.first), _mm_set1_ps(factors.second)};
}

// The two candidates of four floats, as encode_one.
template <bool kTwoFactors>
inline void encode_quad(__m128i u, const PowerOfTwoVector& factors, __m128i& normal,
                        __m128i& subnormal) {
  __m128 scaled = _mm_and_ps(_mm_castsi128_ps(u), _mm_castsi128_ps(_mm_set1_epi32(ABS_MASK)));
  scaled = _mm_mul_ps(scaled, factors.first);
  if constexpr (kTwoFactors) scaled = _mm_mul_ps(scaled, factors.second);
  const __m128i x = _mm_castps_si128(scaled);
  const __m128i odd = _mm_and_si128(_mm_srli_epi32(x, 20), _mm_set1_epi32(1));
  normal =
      _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(x, _mm_set1_epi32(ROUND_AND_REBIAS)), odd), 20);
  subnormal = _mm_sub_epi32(_mm_castps_si128(_mm_add_ps(scaled, _mm_set1_ps(SUBNORMAL_ROUNDER))),
                            _mm_set1_epi32(static_cast<int32_t>(SUBNORMAL_ROUNDER_BITS)));
}

// Eight floats to eight codes in 16-bit lanes; NaN lanes come out wrong and
// are patched by the caller. The signed saturating pack to 16 bits keeps what
// the later steps need: the normal candidate is below 2^12 (or negative), the
// subnormal one saturates only where the cap at 8 applies anyway, and the
// pack of the raw bits keeps each lane's sign.
template <bool kTwoFactors>
inline __m128i encode_eight(__m128i u0, __m128i u1, const PowerOfTwoVector& factors) {
  __m128i normal0, subnormal0, normal1, subnormal1;
  encode_quad<kTwoFactors>(u0, factors, normal0, subnormal0);
  encode_quad<kTwoFactors>(u1, factors, normal1, subnormal1);
  const __m128i normal = _mm_packs_epi32(normal0, normal1);
  const __m128i subnormal =
      _mm_min_epi16(_mm_packs_epi32(subnormal0, subnormal1), _mm_set1_epi16(SMALLEST_NORMAL_CODE));
  const __m128i code = _mm_min_epi16(_mm_max_epi16(normal, subnormal), _mm_set1_epi16(MAX_CODE));
  const __m128i negative = _mm_srai_epi16(_mm_packs_epi32(u0, u1), 15);
  const __m128i signed_nonzero =
      _mm_and_si128(negative, _mm_cmpgt_epi16(code, _mm_setzero_si128()));
  return _mm_or_si128(code, _mm_and_si128(signed_nonzero, _mm_set1_epi16(0x80)));
}

template <bool kTwoFactors>
std::size_t encode_vectors(const float* in, std::size_t count, PowerOfTwo f, uint8_t* out) {
  const PowerOfTwoVector factors = broadcast(f);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i u0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i u1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 4));
    const __m128i u2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
    const __m128i u3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m128i low = encode_eight<kTwoFactors>(u0, u1, factors);
    const __m128i high = encode_eight<kTwoFactors>(u2, u3, factors);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
    // A NaN input is the only NaN after scaling; it is rare, so it is patched here.
    const __m128 unordered = _mm_or_ps(_mm_cmpunord_ps(_mm_castsi128_ps(u0), _mm_castsi128_ps(u1)),
                                       _mm_cmpunord_ps(_mm_castsi128_ps(u2), _mm_castsi128_ps(u3)));
    if (_mm_movemask_ps(unordered) != 0) {
      for (std::size_t k = i; k < i + 16; ++k) {
        if (std::isnan(in[k])) out[k] = F143_NAN;
      }
    }
  }
  return i;
}

// Sixteen codes at a time, as decode_one. Each code is first widened to the
// top 16 bits of a float: the arithmetic shift of (code << 8) by 4 puts its
// sign at bit 15 and its other seven bits at 4..10 (exponent field at 7..10),
// and copies the sign into bits 11..14, which the mask clears. The rebias and
// the subnormal correction are done on these 16-bit halves, eight at a time;
// NaN codes, which come out as +0.0, are patched afterwards.
template <bool kTwoFactors>
std::size_t decode_vectors(const uint8_t* in, std::size_t count, PowerOfTwo f, float* out) {
  const PowerOfTwoVector factors = broadcast(f);
  const __m128i zero = _mm_setzero_si128();
  const __m128i nan_code = _mm_set1_epi8(static_cast<char>(F143_NAN));
  const auto halves = [&](__m128i widened, __m128i& read, __m128i& offset) {
    const __m128i fields =
        _mm_and_si128(_mm_srai_epi16(widened, 4), _mm_set1_epi16(static_cast<int16_t>(0x87F0)));
    const __m128i subnormal = _mm_cmpeq_epi16(_mm_and_si128(fields, _mm_set1_epi16(0x0780)), zero);
    const __m128i rebias = _mm_set1_epi16(static_cast<int16_t>(DECODE_REBIAS << 4));
    read = _mm_add_epi16(fields,
                         _mm_add_epi16(rebias, _mm_and_si128(subnormal, _mm_set1_epi16(8 << 4))));
    // On subnormal lanes: the sign and the exponent of 2^-7, without the mantissa.
    offset =
        _mm_and_si128(_mm_and_si128(read, subnormal), _mm_set1_epi16(static_cast<int16_t>(0xFC00)));
  };
  const auto store = [&](float* to, __m128i read, __m128i offset) {
    __m128 value = _mm_sub_ps(_mm_castsi128_ps(read), _mm_castsi128_ps(offset));
    value = _mm_mul_ps(value, factors.first);
    if constexpr (kTwoFactors) value = _mm_mul_ps(value, factors.second);
    _mm_storeu_ps(to, value);
  };
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i low_read, low_offset, high_read, high_offset;
    halves(_mm_unpacklo_epi8(zero, bytes), low_read, low_offset);
    halves(_mm_unpackhi_epi8(zero, bytes), high_read, high_offset);
    store(out + i, _mm_unpacklo_epi16(zero, low_read), _mm_unpacklo_epi16(zero, low_offset));
    store(out + i + 4, _mm_unpackhi_epi16(zero, low_read), _mm_unpackhi_epi16(zero, low_offset));
    store(out + i + 8, _mm_unpacklo_epi16(zero, high_read), _mm_unpacklo_epi16(zero, high_offset));
    store(out + i + 12, _mm_unpackhi_epi16(zero, high_read), _mm_unpackhi_epi16(zero, high_offset));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, nan_code)) != 0) {
      for (std::size_t k = i; k < i + 16; ++k) {
        if (in[k] == F143_NAN) out[k] = float_of(CANONICAL_NAN_BITS);
      }
    }
  }
  return i;
}

// The larger of each pair of lanes, for lanes that are non-negative as 32-bit
// integers (SSE2 has no 32-bit integer maximum).
inline __m128i max_non_negative(__m128i a, __m128i b) {
  const __m128i greater = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(greater, a), _mm_andnot_si128(greater, b));
}

// Running maximum of finite magnitude bits over whole groups of 16; returns
// the number of values covered and merges into `maximum`. Infinities and NaNs
// are masked to 0 first. The remaining bits are non-negative as 32-bit
// integers and ordered as their floats, so they are compared as integers: a
// float maximum would read float subnormals as zero under a caller's
// denormals-are-zero mode.
std::size_t maximum_vectors(const float* in, std::size_t count, uint32_t& maximum) {
  const __m128i abs_mask = _mm_set1_epi32(static_cast<int32_t>(ABS_MASK));
  const __m128i infinity = _mm_set1_epi32(static_cast<int32_t>(INFINITY_BITS));
  __m128i best[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                     _mm_setzero_si128()};
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    for (int k = 0; k < 4; ++k) {
      const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 4 * k));
      const __m128i magnitude = _mm_and_si128(u, abs_mask);
      const __m128i finite = _mm_and_si128(magnitude, _mm_cmpgt_epi32(infinity, magnitude));
      best[k] = max_non_negative(best[k], finite);
    }
  }
  __m128i all =
      max_non_negative(max_non_negative(best[0], best[1]), max_non_negative(best[2], best[3]));
  all = max_non_negative(all, _mm_shuffle_epi32(all, _MM_SHUFFLE(1, 0, 3, 2)));
  all = max_non_negative(all, _mm_shuffle_epi32(all, _MM_SHUFFLE(2, 3, 0, 1)));
  maximum = std::max(maximum, static_cast<uint32_t>(_mm_cvtsi128_si32(all)));
  return i;
}

#endif  // KELM_F143_SSE2

void encode_run(const float* in, std::size_t count, int8_t scale, uint8_t* out) {
  const PowerOfTwo factors = power_of_two(-scale);
  std::size_t i = 0;
#if defined(KELM_F143_SSE2)
  i = factors.second != 1.0f ? encode_vectors<true>(in, count, factors, out)
                             : encode_vectors<false>(in, count, factors, out);
#endif
  for (; i < count; ++i) out[i] = encode_one(in[i], factors);
}

void decode_run(const uint8_t* in, std::size_t count, int8_t scale, float* out) {
  const PowerOfTwo factors = power_of_two(scale);
  std::size_t i = 0;
#if defined(KELM_F143_SSE2)
  i = factors.second != 1.0f ? decode_vectors<true>(in, count, factors, out)
                             : decode_vectors<false>(in, count, factors, out);
#endif
  for (; i < count; ++i) out[i] = decode_one(in[i], factors);
}

uint32_t maximum_bits(const float* in, std::size_t count) {
  uint32_t maximum = 0;
  std::size_t i = 0;
#if defined(KELM_F143_SSE2)
  i = maximum_vectors(in, count, maximum);
#endif
  for (; i < count; ++i) maximum = std::max(maximum, finite_magnitude_bits(in[i]));
  return maximum;
}

// Whether two byte ranges share memory. Empty ranges share nothing.
bool overlapping(const void* a, std::size_t a_bytes, const void* b, std::size_t b_bytes) {
  const auto a_start = reinterpret_cast<std::uintptr_t>(a);
  const auto b_start = reinterpret_cast<std::uintptr_t>(b);
  return a_bytes != 0 && b_bytes != 0 && a_start < b_start + b_bytes && b_start < a_start + a_bytes;
}

Result<void> overlap_error() { return fail("f143 input and output buffers overlap"); }

Result<void> check_encode_buffers(std::span<const float> values, std::span<const uint8_t> codes) {
  if (values.size() != codes.size()) {
    return fail(fmt::format("f143 buffer size mismatch: {} values and {} codes", values.size(),
                            codes.size()));
  }
  if (overlapping(values.data(), values.size_bytes(), codes.data(), codes.size_bytes()))
    return overlap_error();
  return {};
}

Result<void> check_decode_buffers(std::span<const uint8_t> codes, std::span<const float> values) {
  if (codes.size() != values.size()) {
    return fail(fmt::format("f143 buffer size mismatch: {} codes and {} values", codes.size(),
                            values.size()));
  }
  if (overlapping(codes.data(), codes.size_bytes(), values.data(), values.size_bytes()))
    return overlap_error();
  return {};
}

Result<void> check_scale_count(std::size_t blocks, std::size_t scales) {
  if (blocks != scales)
    return fail(fmt::format("f143 scale count mismatch: {} blocks and {} scales", blocks, scales));
  return {};
}

}  // namespace

uint8_t f143_from_f32(float value, int8_t scale) { return encode_one(value, power_of_two(-scale)); }

float f143_to_f32(uint8_t bits, int8_t scale) { return decode_one(bits, power_of_two(scale)); }

int8_t f143_scale(std::span<const float> values) {
  return scale_for_maximum(maximum_bits(values.data(), values.size()));
}

Result<void> f143_encode(std::span<const float> values, int8_t scale, std::span<uint8_t> codes) {
  if (Result<void> checked = check_encode_buffers(values, codes); !checked) return checked;
  encode_run(values.data(), values.size(), scale, codes.data());
  return {};
}

Result<void> f143_decode(std::span<const uint8_t> codes, int8_t scale, std::span<float> values) {
  if (Result<void> checked = check_decode_buffers(codes, values); !checked) return checked;
  decode_run(codes.data(), codes.size(), scale, values.data());
  return {};
}

Result<std::size_t> f143_block_count(std::size_t value_count, std::size_t block_size) {
  if (block_size == 0) return fail("f143 block size must not be zero");
  // Written so that it cannot overflow for any value count.
  return value_count / block_size + (value_count % block_size != 0 ? 1 : 0);
}

Result<void> f143_encode_blocked(std::span<const float> values, std::size_t block_size,
                                 std::span<uint8_t> codes, std::span<int8_t> scales) {
  const Result<std::size_t> blocks = f143_block_count(values.size(), block_size);
  if (!blocks) return std::unexpected(blocks.error());
  if (Result<void> checked = check_encode_buffers(values, codes); !checked) return checked;
  if (Result<void> checked = check_scale_count(*blocks, scales.size()); !checked) return checked;
  if (overlapping(values.data(), values.size_bytes(), scales.data(), scales.size_bytes()) ||
      overlapping(codes.data(), codes.size_bytes(), scales.data(), scales.size_bytes())) {
    return overlap_error();
  }
  // Scales are chosen for a group of blocks before the group is encoded: the
  // choices do not depend on one another, and the group's values are still
  // in the first-level cache for the second pass.
  constexpr std::size_t GROUP_VALUES = 2048;
  const std::size_t group_blocks = std::max<std::size_t>(1, GROUP_VALUES / block_size);
  for (std::size_t first = 0; first < *blocks; first += group_blocks) {
    const std::size_t last = std::min(*blocks, first + group_blocks);
    for (std::size_t block = first; block < last; ++block) {
      const std::size_t start = block * block_size;
      const std::size_t count = std::min(block_size, values.size() - start);
      scales[block] = scale_for_maximum(maximum_bits(values.data() + start, count));
    }
    for (std::size_t block = first; block < last; ++block) {
      const std::size_t start = block * block_size;
      const std::size_t count = std::min(block_size, values.size() - start);
      encode_run(values.data() + start, count, scales[block], codes.data() + start);
    }
  }
  return {};
}

Result<void> f143_decode_blocked(std::span<const uint8_t> codes, std::span<const int8_t> scales,
                                 std::size_t block_size, std::span<float> values) {
  const Result<std::size_t> blocks = f143_block_count(codes.size(), block_size);
  if (!blocks) return std::unexpected(blocks.error());
  if (Result<void> checked = check_decode_buffers(codes, values); !checked) return checked;
  if (Result<void> checked = check_scale_count(*blocks, scales.size()); !checked) return checked;
  if (overlapping(scales.data(), scales.size_bytes(), values.data(), values.size_bytes()))
    return overlap_error();
  for (std::size_t block = 0; block < *blocks; ++block) {
    const std::size_t start = block * block_size;
    const std::size_t count = std::min(block_size, codes.size() - start);
    decode_run(codes.data() + start, count, scales[block], values.data() + start);
  }
  return {};
}

}  // namespace kelm_runtime::blocked_data
