// The AVX-512 path (F, BW, VL, DQ): 16 values per vector, 64 per step, with
// masked loads and stores for the tails. Only these functions are compiled
// for AVX-512 (per-function target attributes), and they run only when the
// processor has it.
//
// Encoding follows encode_one step for step. Decoding builds each float's
// bits directly (see direct_decode), which gives the exact value, as
// decode_one does; the rare scales outside that range, and encoding at the
// two scales that need two factors, go to the SSE2 loops.
#include "kelm/runtime/blocked_data/internal/f143_kernels.h"

#if defined(KELM_F143_X86)

// g++ 12 reports its own AVX-512 intrinsics as reading an uninitialised
// variable once they are inlined (the self-initialised placeholder of
// _mm512_undefined_epi32); the warning is about the compiler's header, not
// this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>

#define KELM_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))
#define KELM_AVX512_INLINE \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"), always_inline)) inline

namespace kelm_runtime::blocked_data::internal {
namespace {

KELM_AVX512_INLINE __m512i splat(uint32_t value) {
  return _mm512_set1_epi32(static_cast<int32_t>(value));
}

// The lanes below `count` (at most 16).
KELM_AVX512_INLINE __mmask16 first_lanes(std::size_t count) {
  return static_cast<__mmask16>((1u << count) - 1);
}

// Sixteen floats to sixteen codes in 32-bit lanes, as encode_one.
KELM_AVX512_INLINE __m512i encode_16(__m512i u, __m512 factor) {
  const __m512i magnitude = _mm512_and_si512(u, splat(ABS_MASK));
  const __m512 scaled = _mm512_mul_ps(_mm512_castsi512_ps(magnitude), factor);
  const __m512i x = _mm512_castps_si512(scaled);
  const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(x, 20), splat(1));
  const __m512i normal =
      _mm512_srai_epi32(_mm512_add_epi32(_mm512_add_epi32(x, splat(ROUND_AND_REBIAS)), odd), 20);
  const __m512i subnormal = _mm512_sub_epi32(
      _mm512_castps_si512(_mm512_add_ps(scaled, _mm512_set1_ps(SUBNORMAL_ROUNDER))),
      splat(SUBNORMAL_ROUNDER_BITS));
  const __m512i capped = _mm512_min_epu32(subnormal, splat(SMALLEST_NORMAL_CODE));
  const __m512i code = _mm512_min_epi32(_mm512_max_epi32(normal, capped), splat(MAX_CODE));
  const __mmask16 signed_nonzero = _mm512_mask_test_epi32_mask(_mm512_movepi32_mask(u), code, code);
  const __m512i signed_code = _mm512_mask_or_epi32(code, signed_nonzero, code, splat(0x80));
  // NaN inputs are the only NaNs after scaling.
  const __mmask16 nan = _mm512_cmpgt_epu32_mask(magnitude, splat(INFINITY_BITS));
  return _mm512_mask_mov_epi32(signed_code, nan, splat(F143_NAN));
}

KELM_AVX512_INLINE __m512i load_16(const float* in) { return _mm512_loadu_si512(in); }

// The blocked encoding reads each block twice: for its maximum, and from the
// first-level cache to encode it. While it encodes, no load goes to memory,
// so every step of 64 values asks for the 256 bytes that the step
// PREFETCH_DISTANCE bytes (1024 values) further on will read. Without it,
// kelm_bench measured BM_F143OnPath/Avx512/EncodeBlocked/32 at 1.64x the
// memcpy instead of 1.01x (medians of 20 repetitions); blocks of 1024 showed
// no difference beyond the noise.
// Against 2048 and 8192 bytes ahead (BM_F143OnPath/Avx512/EncodeBlocked,
// medians of 12 runs each, interleaved on a busy machine), for 2048, 4096
// and 8192: blocks of 1024 took 8.17, 5.78 and 5.23 ms, blocks of 32 5.98,
// 5.49 and 5.33 ms; 8192 lies within the spread of 4096.
constexpr std::size_t PREFETCH_DISTANCE = 4096;

KELM_AVX512_INLINE void prefetch_ahead(const float* in) {
  const char* ahead = reinterpret_cast<const char*>(in) + PREFETCH_DISTANCE;
  for (int line = 0; line < 256; line += 64) _mm_prefetch(ahead + line, _MM_HINT_T0);
}

// Encodes 64 values, four vectors of 16, each under its own factor.
KELM_AVX512_INLINE void encode_64(const float* in, __m512 f0, __m512 f1, __m512 f2, __m512 f3,
                                  uint8_t* out) {
  const __m512i c0 = encode_16(load_16(in), f0);
  const __m512i c1 = encode_16(load_16(in + 16), f1);
  const __m512i c2 = encode_16(load_16(in + 32), f2);
  const __m512i c3 = encode_16(load_16(in + 48), f3);
  // In-lane packs leave groups of four codes out of order; one permutation
  // puts them right.
  const __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(c0, c1), _mm512_packs_epi32(c2, c3));
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  _mm512_storeu_si512(out, _mm512_permutexvar_epi32(order, bytes));
}

