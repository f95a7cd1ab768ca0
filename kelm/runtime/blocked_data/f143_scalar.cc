// The portable path: plain loops over the single-value conversions.
#include "kelm/runtime/blocked_data/internal/f143_kernels.h"

namespace kelm_runtime::blocked_data::internal {
namespace {

// Starting at index 0 sends every value through the single-value helper; negating the scale makes
// it multiply by 2^-scale before rounding.
void encode(const float* values, std::size_t count, int8_t scale, uint8_t* codes) {
  encode_from(0, values, count, power_of_two(-scale), codes);
}

// Multiplies each decoded code by 2^scale, the inverse of the encoder's factor.
void decode(const uint8_t* codes, std::size_t count, int8_t scale, float* values) {
  decode_from(0, codes, count, power_of_two(scale), values);
}

// The running maximum starts at 0, so an empty buffer returns 0.
uint32_t maximum_bits(const float* values, std::size_t count) {
  return maximum_from(0, values, count, 0);
}

}  // namespace

const F143Kernels& scalar_kernels() {
  // The blocked entries are built from the functions above: for each block, maximum_bits is taken,
  // then encode runs.
  static constexpr F143Kernels kernels{encode, decode, maximum_bits,
                                       encode_each_block<maximum_bits, encode>,
                                       decode_each_block<decode>};
  return kernels;
}

}  // namespace kelm_runtime::blocked_data::internal
