// The SSE2 path, which every x86-64 processor runs: 16 values per step in
// 128-bit vectors, following the single-value helpers step for step.
#include "kelm/runtime/blocked_data/internal/f143_kernels.h"

#if defined(KELM_F143_X86)

#include <emmintrin.h>

#include <cmath>

namespace kelm_runtime::blocked_data::internal {
namespace {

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

void encode(const float* in, std::size_t count, int8_t scale, uint8_t* out) {
  const PowerOfTwo factors = power_of_two(-scale);
  std::size_t i = factors.single() ? encode_vectors<false>(in, count, factors, out)
                                   : encode_vectors<true>(in, count, factors, out);
  encode_from(i, in, count, factors, out);
}

void decode(const uint8_t* in, std::size_t count, int8_t scale, float* out) {
  const PowerOfTwo factors = power_of_two(scale);
  std::size_t i = factors.single() ? decode_vectors<false>(in, count, factors, out)
                                   : decode_vectors<true>(in, count, factors, out);
  decode_from(i, in, count, factors, out);
}

uint32_t maximum_bits(const float* in, std::size_t count) {
  uint32_t maximum = 0;
  const std::size_t i = maximum_vectors(in, count, maximum);
  return maximum_from(i, in, count, maximum);
}

}  // namespace

const F143Kernels& sse2_kernels() {
  static constexpr F143Kernels kernels{encode, decode, maximum_bits,
                                       encode_each_block<maximum_bits, encode>,
                                       decode_each_block<decode>};
  return kernels;
}

}  // namespace kelm_runtime::blocked_data::internal

#endif  // KELM_F143_X86
