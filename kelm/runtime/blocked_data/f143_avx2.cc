// The AVX2 path: 32 values per step in 256-bit vectors. Only these functions
// are compiled for AVX2 (per-function target attributes), and they run only
// when the processor has it.
//
// Encoding follows encode_one step for step. Decoding builds each float's
// bits directly (see direct_decode), which gives the exact value, as
// decode_one does; the rare scales outside that range, and encoding at the
// two scales that need two factors, go to the SSE2 loops.
#include "kelm/runtime/blocked_data/internal/f143_kernels.h"

#if defined(KELM_F143_X86)

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#define KELM_AVX2 __attribute__((target("avx2")))
#define KELM_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace kelm_runtime::blocked_data::internal {
namespace {

KELM_AVX2_INLINE __m256i splat(uint32_t value) {
  return _mm256_set1_epi32(static_cast<int32_t>(value));
}

// The two candidates of eight floats, as encode_one, in 32-bit lanes.
struct Candidates {
  __m256i normal;
  __m256i subnormal;
};

KELM_AVX2_INLINE Candidates candidates(__m256i u, __m256 factor) {
  const __m256 scaled =
      _mm256_mul_ps(_mm256_castsi256_ps(_mm256_and_si256(u, splat(ABS_MASK))), factor);
  const __m256i x = _mm256_castps_si256(scaled);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(x, 20), splat(1));
  const __m256i normal =
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(x, splat(ROUND_AND_REBIAS)), odd), 20);
  const __m256i subnormal = _mm256_sub_epi32(
      _mm256_castps_si256(_mm256_add_ps(scaled, _mm256_set1_ps(SUBNORMAL_ROUNDER))),
      splat(SUBNORMAL_ROUNDER_BITS));
  return {normal, subnormal};
}

// Eight floats to their codes without sign, 0..0x7F, in 32-bit lanes; NaN
// lanes come out wrong.
KELM_AVX2_INLINE __m256i encode_magnitudes(__m256i u, __m256 factor) {
  const Candidates c = candidates(u, factor);
  const __m256i capped = _mm256_min_epu32(c.subnormal, splat(SMALLEST_NORMAL_CODE));
  return _mm256_min_epi32(_mm256_max_epi32(c.normal, capped), splat(MAX_CODE));
}

// Sixteen floats to their codes without sign, in 16-bit lanes in the order of
// the in-lane pack; NaN lanes come out wrong. The signed saturating pack to
// 16 bits keeps what the merge needs: the normal candidate lies within about
// +-1100, and the subnormal one, never negative, saturates only where the cap
// at 8 applies anyway.
KELM_AVX2_INLINE __m256i encode_16_magnitudes(__m256i u0, __m256 f0, __m256i u1, __m256 f1) {
  const Candidates c0 = candidates(u0, f0);
  const Candidates c1 = candidates(u1, f1);
  const __m256i normal = _mm256_packs_epi32(c0.normal, c1.normal);
  const __m256i subnormal = _mm256_min_epi16(_mm256_packs_epi32(c0.subnormal, c1.subnormal),
                                             _mm256_set1_epi16(SMALLEST_NORMAL_CODE));
  return _mm256_min_epi16(_mm256_max_epi16(normal, subnormal), _mm256_set1_epi16(MAX_CODE));
}

// Thirty-two floats to their codes, each group of eight under its own factor.
// The magnitudes and, alongside, the raw bits are packed down to bytes with
// signed saturation, which keeps each float's sign in its byte's top bit; the
// sign goes onto nonzero codes. The in-lane packs leave the bytes in groups
// of four out of order, which one permutation puts right. A NaN, being rare,
// is patched afterwards.
KELM_AVX2_INLINE void encode_32(const float* in, __m256 f0, __m256 f1, __m256 f2, __m256 f3,
                                uint8_t* out) {
  const __m256i u0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i u1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8));
  const __m256i u2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16));
  const __m256i u3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 24));
  const __m256i codes = _mm256_packus_epi16(encode_16_magnitudes(u0, f0, u1, f1),
                                            encode_16_magnitudes(u2, f2, u3, f3));
  const __m256i signs = _mm256_packs_epi16(_mm256_packs_epi32(u0, u1), _mm256_packs_epi32(u2, u3));
  const __m256i nonzero = _mm256_cmpgt_epi8(codes, _mm256_setzero_si256());
  const __m256i signed_codes =
      _mm256_or_si256(codes, _mm256_and_si256(_mm256_and_si256(signs, nonzero),
                                              _mm256_set1_epi8(static_cast<char>(0x80))));
  const __m256i ordered =
      _mm256_permutevar8x32_epi32(signed_codes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), ordered);
  const __m256 unordered =
      _mm256_or_ps(_mm256_cmp_ps(_mm256_castsi256_ps(u0), _mm256_castsi256_ps(u1), _CMP_UNORD_Q),
                   _mm256_cmp_ps(_mm256_castsi256_ps(u2), _mm256_castsi256_ps(u3), _CMP_UNORD_Q));
  if (_mm256_movemask_ps(unordered) != 0) {
    for (int k = 0; k < 32; ++k) {
      if (std::isnan(in[k])) out[k] = F143_NAN;
    }
  }
}

