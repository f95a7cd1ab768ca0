// The portable path: plain loops over the single-value conversions.
#include <algorithm>

#include "kelm/runtime/blocked_data/internal/f143_kernels.h"

namespace kelm_runtime::blocked_data::internal {
namespace {

void encode(const float* values, std::size_t count, int8_t scale, uint8_t* codes) {
  const PowerOfTwo factors = power_of_two(-scale);
  for (std::size_t i = 0; i < count; ++i) codes[i] = encode_one(values[i], factors);
}

void decode(const uint8_t* codes, std::size_t count, int8_t scale, float* values) {
  const PowerOfTwo factors = power_of_two(scale);
  for (std::size_t i = 0; i < count; ++i) values[i] = decode_one(codes[i], factors);
}

uint32_t maximum_bits(const float* values, std::size_t count) {
  uint32_t maximum = 0;
  for (std::size_t i = 0; i < count; ++i)
    maximum = std::max(maximum, finite_magnitude_bits(values[i]));
  return maximum;
}

void encode_blocked(const float* values, std::size_t count, std::size_t block_size, uint8_t* codes,
                    int8_t* scales) {
  for (std::size_t start = 0; start < count; start += block_size) {
    const std::size_t length = std::min(block_size, count - start);
    const int8_t scale = scale_for_maximum(maximum_bits(values + start, length));
    *scales++ = scale;
    encode(values + start, length, scale, codes + start);
  }
}

void decode_blocked(const uint8_t* codes, const int8_t* scales, std::size_t count,
                    std::size_t block_size, float* values) {
  for (std::size_t start = 0; start < count; start += block_size) {
    decode(codes + start, std::min(block_size, count - start), *scales++, values + start);
  }
}

}  // namespace

const F143Kernels& scalar_kernels() {
  static constexpr F143Kernels kernels{encode, decode, maximum_bits, encode_blocked,
                                       decode_blocked};
  return kernels;
}

}  // namespace kelm_runtime::blocked_data::internal
