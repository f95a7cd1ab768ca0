#include "kelm/runtime/blocked_data/f143.h"

#include <gtest/gtest.h>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kelm/runtime/blocked_data/internal/f143_paths.h"

namespace kelm_runtime::blocked_data {
namespace internal {

void PrintTo(F143Path path, std::ostream* out) { *out << f143_path_name(path); }

}  // namespace internal

namespace {

using internal::F143Path;

// Every buffer test runs on each path this machine supports (the widest of
// them is the one the public functions use), calling the buffer functions
// with the path forced.
std::vector<F143Path> paths() {
  const std::span<const F143Path> supported = internal::f143_supported_paths();
  return {supported.begin(), supported.end()};
}

std::string path_test_name(const testing::TestParamInfo<F143Path>& info) {
  return std::string(internal::f143_path_name(info.param));
}

class F143CodesTest : public testing::TestWithParam<F143Path> {};
class F143ScaleTest : public testing::TestWithParam<F143Path> {};
class F143BufferTest : public testing::TestWithParam<F143Path> {};
class F143BlockedTest : public testing::TestWithParam<F143Path> {};

INSTANTIATE_TEST_SUITE_P(Paths, F143CodesTest, testing::ValuesIn(paths()), path_test_name);
INSTANTIATE_TEST_SUITE_P(Paths, F143ScaleTest, testing::ValuesIn(paths()), path_test_name);
INSTANTIATE_TEST_SUITE_P(Paths, F143BufferTest, testing::ValuesIn(paths()), path_test_name);
INSTANTIATE_TEST_SUITE_P(Paths, F143BlockedTest, testing::ValuesIn(paths()), path_test_name);

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

float float_of(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t bits_of(float value) { return std::bit_cast<uint32_t>(value); }

// The value of a code before scaling, straight from the format's table.
double code_value(uint8_t code) {
  const int sign = (code & 0x80) != 0 ? -1 : 1;
  const int exponent = (code >> 3) & 0xF;
  const int mantissa = code & 7;
  const double magnitude =
      exponent == 0 ? std::ldexp(mantissa, -10) : std::ldexp(1.0 + mantissa / 8.0, exponent - 8);
  return sign * magnitude;
}

// The exact decoded float: the code's value times 2^scale, rounded once.
float reference_decode(uint8_t code, int scale) {
  if (code == F143_NAN) return float_of(0x7FC00000);
  return std::ldexp(static_cast<float>(code_value(code)), scale);
}

// Where each code begins among the non-negative floats, worked out from the
// format's table independently of the library's bit arithmetic. Codes rise
// with the float's bits, so code c (1..127) starts at the first float at or
// above the midpoint between codes c - 1 and c, or just above that midpoint
// when c is odd (a tie goes to the even code). The midpoints are exact in
// double. Infinity lies at or above every start: it saturates to 0x7F.
std::array<uint32_t, 128> code_starts(int scale) {
  std::array<uint32_t, 128> starts{};
  for (int c = 1; c < 128; ++c) {
    const double midpoint = std::ldexp(
        (code_value(static_cast<uint8_t>(c - 1)) + code_value(static_cast<uint8_t>(c))) / 2, scale);
    float start = static_cast<float>(midpoint);  // the nearest float, or infinity
    if (static_cast<double>(start) < midpoint ||
        (static_cast<double>(start) == midpoint && c % 2 == 1)) {
      start = std::nextafter(start, INF);
    }
    starts[c] = bits_of(start);
  }
  return starts;
}

// ---------------------------------------------------------------------------
// Single values

TEST(F143FromF32Test, LandmarksTiesSaturationNanAndUnderflow) {
  struct Case {
    const char* name;
    float value;
    int scale;
    uint8_t code;
  };
  const Case cases[] = {
      {"7.0", 7.0f, 0, 0x56},
      {"7.25 ties to even mantissa", 7.25f, 0, 0x56},
      {"7.5", 7.5f, 0, 0x57},
      {"7.75 ties up into the next exponent", 7.75f, 0, 0x58},
      {"8.0", 8.0f, 0, 0x58},
      {"8.5 ties down", 8.5f, 0, 0x58},
      {"9.0", 9.0f, 0, 0x59},
      {"9.5 ties up", 9.5f, 0, 0x5A},
      {"zero", 0.0f, 0, 0x00},
      {"negative zero has no code of its own", -0.0f, 0, 0x00},
      {"nan", NaN, 0, 0x80},
      {"negative nan", -NaN, 0, 0x80},
      {"+infinity saturates", INF, 0, 0x7F},
      {"-infinity saturates", -INF, 0, 0xFF},
      {"1000 saturates", 1000.0f, 0, 0x7F},
      {"240", 240.0f, 0, 0x7F},
      {"-240", -240.0f, 0, 0xFF},
      {"largest float saturates", std::numeric_limits<float>::max(), 0, 0x7F},
      {"232 ties to even", 232.0f, 0, 0x7E},
      {"236 rounds to the maximum", 236.0f, 0, 0x7F},
      {"0.0075 rounds up to the smallest normal", 0.0075f, 0, 0x08},
      {"7.5 * 2^-10 ties across the normal boundary", 7.5f * 0x1p-10f, 0, 0x08},
      {"6.5 * 2^-10 ties to even subnormal", 6.5f * 0x1p-10f, 0, 0x06},
      {"2^-11 ties to zero", 0x1p-11f, 0, 0x00},
      {"just above 2^-11 rounds to the smallest code", std::nextafter(0x1p-11f, 1.0f), 0, 0x01},
      {"0.75 * 2^-10", 0.75f * 0x1p-10f, 0, 0x01},
      {"negative underflow is zero, not nan", -0.0001f, 0, 0x00},
      {"negative smallest subnormal", -0x1p-10f, 0, 0x81},
      {"smallest float subnormal", float_of(1), 0, 0x00},
      {"8 at scale 3 is 1", 8.0f, 3, 0x40},
      {"64 at scale 3 is 8", 64.0f, 3, 0x58},
      {"1 at scale -3 is 8", 1.0f, -3, 0x58},
      {"240 * 2^31", 0x1.ep38f, 31, 0x7F},
      {"2^-42 at scale -32 is the smallest code", 0x1p-42f, -32, 0x01},
      // 2^128 is no float: the scaling at -128 is still exact.
      {"zero at scale -128", 0.0f, -128, 0x00},
      {"2^-138 at scale -128", 0x1p-138f, -128, 0x01},
      {"-2^-125 at scale -128 is -8", -0x1p-125f, -128, 0xD8},
      {"240 * 2^-128 at scale -128", 0x1.ep-121f, -128, 0x7F},
      {"1.0 at scale -128 saturates", 1.0f, -128, 0x7F},
      {"nan at scale -128", NaN, -128, 0x80},
      {"largest float at scale 127 rounds up to 2", std::numeric_limits<float>::max(), 127, 0x48},
      {"1.0 at scale 127 underflows", 1.0f, 127, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f143_from_f32(c.value, static_cast<int8_t>(c.scale)), c.code);
  }
}

TEST(F143ToF32Test, Landmarks) {
  struct Case {
    uint8_t code;
    int scale;
    uint32_t bits;
  };
  const Case cases[] = {
      {0x00, 0, bits_of(0.0f)},
      {0x80, 0, 0x7FC00000},
      {0x80, -128, 0x7FC00000},
      {0x01, 0, bits_of(0.0009765625f)},
      {0x81, 0, bits_of(-0.0009765625f)},
      {0x07, 0, bits_of(7 * 0x1p-10f)},
      {0x08, 0, bits_of(0.0078125f)},
      {0x7F, 0, bits_of(240.0f)},
      {0xFF, 0, bits_of(-240.0f)},
      {0x58, 3, bits_of(64.0f)},
      {0x58, -3, bits_of(1.0f)},
      {0x01, -128, bits_of(0x1p-138f)},
      {0xFF, -128, bits_of(-0x1.ep-121f)},
      {0x7F, 120, bits_of(0x1.ep127f)},
      {0x7F, 121, bits_of(INF)},
      {0xFF, 127, bits_of(-INF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "code 0x" << std::hex << int{c.code} << std::dec << " scale " << c.scale);
    EXPECT_EQ(bits_of(f143_to_f32(c.code, static_cast<int8_t>(c.scale))), c.bits);
  }
}

// Every code at every scale: the single and the buffer decoder give the exact
// float bit for bit, and encoding the decoded value gives the code back
// wherever it decoded to a finite float.
TEST_P(F143CodesTest, EveryCodeAtEveryScaleDecodesExactlyAndReencodes) {
  const F143Path path = GetParam();
  std::array<uint8_t, 256> codes;
  for (int c = 0; c < 256; ++c) codes[c] = static_cast<uint8_t>(c);
  std::array<float, 256> decoded;
  std::array<uint8_t, 256> reencoded;
  for (int scale = -128; scale <= 127; ++scale) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    const auto s = static_cast<int8_t>(scale);
    ASSERT_TRUE(internal::f143_decode(path, codes, s, decoded).has_value());
    ASSERT_TRUE(internal::f143_encode(path, decoded, s, reencoded).has_value());
    for (int c = 0; c < 256; ++c) {
      const auto code = static_cast<uint8_t>(c);
      const uint32_t expected = bits_of(reference_decode(code, scale));
      ASSERT_EQ(bits_of(f143_to_f32(code, s)), expected) << "code " << c;
      ASSERT_EQ(bits_of(decoded[c]), expected) << "code " << c;
      if (std::isinf(decoded[c])) continue;
      ASSERT_EQ(f143_from_f32(decoded[c], s), code) << "code " << c;
      ASSERT_EQ(reencoded[c], code) << "code " << c;
    }
  }
}

// ---------------------------------------------------------------------------
// Every float bit pattern: the buffer encoder of each path, and on the scalar
// path the single-value one too, against the reference. Each case sweeps a
// quarter of the magnitudes with both signs, so ctest can run the quarters in
// parallel. Sanitized and unoptimised builds sample every 127th magnitude.

#if defined(KELM_SANITIZED) || !defined(NDEBUG)
constexpr uint32_t SWEEP_STRIDE = 127;
#else
constexpr uint32_t SWEEP_STRIDE = 1;
#endif

struct Sweep {
  F143Path path;
  int scale;
  uint32_t quarter;
};

void PrintTo(const Sweep& sweep, std::ostream* out) {
  *out << internal::f143_path_name(sweep.path) << " scale " << sweep.scale << " quarter "
       << sweep.quarter;
}

class F143SweepTest : public testing::TestWithParam<Sweep> {};

TEST_P(F143SweepTest, EncodesEveryFloatAsTheReference) {
  const auto [path, scale, quarter] = GetParam();
  const auto s = static_cast<int8_t>(scale);
  constexpr uint64_t QUARTER = uint64_t{1} << 29;
  constexpr uint32_t SIGN = 0x80000000;
  constexpr std::size_t CHUNK = 1 << 16;  // magnitudes per buffer call
  const uint64_t begin = quarter * QUARTER;
  const uint64_t end = begin + QUARTER;
  // The single-value function does not depend on the path; one path checks it.
  const bool check_single = path == F143Path::Scalar;

  const std::array<uint32_t, 128> starts = code_starts(scale);
  uint32_t code = 0;  // the code of the magnitude last checked; magnitudes ascend
  // Each magnitude, then its negation.
  std::vector<float> values(2 * CHUNK);
  std::vector<uint8_t> expected(2 * CHUNK);
  std::vector<uint8_t> codes(2 * CHUNK);
  int failures = 0;
  for (uint64_t first = begin; first < end && failures < 10; first += CHUNK * SWEEP_STRIDE) {
    const auto count = static_cast<std::size_t>(
        std::min<uint64_t>(CHUNK, (end - first + SWEEP_STRIDE - 1) / SWEEP_STRIDE));
    for (std::size_t i = 0; i < count; ++i) {
      const auto magnitude = static_cast<uint32_t>(first + i * SWEEP_STRIDE);
      while (code < 127 && magnitude >= starts[code + 1]) ++code;
      const uint32_t positive = magnitude > bits_of(INF) ? F143_NAN : code;
      values[2 * i] = float_of(magnitude);
      values[2 * i + 1] = float_of(magnitude | SIGN);
      expected[2 * i] = static_cast<uint8_t>(positive);
      expected[2 * i + 1] =
          static_cast<uint8_t>(positive == 0 || positive == F143_NAN ? positive : positive | 0x80);
    }
    const std::size_t n = 2 * count;
    ASSERT_TRUE(
        internal::f143_encode(path, std::span(values).first(n), s, std::span(codes).first(n))
            .has_value());
    if (!check_single && std::equal(codes.begin(), codes.begin() + n, expected.begin())) continue;
    for (std::size_t i = 0; i < n && failures < 10; ++i) {
      const uint8_t single = check_single ? f143_from_f32(values[i], s) : expected[i];
      if (codes[i] == expected[i] && single == expected[i]) continue;
      ADD_FAILURE() << "bits 0x" << std::hex << bits_of(values[i]) << ": expected 0x"
                    << int{expected[i]} << ", buffer 0x" << int{codes[i]} << ", single 0x"
                    << int{single};
      ++failures;
    }
  }
}

std::vector<Sweep> sweeps() {
  std::vector<Sweep> result;
  for (F143Path path : paths()) {
    for (int scale : {0, -32, 31, -128}) {
      for (uint32_t quarter = 0; quarter < 4; ++quarter) result.push_back({path, scale, quarter});
    }
  }
  return result;
}

INSTANTIATE_TEST_SUITE_P(AllFloats, F143SweepTest, testing::ValuesIn(sweeps()),
                         [](const testing::TestParamInfo<Sweep>& info) {
                           const int scale = info.param.scale;
                           return std::string(internal::f143_path_name(info.param.path)) +
                                  (scale < 0 ? "ScaleMinus" + std::to_string(-scale)
                                             : "Scale" + std::to_string(scale)) +
                                  "Quarter" + std::to_string(info.param.quarter);
                         });

// ---------------------------------------------------------------------------
// Scale selection

TEST_P(F143ScaleTest, Blocks) {
  const F143Path path = GetParam();
  const float above_240 = std::nextafter(240.0f, INF);
  struct Case {
    const char* name;
    std::vector<float> block;
    int scale;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"all zeros", {0.0f, -0.0f, 0.0f}, 0},
      {"nothing finite", {NaN, INF, -INF}, 0},
      {"+-0.001", {0.001f, -0.001f}, -17},
      {"+-0.1", {0.1f, -0.1f}, -11},
      {"+-1", {1.0f, -1.0f}, -7},
      {"+-100", {100.0f, -100.0f}, -1},
      {"+-10000", {10000.0f, -10000.0f}, 6},
      {"infinity ignored", {INF, 1.0f}, -7},
      {"nan ignored", {NaN, 240.0f}, 0},
      {"negative maximum", {1.0f, -240.0f}, 0},
      {"241", {241.0f}, 1},
      {"one float step above 240", {above_240}, 1},
      {"one float step above 240 * 2^-20", {std::ldexp(above_240, -20)}, -19},
      {"240 * 2^-20 exactly", {0x1.ep-13f}, -20},
      {"just above 120", {std::nextafter(120.0f, INF)}, 0},
      {"120 goes to the next scale down", {120.0f}, -1},
      {"clamped at -32", {1e-30f}, -32},
      {"float subnormal", {float_of(1)}, -32},
      {"clamped at 31", {1e30f}, 31},
      {"largest float", {std::numeric_limits<float>::max()}, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::f143_scale(path, c.block), c.scale);
  }
}

// For maxima across every float binade, and the mantissas around 1.875 where
// the choice flips, the scale is the smallest that brings the maximum to at
// most 240, so the scaled maximum lies in (120, 240] unless a clamp applies.
TEST_P(F143ScaleTest, SmallestScaleThatFitsTheMaximum) {
  const F143Path path = GetParam();
  const uint32_t mantissas[] = {0, 1, 0x3FFFFF, 0x6FFFFF, 0x700000, 0x700001, 0x7FFFFE, 0x7FFFFF};
  for (uint32_t exponent = 1; exponent < 255; ++exponent) {
    for (uint32_t mantissa : mantissas) {
      const float maximum = float_of(exponent << 23 | mantissa);
      const int scale = internal::f143_scale(path, std::span<const float>(&maximum, 1));
      const double scaled = std::ldexp(static_cast<double>(maximum), -scale);
      SCOPED_TRACE(testing::Message() << "maximum " << maximum << " scale " << scale);
      ASSERT_GE(scale, F143_MIN_SCALE);
      ASSERT_LE(scale, F143_MAX_SCALE);
      if (scale < F143_MAX_SCALE) {
        ASSERT_LE(scaled, 240.0);
      }
      if (scale > F143_MIN_SCALE) {
        ASSERT_GT(scaled, 120.0);
      }
    }
  }
}

// The maximum may sit anywhere in the block: in the vector groups or in the
// tail, next to NaNs and infinities.
TEST_P(F143ScaleTest, MaximumFoundAtEveryPosition) {
  const F143Path path = GetParam();
  for (std::size_t size : {1u, 7u, 8u, 15u, 16u, 17u, 33u, 47u, 64u, 70u, 130u}) {
    for (std::size_t at = 0; at < size; ++at) {
      std::vector<float> block(size, -0.5f);
      for (std::size_t i = 0; i < size; i += 5) block[i] = i % 2 == 0 ? NaN : -INF;
      block[at] = -3.0f;
      SCOPED_TRACE(testing::Message() << "size " << size << " at " << at);
      ASSERT_EQ(internal::f143_scale(path, block), -6);
    }
  }
}

// ---------------------------------------------------------------------------
// Buffers and blocks

// Values over several binades with zeros, float subnormals, NaNs and infinities.
std::vector<float> mixed_values(std::size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> binade(-40, 40);
  std::uniform_int_distribution<int> kind(0, 99);
  std::vector<float> values(count);
  for (float& value : values) {
    switch (kind(random)) {
      case 0:
        value = 0.0f;
        break;
      case 1:
        value = float_of(static_cast<uint32_t>(random()) & 0x807FFFFF);
        break;
      case 2:
        value = NaN;
        break;
      case 3:
        value = -INF;
        break;
      default:
        value = std::ldexp(normal(random), binade(random));
    }
  }
  return values;
}

// Short and odd lengths at every start offset reach the scalar tails and the
// unaligned vector loads.
TEST_P(F143BufferTest, EveryLengthAndOffsetMatchesTheSingleValueFunctions) {
  const F143Path path = GetParam();
  std::vector<float> values = mixed_values(80, 1);
  values[6] = NaN;
  values[50] = -NaN;
  std::vector<uint8_t> codes(80);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37 + 11);
  codes[5] = codes[40] = F143_NAN;
  for (int scale : {-128, -117, -116, -20, 0, 3, 9, 120, 121, 127}) {
    const auto s = static_cast<int8_t>(scale);
    for (std::size_t offset = 0; offset < 4; ++offset) {
      for (std::size_t length = 0; offset + length <= 76; ++length) {
        SCOPED_TRACE(testing::Message()
                     << "scale " << scale << " offset " << offset << " length " << length);
        std::vector<uint8_t> encoded(length);
        std::vector<float> decoded(length);
        ASSERT_TRUE(
            internal::f143_encode(path, std::span(values).subspan(offset, length), s, encoded)
                .has_value());
        ASSERT_TRUE(
            internal::f143_decode(path, std::span(codes).subspan(offset, length), s, decoded)
                .has_value());
        for (std::size_t i = 0; i < length; ++i) {
          ASSERT_EQ(encoded[i], f143_from_f32(values[offset + i], s)) << i;
          ASSERT_EQ(bits_of(decoded[i]), bits_of(f143_to_f32(codes[offset + i], s))) << i;
        }
      }
    }
  }
}

// Blocks of 16, 32 and 64 values go eight at a time on the AVX2 path and
// sixteen at a time on the AVX-512 path: 2100 values hold two groups of
// sixteen blocks of 64 (four of eight) and a remainder. Values 64
// to 127 make blocks with nothing finite, only zeros and only float
// subnormals.
TEST_P(F143BlockedTest, EachBlockUsesItsOwnScaleAndDecodesBack) {
  const F143Path path = GetParam();
  std::vector<float> values = mixed_values(2100, 2);
  for (std::size_t i = 64; i < 80; ++i) values[i] = i % 2 == 0 ? NaN : -INF;
  for (std::size_t i = 80; i < 96; ++i) values[i] = 0.0f;
  for (std::size_t i = 96; i < 128; ++i) values[i] = float_of(static_cast<uint32_t>(i * 0x1234));
  for (std::size_t block_size : {1u, 7u, 16u, 32u, 33u, 64u, 100u, 2099u, 2100u, 4096u}) {
    SCOPED_TRACE(testing::Message() << "block size " << block_size);
    const std::size_t blocks = f143_block_count(values.size(), block_size).value();
    std::vector<uint8_t> codes(values.size());
    std::vector<int8_t> scales(blocks);
    std::vector<float> decoded(values.size());
    ASSERT_TRUE(internal::f143_encode_blocked(path, values, block_size, codes, scales).has_value());
    ASSERT_TRUE(
        internal::f143_decode_blocked(path, codes, scales, block_size, decoded).has_value());
    for (std::size_t block = 0; block < blocks; ++block) {
      const auto span = std::span(values).subspan(
          block * block_size, std::min(block_size, values.size() - block * block_size));
      ASSERT_EQ(scales[block], internal::f143_scale(F143Path::Scalar, span)) << "block " << block;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int8_t scale = scales[i / block_size];
      ASSERT_EQ(codes[i], f143_from_f32(values[i], scale)) << i;
      ASSERT_EQ(bits_of(decoded[i]), bits_of(f143_to_f32(codes[i], scale))) << i;
    }
  }
}

TEST(F143BlockCountTest, CoversEveryValue) {
  EXPECT_EQ(f143_block_count(0, 32), 0u);
  EXPECT_EQ(f143_block_count(32, 32), 1u);
  EXPECT_EQ(f143_block_count(33, 32), 2u);
  EXPECT_EQ(f143_block_count(SIZE_MAX, 2), SIZE_MAX / 2 + 1);
  EXPECT_EQ(f143_block_count(SIZE_MAX, SIZE_MAX), 1u);
  EXPECT_EQ(f143_block_count(5, 0).error().message, "f143 block size must not be zero");
}

#if defined(__SSE2__)
// Sets the flush-to-zero and denormals-are-zero modes for its lifetime.
class FlushModes {
 public:
  FlushModes() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | FLUSH_TO_ZERO | DENORMALS_ARE_ZERO); }
  ~FlushModes() { _mm_setcsr(saved_); }
  FlushModes(const FlushModes&) = delete;
  FlushModes& operator=(const FlushModes&) = delete;

 private:
  static constexpr unsigned FLUSH_TO_ZERO = 0x8000;
  static constexpr unsigned DENORMALS_ARE_ZERO = 0x0040;
  unsigned saved_;
};