// Eight floats to eight codes, NaN included.
KELM_AVX2_INLINE void encode_8(const float* in, __m256 factor, uint8_t* out) {
  const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i magnitudes = encode_magnitudes(u, factor);
  const __m256i sign = _mm256_and_si256(_mm256_srai_epi32(u, 31), splat(0x80));
  const __m256i nonzero = _mm256_cmpgt_epi32(magnitudes, _mm256_setzero_si256());
  const __m256i nan = _mm256_castps_si256(
      _mm256_cmp_ps(_mm256_castsi256_ps(u), _mm256_castsi256_ps(u), _CMP_UNORD_Q));
  const __m256i codes = _mm256_blendv_epi8(
      _mm256_or_si256(magnitudes, _mm256_and_si256(sign, nonzero)), splat(F143_NAN), nan);
  const __m128i words =
      _mm_packs_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

// The blocked encoding reads each block twice: for its maximum, and from the
// first-level cache to encode it. While it encodes, no load goes to memory,
// so every step of 32 values asks for the 128 bytes that the step
// PREFETCH_DISTANCE bytes (1024 values) further on will read. Without it,
// kelm_bench measured BM_F143OnPath/Avx2/EncodeBlocked at 2.19x the memcpy
// instead of 1.42x for blocks of 32, and at 1.56x instead of 1.24x for
// blocks of 1024 (medians of 20 repetitions).
constexpr std::size_t PREFETCH_DISTANCE = 4096;

KELM_AVX2_INLINE void prefetch_ahead(const float* in) {
  const char* ahead = reinterpret_cast<const char*>(in) + PREFETCH_DISTANCE;
  _mm_prefetch(ahead, _MM_HINT_T0);
  _mm_prefetch(ahead + 64, _MM_HINT_T0);
}

// Encodes under a single factor (every scale but -128 and 127).
template <bool kPrefetch = false>
KELM_AVX2_INLINE void encode_run(const float* in, std::size_t count, PowerOfTwo factors,
                                 uint8_t* out) {
  const __m256 factor = _mm256_set1_ps(factors.first);
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    if constexpr (kPrefetch) prefetch_ahead(in + i);
    encode_32(in + i, factor, factor, factor, factor, out + i);
  }
  for (; i + 8 <= count; i += 8) encode_8(in + i, factor, out + i);
  encode_from(i, in, count, factors, out);
}

KELM_AVX2 void encode(const float* in, std::size_t count, int8_t scale, uint8_t* out) {
  const PowerOfTwo factors = power_of_two(-scale);
  if (!factors.single()) return sse2_kernels().encode(in, count, scale, out);
  encode_run(in, count, factors, out);
}

// What decoding at one scale needs: the subnormal codes' values M * 2^(scale
// - 10) by M, and the exponent offset of the normal codes.
struct DirectDecoding {
  __m256 subnormals;
  __m256i exponent_offset;
};

KELM_AVX2_INLINE DirectDecoding direct_decoding(int scale) {
  return {_mm256_mul_ps(_mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7),
                        _mm256_set1_ps(normal_power_of_two(scale - 10))),
          splat(direct_exponent_offset(scale))};
}

// Eight codes, sign-extended to 32 bits, to their floats; the NaN code comes
// out as -0.0. The fields below the sign go to bits 20..26; a normal code
// gets its exponent offset there, a subnormal one (exponent field 0) is
// looked up by its low three bits. Then the sign.
KELM_AVX2_INLINE __m256 decode_8(__m256i c, const DirectDecoding& d) {
  const __m256i fields = _mm256_and_si256(_mm256_slli_epi32(c, 20), splat(0x07F00000));
  const __m256i normal = _mm256_add_epi32(fields, d.exponent_offset);
  const __m256 subnormal = _mm256_permutevar8x32_ps(d.subnormals, c);
  const __m256i is_subnormal = _mm256_cmpgt_epi32(splat(0x00800000), fields);
  const __m256 magnitude =
      _mm256_blendv_ps(_mm256_castsi256_ps(normal), subnormal, _mm256_castsi256_ps(is_subnormal));
  return _mm256_or_ps(magnitude, _mm256_castsi256_ps(_mm256_and_si256(c, splat(SIGN_BIT))));
}

