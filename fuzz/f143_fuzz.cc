// The f143 conversions against a model of the code table.
//
// The model scales exactly in double, finds the two codes around the value by
// magnitude and picks the nearer by comparing with their exact midpoint (ties
// to the even code), saturating at 240 and never producing the NaN code from
// a number. Decoding must equal the code's value times 2^scale rounded once;
// the scale must be the smallest that fits the block's largest magnitude.
// The buffer forms must equal the single-value functions value for value, and
// a failing call (size mismatch, overlapping buffers, zero block size, scale
// count mismatch) must leave every output byte as it was.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kelm/runtime/blocked_data/f143.h"

namespace {

namespace bd = kelm_runtime::blocked_data;

// The magnitude of code 0x00..0x7F before scaling.
double magnitude(uint8_t code) {
  // Bits 3 to 6 hold the exponent and bits 0 to 2 the mantissa. Exponent 0 gives even steps of
  // 2^-10, so code 0x07 is 7 * 2^-10. Code 0x08 continues the same grid at 2^-7, and code 0x7F is
  // 1.875 * 2^7 = 240, the largest magnitude.
  const int exponent = (code >> 3) & 0xF;
  const int mantissa = code & 7;
  return exponent == 0 ? std::ldexp(mantissa, -10) : std::ldexp(1.0 + mantissa / 8.0, exponent - 8);
}

// NaN is handled first. Every other input, infinities included, ends with a magnitude code of at
// most 0x7F plus the sign bit.
uint8_t model_encode(float value, int8_t scale) {
  if (std::isnan(value)) return bd::F143_NAN;
  // Scaling in double loses nothing for any float and any int8_t scale. The smallest float
  // subnormal 2^-149 times 2^-128, and the largest float times 2^127, both lie well inside
  // double's range.
  const double x = std::ldexp(static_cast<double>(value), -scale);  // exact
  const uint8_t sign = std::signbit(x) ? 0x80 : 0;
  const double m = std::fabs(x);
  uint8_t code;
  // Infinities also land here, since ldexp keeps them infinite, so they saturate to code 0x7F with
  // their sign.
  if (m >= 240.0) {
    code = 0x7F;
  } else {
    uint8_t k = 0;
    while (k < 0x7F && magnitude(k + 1) <= m) ++k;
    if (k == 0x7F) {
      code = k;
    } else {
      // The two neighbours differ by one grid step, so their sum and half are representable. For
      // codes 0x08 and 0x09 the midpoint is 1.0625 * 2^-7.
      const double middle = (magnitude(k) + magnitude(k + 1)) / 2;  // exact
      // An exact tie goes to the code with a clear low bit. At 1.5 * 2^-10, between codes 1 and 2,
      // k = 1 is odd, so the tie gives code 2.
      code = m < middle ? k : m > middle ? k + 1 : (k % 2 == 0 ? k : k + 1);
    }
  }
  // Dropping the sign on a zero magnitude makes -0.0 and tiny negatives encode as 0 rather than
  // 0x80.
  return code == 0 ? 0 : static_cast<uint8_t>(code | sign);
}

// The NaN code must decode to exactly the quiet bit pattern 0x7FC00000, because results are
// compared bit for bit.
float model_decode(uint8_t code, int8_t scale) {
  if (code == bd::F143_NAN) return std::bit_cast<float>(0x7FC00000u);
  // The only rounding is the float cast below. It can overflow, as 240 * 2^127 becomes infinity,
  // or fall into float subnormals and zero.
  const double m = std::ldexp(magnitude(code & 0x7F), scale);  // exact in double
  return static_cast<float>(code & 0x80 ? -m : m);
}

// Non-finite values are skipped. An empty block or an all-zero block yields scale 0. For a largest
// magnitude of 300, s = 0 allows only 240 but s = 1 allows 480, so the result is 1 when both lie
// in the allowed range. A magnitude too large for every scale gets the maximum.
int8_t model_scale(std::span<const float> values) {
  double largest = 0;
  for (float v : values) {
    if (std::isfinite(v)) largest = std::max(largest, std::fabs(static_cast<double>(v)));
  }
  if (largest == 0) return 0;
  for (int s = bd::F143_MIN_SCALE; s <= bd::F143_MAX_SCALE; ++s) {
    if (largest <= std::ldexp(240.0, s)) return static_cast<int8_t>(s);
  }
  return bd::F143_MAX_SCALE;
}

// Comparing bits makes a NaN match a NaN with the same pattern and tells +0.0 from -0.0, which ==
// cannot do.
bool same_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// Case 0 gives any bit pattern: NaNs, infinities and subnormals. Case 1 gives multiples of 2^-11
// up to about 0.25 in magnitude, shifted by 2^-40 to 2^40. Cases 2 and 3 give values up to 300,
// past the 240 saturation point.
float draw_float(FuzzedDataProvider& data) {
  switch (data.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return std::bit_cast<float>(data.ConsumeIntegral<uint32_t>());
    case 1:  // a code's value or a midpoint, scaled: the ties
      return static_cast<float>(
          std::ldexp(data.ConsumeIntegralInRange<int>(-511, 511) / 2.0 * std::ldexp(1.0, -10),
                     data.ConsumeIntegralInRange<int>(-40, 40)));
    default:
      return static_cast<float>(data.ConsumeFloatingPointInRange<double>(-300.0, 300.0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  // One draw in four takes any int8_t, so scales outside the block range also reach the
  // single-value functions.
  const auto scale =
      data.ConsumeIntegralInRange<int>(0, 3) == 0
          ? data.ConsumeIntegral<int8_t>()
          : data.ConsumeIntegralInRange<int8_t>(bd::F143_MIN_SCALE, bd::F143_MAX_SCALE);

  // Single values.
  for (int i = 0; i < 8; ++i) {
    const float value = draw_float(data);
    const uint8_t code = bd::f143_from_f32(value, scale);
    FUZZ_CHECK(
        code == model_encode(value, scale),
        fmt::format("encode {} (0x{:08x}) at scale {}: 0x{:02x} vs model 0x{:02x}", value,
                    std::bit_cast<uint32_t>(value), scale, code, model_encode(value, scale)));
    // Any byte is drawn here, including the NaN code and sign-bit codes.
    const auto any_code = data.ConsumeIntegral<uint8_t>();
    FUZZ_CHECK(same_bits(bd::f143_to_f32(any_code, scale), model_decode(any_code, scale)),
               fmt::format("decode 0x{:02x} at scale {}", any_code, scale));
  }

  // Buffers: one float store that the codes may share.
  const size_t count = data.ConsumeIntegralInRange<size_t>(0, 80);
  // The values are kept apart from the store because an overlapping encode may overwrite the
  // store's floats.
  std::vector<float> values(count);
  for (float& v : values) v = draw_float(data);
  const size_t block = data.ConsumeIntegralInRange<size_t>(0, 40);
  const bool overlap = data.ConsumeIntegralInRange<int>(0, 7) == 0;
  const size_t code_count = data.ConsumeIntegralInRange<int>(0, 7) == 0
                                ? data.ConsumeIntegralInRange<size_t>(0, 90)
                                : count;
  // The padding keeps the codes in bounds. They start at most count * 4 bytes in and need
  // code_count bytes. The store holds 4 * (code_count / 4 + 2) bytes past the floats, which is at
  // least code_count + 5.
  std::vector<float> store(count + code_count / 4 + 2);
  std::copy(values.begin(), values.end(), store.begin());
  // The 0xA5 fill, like the store snapshot, reveals any byte a failing call writes.
  std::vector<uint8_t> separate(code_count, 0xA5);
  const std::span<const float> in(store.data(), count);
  // The offset may equal count * 4, which puts the codes just past the input, so they overlap the
  // store without sharing the input's bytes.
  const std::span<uint8_t> codes =
      overlap ? std::span<uint8_t>(reinterpret_cast<uint8_t*>(store.data()) +
                                       data.ConsumeIntegralInRange<size_t>(0, count * 4),
                                   code_count)
              : std::span<uint8_t>(separate);
  // The codes never start before the input, so they share bytes with it exactly when they start
  // before its end and both spans are non-empty.
  const bool shares = overlap && code_count > 0 && count > 0 &&
                      codes.data() < reinterpret_cast<const uint8_t*>(in.data() + count);
  const std::vector<float> store_before = store;
  const std::vector<uint8_t> separate_before = separate;
  // memcmp is used for the store because a NaN float never compares equal with ==, even to itself.
  const auto unchanged = [&] {
    return std::memcmp(store.data(), store_before.data(), store.size() * sizeof(float)) == 0 &&
           separate == separate_before;
  };

  const auto encoded = bd::f143_encode(in, scale, codes);
  const std::string mismatch =
      fmt::format("f143 buffer size mismatch: {} values and {} codes", count, code_count);
  const std::string overlapping = "f143 input and output buffers overlap";
  // When both faults hold, either message is accepted. The two checks below pin the message when
  // only one fault holds.
  if (code_count != count || shares) {
    FUZZ_CHECK(
        !encoded && (encoded.error().message == mismatch || encoded.error().message == overlapping),
        encoded ? "encoded" : encoded.error().message);
    if (code_count != count && !shares) FUZZ_CHECK(encoded.error().message == mismatch);
    if (code_count == count && shares) FUZZ_CHECK(encoded.error().message == overlapping);
    FUZZ_CHECK(unchanged(), "a failing encode wrote");
    return 0;
  }
  // On success no output shares the input's bytes, and the codes are checked against the saved
  // values.
  FUZZ_CHECK(encoded.has_value(), encoded.error().message);
  for (size_t i = 0; i < count; ++i) {
    FUZZ_CHECK(codes[i] == bd::f143_from_f32(values[i], scale),
               fmt::format("buffer encode at {}", i));
  }
  // The 1.5f fill exposes any slot the decode leaves unwritten.
  std::vector<float> decoded(count, 1.5f);
  FUZZ_CHECK(bd::f143_decode(codes, scale, decoded).has_value(), "decode failed");
  for (size_t i = 0; i < count; ++i) {
    FUZZ_CHECK(same_bits(decoded[i], bd::f143_to_f32(codes[i], scale)),
               fmt::format("buffer decode at {}", i));
  }
  // One extra output slot forces a size mismatch. This message names codes before values, the
  // reverse of the encode message.
  std::vector<float> short_values(count + 1, 2.5f);
  const std::vector<float> short_before = short_values;
  const auto short_decode = bd::f143_decode(codes, scale, short_values);
  FUZZ_CHECK(!short_decode && short_values == short_before, "mismatched decode wrote");
  FUZZ_CHECK(short_decode.error().message ==
             fmt::format("f143 buffer size mismatch: {} codes and {} values", count, count + 1));

  // Blocked forms.
  const auto blocks = bd::f143_block_count(count, block);
  if (block == 0) {
    FUZZ_CHECK(!blocks && blocks.error().message == "f143 block size must not be zero");
  } else {
    FUZZ_CHECK(blocks && *blocks == (count + block - 1) / block, "block count");
  }
  // One draw in eight asks for one scale too many. With a zero block size there is no count, so 1
  // is used and the call must fail anyway.
  const size_t scale_count = blocks ? *blocks + (data.ConsumeIntegralInRange<int>(0, 7) == 0) : 1;
  std::vector<int8_t> scales(scale_count, 99);
  std::vector<uint8_t> blocked(count, 0x5A);
  const auto scales_before = scales;
  const auto blocked_before = blocked;
  const auto encoded_blocked = bd::f143_encode_blocked(values, block, blocked, scales);
  // Dereferencing blocks is only reached when block is non-zero, so the value is present.
  if (block == 0 || scale_count != *blocks) {
    FUZZ_CHECK(!encoded_blocked && scales == scales_before && blocked == blocked_before,
               "a failing blocked encode wrote");
    FUZZ_CHECK(encoded_blocked.error().message ==
                   (block == 0 ? std::string("f143 block size must not be zero")
                               : fmt::format("f143 scale count mismatch: {} blocks and {} scales",
                                             *blocks, scale_count)),
               encoded_blocked.error().message);
    return 0;
  }
  FUZZ_CHECK(encoded_blocked.has_value(), encoded_blocked.error().message);
  std::vector<float> round(count, 0.0f);
  FUZZ_CHECK(bd::f143_decode_blocked(blocked, scales, block, round).has_value(), "blocked decode");
  for (size_t b = 0; b < *blocks; ++b) {
    const auto part =
        std::span<const float>(values).subspan(b * block, std::min(block, count - b * block));
    // Each block's scale must match both the library's own scale function and the model.
    FUZZ_CHECK(scales[b] == bd::f143_scale(part) && scales[b] == model_scale(part),
               fmt::format("scale of block {}: {} vs model {}", b, scales[b], model_scale(part)));
    for (size_t i = 0; i < part.size(); ++i) {
      const size_t at = b * block + i;
      // A blocked code must equal the single-value encoding at its block's scale.
      FUZZ_CHECK(blocked[at] == bd::f143_from_f32(values[at], scales[b]), "blocked code");
      FUZZ_CHECK(same_bits(round[at], bd::f143_to_f32(blocked[at], scales[b])),
                 "blocked decode value");
    }
  }
  return 0;
}