// Encodes under a single factor (every scale but -128 and 127): 64 values a
// step, then 16 at a time, then the masked tail.
template <bool kPrefetch = false>
KELM_AVX512_INLINE void encode_run(const float* in, std::size_t count, float factor_value,
                                   uint8_t* out) {
  const __m512 factor = _mm512_set1_ps(factor_value);
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    if constexpr (kPrefetch) prefetch_ahead(in + i);
    encode_64(in + i, factor, factor, factor, factor, out + i);
  }
  for (; i + 16 <= count; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm512_cvtepi32_epi8(encode_16(load_16(in + i), factor)));
  }
  if (i < count) {
    const __mmask16 lanes = first_lanes(count - i);
    _mm512_mask_cvtepi32_storeu_epi8(out + i, lanes,
                                     encode_16(_mm512_maskz_loadu_epi32(lanes, in + i), factor));
  }
}

KELM_AVX512 void encode(const float* in, std::size_t count, int8_t scale, uint8_t* out) {
  const PowerOfTwo factors = power_of_two(-scale);
  if (!factors.single()) return sse2_kernels().encode(in, count, scale, out);
  encode_run(in, count, factors.first, out);
}

// What decoding at one scale needs: the subnormal codes' values M * 2^(scale
// - 10) by M (twice over, as the lookup reads four index bits), and the
// exponent offset of the normal codes.
struct DirectDecoding {
  __m512 subnormals;
  __m512i exponent_offset;
};

KELM_AVX512_INLINE DirectDecoding direct_decoding(int scale) {
  return {_mm512_mul_ps(_mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7),
                        _mm512_set1_ps(normal_power_of_two(scale - 10))),
          splat(direct_exponent_offset(scale))};
}

// Sixteen codes, sign-extended to 32 bits, to their floats. The fields below
// the sign go to bits 20..26; a normal code gets its exponent offset there, a
// subnormal one (exponent field 0, so index bit 3 is clear) is looked up by
// its low bits. Then the sign, and the NaN code.
KELM_AVX512_INLINE __m512 decode_16(__m512i c, const DirectDecoding& d) {
  const __m512i fields = _mm512_and_si512(_mm512_slli_epi32(c, 20), splat(0x07F00000));
  const __m512i normal = _mm512_add_epi32(fields, d.exponent_offset);
  const __mmask16 is_subnormal = _mm512_cmplt_epu32_mask(fields, splat(0x00800000));
  const __m512 magnitude =
      _mm512_mask_permutexvar_ps(_mm512_castsi512_ps(normal), is_subnormal, c, d.subnormals);
  // magnitude | (c & SIGN_BIT)
  const __m512i value =
      _mm512_ternarylogic_epi32(_mm512_castps_si512(magnitude), c, splat(SIGN_BIT), 0xF8);
  const __mmask16 nan = _mm512_cmpeq_epi32_mask(c, splat(0xFFFFFF80));
  return _mm512_castsi512_ps(_mm512_mask_mov_epi32(value, nan, splat(CANONICAL_NAN_BITS)));
}

KELM_AVX512_INLINE void decode_run(const uint8_t* in, std::size_t count, int scale, float* out) {
  const DirectDecoding d = direct_decoding(scale);
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    for (std::size_t k = 0; k < 64; k += 16) {
      const __m512i c =
          _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + k)));
      _mm512_storeu_ps(out + i + k, decode_16(c, d));
    }
  }
  for (; i + 16 <= count; i += 16) {
    const __m512i c =
        _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    _mm512_storeu_ps(out + i, decode_16(c, d));
  }
  if (i < count) {
    const __mmask16 lanes = first_lanes(count - i);
    const __m512i c = _mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(lanes, in + i));
    _mm512_mask_storeu_ps(out + i, lanes, decode_16(c, d));
  }
}