KELM_AVX2_INLINE __m256i load_8_codes(const uint8_t* in) {
  return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)));
}

KELM_AVX2_INLINE void decode_run(const uint8_t* in, std::size_t count, int scale, float* out) {
  const DirectDecoding d = direct_decoding(scale);
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    for (std::size_t k = 0; k < 32; k += 8)
      _mm256_storeu_ps(out + i + k, decode_8(load_8_codes(in + i + k), d));
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i nan = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(static_cast<char>(F143_NAN)));
    if (_mm256_movemask_epi8(nan) != 0) {
      for (std::size_t k = i; k < i + 32; ++k) {
        if (in[k] == F143_NAN) out[k] = float_of(CANONICAL_NAN_BITS);
      }
    }
  }
  for (; i + 8 <= count; i += 8) {
    const __m256i c = load_8_codes(in + i);
    const __m256i nan = _mm256_cmpeq_epi32(c, splat(0xFFFFFF80));
    _mm256_storeu_ps(
        out + i, _mm256_blendv_ps(decode_8(c, d), _mm256_castsi256_ps(splat(CANONICAL_NAN_BITS)),
                                  _mm256_castsi256_ps(nan)));
  }
  const PowerOfTwo factors = power_of_two(scale);
  decode_from(i, in, count, factors, out);
}

KELM_AVX2 void decode(const uint8_t* in, std::size_t count, int8_t scale, float* out) {
  if (!direct_decode(scale)) return sse2_kernels().decode(in, count, scale, out);
  decode_run(in, count, scale, out);
}

KELM_AVX2_INLINE __m256i biased_magnitude(const float* in) {
  const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  return _mm256_add_epi32(_mm256_and_si256(u, splat(ABS_MASK)), splat(MAXIMUM_BIAS));
}

// See MAXIMUM_BIAS.
KELM_AVX2_INLINE uint32_t maximum_run(const float* in, std::size_t count) {
  __m256i best[4] = {splat(MAXIMUM_BIAS), splat(MAXIMUM_BIAS), splat(MAXIMUM_BIAS),
                     splat(MAXIMUM_BIAS)};
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    for (std::size_t k = 0; k < 4; ++k) {
      best[k] = _mm256_max_epi32(best[k], biased_magnitude(in + i + 8 * k));
    }
  }
  for (; i + 8 <= count; i += 8) best[0] = _mm256_max_epi32(best[0], biased_magnitude(in + i));
  const __m256i all =
      _mm256_max_epi32(_mm256_max_epi32(best[0], best[1]), _mm256_max_epi32(best[2], best[3]));
  __m128i half = _mm_max_epi32(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
  half = _mm_max_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(1, 0, 3, 2)));
  half = _mm_max_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(2, 3, 0, 1)));
  uint32_t maximum = static_cast<uint32_t>(_mm_cvtsi128_si32(half)) - MAXIMUM_BIAS;
  return maximum_from(i, in, count, maximum);
}

KELM_AVX2 uint32_t maximum_bits(const float* in, std::size_t count) {
  return maximum_run(in, count);
}

// Eight vectors to one whose lane b holds the maximum of vector b's lanes:
// pairs are merged in-lane (32-bit, then 64-bit interleaves), then across the
// two 128-bit lanes; the result comes out in order.
KELM_AVX2_INLINE __m256i lane_maxima(const __m256i (&a)[8]) {
  __m256i pairs[4];
  for (int i = 0; i < 4; ++i) {
    pairs[i] = _mm256_max_epi32(_mm256_unpacklo_epi32(a[2 * i], a[2 * i + 1]),
                                _mm256_unpackhi_epi32(a[2 * i], a[2 * i + 1]));
  }
  __m256i quads[2];
  for (int i = 0; i < 2; ++i) {
    quads[i] = _mm256_max_epi32(_mm256_unpacklo_epi64(pairs[2 * i], pairs[2 * i + 1]),
                                _mm256_unpackhi_epi64(pairs[2 * i], pairs[2 * i + 1]));
  }
  return _mm256_max_epi32(_mm256_permute2x128_si256(quads[0], quads[1], 0x20),
                          _mm256_permute2x128_si256(quads[0], quads[1], 0x31));
}