struct Conversions {
  std::vector<uint8_t> encoded;  // buffer form, then single-value form
  std::vector<uint32_t> decoded;
  int scale_of_subnormals = 0;
  std::vector<uint8_t> block_codes;
  std::vector<int8_t> block_scales;

  bool operator==(const Conversions&) const = default;
};

// Host frameworks often turn those modes on for speed. They must not change a
// result at any scale from -115 up, which covers every scale f143_scale picks
// (below it, float subnormals become possible inputs and results). The codes
// with exponent field 0, float-subnormal inputs and blocks of float
// subnormals are where a careless bit trick would lose data.
TEST_P(F143BufferTest, FlushToZeroModesChangeNoResult) {
  const F143Path path = GetParam();
  std::vector<float> values = mixed_values(4096, 3);
  std::vector<uint8_t> codes(256);
  for (int c = 0; c < 256; ++c) codes[c] = static_cast<uint8_t>(c);
  std::vector<float> subnormals(32);
  for (std::size_t i = 0; i < subnormals.size(); ++i) {
    subnormals[i] = float_of(static_cast<uint32_t>(i * 0x3001 + 1) | (i % 2 == 0 ? 0 : 0x80000000));
  }
  const auto convert = [&](int scale) {
    const auto s = static_cast<int8_t>(scale);
    Conversions result;
    result.encoded.resize(2 * values.size());
    EXPECT_TRUE(
        internal::f143_encode(path, values, s, std::span(result.encoded).first(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
      result.encoded[values.size() + i] = f143_from_f32(values[i], s);
    }
    std::vector<float> decoded(codes.size());
    EXPECT_TRUE(internal::f143_decode(path, codes, s, decoded));
    for (uint8_t code : codes) decoded.push_back(f143_to_f32(code, s));
    for (float value : decoded) result.decoded.push_back(bits_of(value));
    result.scale_of_subnormals = internal::f143_scale(path, subnormals);
    result.block_codes.resize(values.size());
    result.block_scales.resize(f143_block_count(values.size(), 32).value());
    EXPECT_TRUE(
        internal::f143_encode_blocked(path, values, 32, result.block_codes, result.block_scales));
    return result;
  };
  for (int scale : {-115, -32, -7, 0, 31, 127}) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    const Conversions expected = convert(scale);
    ASSERT_EQ(expected.scale_of_subnormals, -32);
    Conversions flushed;
    {
      const FlushModes modes;
      flushed = convert(scale);
    }
    EXPECT_EQ(flushed.encoded, expected.encoded);
    EXPECT_EQ(flushed.decoded, expected.decoded);
    EXPECT_EQ(flushed.scale_of_subnormals, expected.scale_of_subnormals);
    EXPECT_EQ(flushed.block_codes, expected.block_codes);
    EXPECT_EQ(flushed.block_scales, expected.block_scales);
  }
}
#endif

// A failing call reports the first problem and writes nothing.
TEST(F143BufferCheckTest, BadBuffersFailWithoutWriting) {
  std::vector<float> values(8, 1.0f);
  std::vector<uint8_t> codes(8, 0xAA);
  std::vector<int8_t> scales(1, 99);
  std::vector<float> out(8, 5.0f);
  const auto fewer_codes = std::span(codes).first(7);
  const auto fewer_out = std::span(out).first(7);
  // Views of one buffer as floats and as bytes.
  std::vector<float> shared(8, 1.0f);
  const std::span<uint8_t> shared_bytes(reinterpret_cast<uint8_t*>(shared.data()) + 4, 8);
  const std::span<int8_t> shared_scales(reinterpret_cast<int8_t*>(codes.data()) + 7, 1);

  struct Case {
    const char* name;
    Result<void> result;
    const char* message;
  };
  const Case cases[] = {
      {"encode sizes", f143_encode(values, 0, fewer_codes),
       "f143 buffer size mismatch: 8 values and 7 codes"},
      {"decode sizes", f143_decode(codes, 0, fewer_out),
       "f143 buffer size mismatch: 8 codes and 7 values"},
      {"encode overlap", f143_encode(shared, 0, shared_bytes),
       "f143 input and output buffers overlap"},
      {"decode overlap", f143_decode(shared_bytes, 0, std::span(shared).first(8)),
       "f143 input and output buffers overlap"},
      {"blocked zero block size", f143_encode_blocked(values, 0, codes, scales),
       "f143 block size must not be zero"},
      {"blocked decode zero block size", f143_decode_blocked(codes, scales, 0, out),
       "f143 block size must not be zero"},
      {"blocked sizes", f143_encode_blocked(values, 8, fewer_codes, scales),
       "f143 buffer size mismatch: 8 values and 7 codes"},
      {"blocked decode sizes", f143_decode_blocked(codes, scales, 8, fewer_out),
       "f143 buffer size mismatch: 8 codes and 7 values"},
      {"too few scales", f143_encode_blocked(values, 4, codes, scales),
       "f143 scale count mismatch: 2 blocks and 1 scales"},
      {"too many scales", f143_decode_blocked(codes, std::vector<int8_t>(3), 4, out),
       "f143 scale count mismatch: 2 blocks and 3 scales"},
      {"scales overlap codes", f143_encode_blocked(values, 8, codes, shared_scales),
       "f143 input and output buffers overlap"},
      {"scales overlap values",
       f143_decode_blocked(std::vector<uint8_t>(4),
                           std::span<const int8_t>(reinterpret_cast<const int8_t*>(out.data()), 1),
                           4, std::span(out).first(4)),
       "f143 input and output buffers overlap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().message, c.message);
  }
  EXPECT_EQ(codes, std::vector<uint8_t>(8, 0xAA));
  EXPECT_EQ(scales, std::vector<int8_t>(1, 99));
  EXPECT_EQ(out, std::vector<float>(8, 5.0f));
  EXPECT_EQ(shared, std::vector<float>(8, 1.0f));
}

}  // namespace
}  // namespace kelm_runtime::blocked_data