KELM_AVX512 void decode(const uint8_t* in, std::size_t count, int8_t scale, float* out) {
  if (!direct_decode(scale)) return sse2_kernels().decode(in, count, scale, out);
  decode_run(in, count, scale, out);
}

// See MAXIMUM_BIAS.
KELM_AVX512_INLINE __m512i biased_magnitude(__m512i u) {
  return _mm512_add_epi32(_mm512_and_si512(u, splat(ABS_MASK)), splat(MAXIMUM_BIAS));
}

KELM_AVX512_INLINE uint32_t maximum_run(const float* in, std::size_t count) {
  __m512i best[4] = {splat(MAXIMUM_BIAS), splat(MAXIMUM_BIAS), splat(MAXIMUM_BIAS),
                     splat(MAXIMUM_BIAS)};
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    for (std::size_t k = 0; k < 4; ++k) {
      best[k] = _mm512_max_epi32(best[k], biased_magnitude(load_16(in + i + 16 * k)));
    }
  }
  for (; i + 16 <= count; i += 16) {
    best[0] = _mm512_max_epi32(best[0], biased_magnitude(load_16(in + i)));
  }
  if (i < count) {
    // Lanes left out load as +0.0, which is no larger than the start.
    const __m512i u = _mm512_maskz_loadu_epi32(first_lanes(count - i), in + i);
    best[1] = _mm512_max_epi32(best[1], biased_magnitude(u));
  }
  const __m512i all =
      _mm512_max_epi32(_mm512_max_epi32(best[0], best[1]), _mm512_max_epi32(best[2], best[3]));
  return static_cast<uint32_t>(_mm512_reduce_max_epi32(all)) - MAXIMUM_BIAS;
}

KELM_AVX512 uint32_t maximum_bits(const float* in, std::size_t count) {
  return maximum_run(in, count);
}