// scale_for_maximum in every lane, for biased maxima (see MAXIMUM_BIAS).
KELM_AVX2_INLINE __m256i scales_for_maxima(__m256i biased) {
  const __m256i maximum =
      _mm256_sub_epi32(_mm256_max_epi32(biased, splat(MAXIMUM_BIAS)), splat(MAXIMUM_BIAS));
  // exponent - 127 - 7, plus 1 when the mantissa exceeds 1.875; a float
  // subnormal has exponent field 0 and ends at the clamp, -32.
  __m256i scale = _mm256_sub_epi32(_mm256_srli_epi32(maximum, 23), splat(127 + 7));
  const __m256i above =
      _mm256_cmpgt_epi32(_mm256_and_si256(maximum, splat(0x7FFFFF)), splat(0x700000));
  scale = _mm256_sub_epi32(scale, above);
  scale = _mm256_max_epi32(_mm256_min_epi32(scale, _mm256_set1_epi32(F143_MAX_SCALE)),
                           _mm256_set1_epi32(F143_MIN_SCALE));
  return _mm256_andnot_si256(_mm256_cmpeq_epi32(maximum, _mm256_setzero_si256()), scale);
}

// Eight blocks of kVectors * 8 values at once: the blocks' maxima are
// gathered into one vector, their scales chosen together, and the blocks,
// still in the first-level cache, encoded 32 values a step.
template <int kVectors>
KELM_AVX2_INLINE void encode_8_blocks(const float* in, uint8_t* codes, int8_t* scales) {
  constexpr int BLOCK = 8 * kVectors;
  __m256i maxima[8];
  for (int b = 0; b < 8; ++b) {
    maxima[b] = biased_magnitude(in + b * BLOCK);
    for (int k = 1; k < kVectors; ++k) {
      maxima[b] = _mm256_max_epi32(maxima[b], biased_magnitude(in + b * BLOCK + 8 * k));
    }
  }
  const __m256i scale = scales_for_maxima(lane_maxima(maxima));
  const __m128i words =
      _mm_packs_epi32(_mm256_castsi256_si128(scale), _mm256_extracti128_si256(scale, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(scales), _mm_packs_epi16(words, words));
  // 2^-scale by block, as floats.
  alignas(32) float factors[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(factors),
                     _mm256_slli_epi32(_mm256_sub_epi32(splat(127), scale), 23));
  for (int v = 0; v < 8 * kVectors; v += 4) {
    prefetch_ahead(in + 8 * v);
    encode_32(in + 8 * v, _mm256_set1_ps(factors[v / kVectors]),
              _mm256_set1_ps(factors[(v + 1) / kVectors]),
              _mm256_set1_ps(factors[(v + 2) / kVectors]),
              _mm256_set1_ps(factors[(v + 3) / kVectors]), codes + 8 * v);
  }
}

template <int kVectors>
KELM_AVX2_INLINE std::size_t encode_blocks_by_8(const float* in, std::size_t count, uint8_t* codes,
                                                int8_t* scales) {
  constexpr std::size_t GROUP = 8 * 8 * kVectors;
  std::size_t i = 0;
  for (; i + GROUP <= count; i += GROUP) {
    encode_8_blocks<kVectors>(in + i, codes + i, scales + i / (8 * kVectors));
  }
  return i;
}

// Each block's scale is chosen and the block encoded right after, while its
// values are still in the first-level cache. Blocks of 16, 32 and 64 values
// go eight at a time. Block scales lie in -32..31, so one factor always does.
KELM_AVX2 void encode_blocked(const float* values, std::size_t count, std::size_t block_size,
                              uint8_t* codes, int8_t* scales) {
  std::size_t done = 0;
  switch (block_size) {
    case 16:
      done = encode_blocks_by_8<2>(values, count, codes, scales);
      break;
    case 32:
      done = encode_blocks_by_8<4>(values, count, codes, scales);
      break;
    case 64:
      done = encode_blocks_by_8<8>(values, count, codes, scales);
      break;
    default:
      break;
  }
  scales += done / block_size;
  for (std::size_t start = done; start < count; start += block_size) {
    const std::size_t length = std::min(block_size, count - start);
    const int8_t scale = scale_for_maximum(maximum_run(values + start, length));
    *scales++ = scale;
    encode_run<true>(values + start, length, power_of_two(-scale), codes + start);
  }
}

KELM_AVX2 void decode_blocked(const uint8_t* codes, const int8_t* scales, std::size_t count,
                              std::size_t block_size, float* values) {
  for (std::size_t start = 0; start < count; start += block_size) {
    const std::size_t length = std::min(block_size, count - start);
    const int8_t scale = *scales++;
    if (direct_decode(scale)) {
      decode_run(codes + start, length, scale, values + start);
    } else {
      sse2_kernels().decode(codes + start, length, scale, values + start);
    }
  }
}

}  // namespace

const F143Kernels& avx2_kernels() {
  static constexpr F143Kernels kernels{encode, decode, maximum_bits, encode_blocked,
                                       decode_blocked};
  return kernels;
}

}  // namespace kelm_runtime::blocked_data::internal

#endif  // KELM_F143_X86