// Sixteen vectors to one whose lane b holds the maximum of vector b's lanes:
// pairs are merged in-lane (32-bit, then 64-bit interleaves), then across
// the four 128-bit lanes; the result comes out in order.
KELM_AVX512_INLINE __m512i lane_maxima(const __m512i (&a)[16]) {
  __m512i pairs[8];
  for (int i = 0; i < 8; ++i) {
    pairs[i] = _mm512_max_epi32(_mm512_unpacklo_epi32(a[2 * i], a[2 * i + 1]),
                                _mm512_unpackhi_epi32(a[2 * i], a[2 * i + 1]));
  }
  __m512i quads[4];
  for (int i = 0; i < 4; ++i) {
    quads[i] = _mm512_max_epi32(_mm512_unpacklo_epi64(pairs[2 * i], pairs[2 * i + 1]),
                                _mm512_unpackhi_epi64(pairs[2 * i], pairs[2 * i + 1]));
  }
  __m512i halves[2];
  for (int i = 0; i < 2; ++i) {
    halves[i] = _mm512_max_epi32(
        _mm512_shuffle_i32x4(quads[2 * i], quads[2 * i + 1], _MM_SHUFFLE(2, 0, 2, 0)),
        _mm512_shuffle_i32x4(quads[2 * i], quads[2 * i + 1], _MM_SHUFFLE(3, 1, 3, 1)));
  }
  return _mm512_max_epi32(_mm512_shuffle_i32x4(halves[0], halves[1], _MM_SHUFFLE(2, 0, 2, 0)),
                          _mm512_shuffle_i32x4(halves[0], halves[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// scale_for_maximum in every lane, for biased maxima (see MAXIMUM_BIAS).
KELM_AVX512_INLINE __m512i scales_for_maxima(__m512i biased) {
  const __m512i maximum =
      _mm512_sub_epi32(_mm512_max_epi32(biased, splat(MAXIMUM_BIAS)), splat(MAXIMUM_BIAS));
  // exponent - 127 - 7, plus 1 when the mantissa exceeds 1.875; a float
  // subnormal has exponent field 0 and ends at the clamp, -32.
  __m512i scale = _mm512_sub_epi32(_mm512_srli_epi32(maximum, 23), splat(127 + 7));
  const __mmask16 above =
      _mm512_cmpgt_epu32_mask(_mm512_and_si512(maximum, splat(0x7FFFFF)), splat(0x700000));
  scale = _mm512_mask_add_epi32(scale, above, scale, splat(1));
  scale = _mm512_max_epi32(_mm512_min_epi32(scale, splat(F143_MAX_SCALE)),
                           _mm512_set1_epi32(F143_MIN_SCALE));
  return _mm512_maskz_mov_epi32(_mm512_test_epi32_mask(maximum, maximum), scale);
}

// Sixteen blocks of kVectors * 16 values at once: the blocks' maxima are
// gathered into one vector, their scales chosen together, and the blocks,
// still in the first-level cache, encoded 64 values a step.
template <int kVectors>
KELM_AVX512_INLINE void encode_16_blocks(const float* in, uint8_t* codes, int8_t* scales) {
  constexpr int BLOCK = 16 * kVectors;
  __m512i maxima[16];
  for (int b = 0; b < 16; ++b) {
    maxima[b] = biased_magnitude(load_16(in + b * BLOCK));
    for (int k = 1; k < kVectors; ++k) {
      maxima[b] = _mm512_max_epi32(maxima[b], biased_magnitude(load_16(in + b * BLOCK + 16 * k)));
    }
  }
  const __m512i scale = scales_for_maxima(lane_maxima(maxima));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(scales), _mm512_cvtepi32_epi8(scale));
  // 2^-scale by block, as floats.
  alignas(64) float factors[16];
  _mm512_store_si512(factors, _mm512_slli_epi32(_mm512_sub_epi32(splat(127), scale), 23));
  for (int v = 0; v < 16 * kVectors; v += 4) {
    prefetch_ahead(in + 16 * v);
    encode_64(in + 16 * v, _mm512_set1_ps(factors[v / kVectors]),
              _mm512_set1_ps(factors[(v + 1) / kVectors]),
              _mm512_set1_ps(factors[(v + 2) / kVectors]),
              _mm512_set1_ps(factors[(v + 3) / kVectors]), codes + 16 * v);
  }
}

template <int kVectors>
KELM_AVX512_INLINE std::size_t encode_blocks_by_16(const float* in, std::size_t count,
                                                   uint8_t* codes, int8_t* scales) {
  constexpr std::size_t GROUP = 16 * 16 * kVectors;
  std::size_t i = 0;
  for (; i + GROUP <= count; i += GROUP) {
    encode_16_blocks<kVectors>(in + i, codes + i, scales + i / (16 * kVectors));
  }
  return i;
}

// Each block's scale is chosen and the block encoded right after, while its
// values are still in the first-level cache. Blocks of 16, 32 and 64 values
// go sixteen at a time. Block scales lie in -32..31, so one factor always
// does.
KELM_AVX512 void encode_blocked(const float* values, std::size_t count, std::size_t block_size,
                                uint8_t* codes, int8_t* scales) {
  std::size_t done = 0;
  switch (block_size) {
    case 16:
      done = encode_blocks_by_16<1>(values, count, codes, scales);
      break;
    case 32:
      done = encode_blocks_by_16<2>(values, count, codes, scales);
      break;
    case 64:
      done = encode_blocks_by_16<4>(values, count, codes, scales);
      break;
    default:
      break;
  }
  scales += done / block_size;
  for (std::size_t start = done; start < count; start += block_size) {
    const std::size_t length = std::min(block_size, count - start);
    const int8_t scale = scale_for_maximum(maximum_run(values + start, length));
    *scales++ = scale;
    encode_run<true>(values + start, length, normal_power_of_two(-scale), codes + start);
  }
}

KELM_AVX512 void decode_blocked(const uint8_t* codes, const int8_t* scales, std::size_t count,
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

const F143Kernels& avx512_kernels() {
  static constexpr F143Kernels kernels{encode, decode, maximum_bits, encode_blocked,
                                       decode_blocked};
  return kernels;
}

}  // namespace kelm_runtime::blocked_data::internal

#endif  // KELM_F143_X86
