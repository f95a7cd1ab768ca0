/*
 * Converts floats to one-byte f143 codes with an int8 power-of-two scale and back, on one of
 * several instruction-set paths. detect_paths lists the paths this machine can run, starting with
 * Scalar and adding x86 paths as the processor reports them, and supported() caches that list
 * once. The public functions without a path use dispatched_kernels, the last path found; the
 * internal ones take an explicit path, which kernels_of checks. Every encode and decode first
 * checks sizes, block count and buffer overlap, returning a Result error before any kernel touches
 * memory.
 */
#include "kelm/runtime/blocked_data/f143.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "kelm/runtime/blocked_data/internal/f143_kernels.h"
#include "kelm/runtime/blocked_data/internal/f143_paths.h"

namespace kelm_runtime::blocked_data {
namespace internal {
namespace {

// Room for four entries: Scalar plus at most three x86 paths, which is every add detect_paths can
// make.
struct SupportedPaths {
  std::array<F143Path, 4> paths{};
  std::size_t count = 0;

  void add(F143Path path) { paths[count++] = path; }
};

// Order matters: f143_dispatched_path takes the last entry. Scalar always comes first, so the list
// is never empty.
SupportedPaths detect_paths() {
  SupportedPaths result;
  result.add(F143Path::Scalar);
#if defined(KELM_F143_X86)
  // Added without a runtime check whenever KELM_F143_X86 is defined.
  result.add(F143Path::Sse2);
  // The processor's feature bits, with the operating system's consent to
  // the wider register state, as the compiler's runtime reads them.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) result.add(F143Path::Avx2);
  // The Avx512 path needs all four of these subsets together.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq")) {
    result.add(F143Path::Avx512);
  }
#endif
  return result;
}

// Detected once, on first use; the initialisation of a function-local static
// is thread-safe, and the result never changes afterwards.
const SupportedPaths& supported() {
  static const SupportedPaths paths = detect_paths();
  return paths;
}

bool is_supported(F143Path path) {
  const SupportedPaths& all = supported();
  for (std::size_t i = 0; i < all.count; ++i) {
    if (all.paths[i] == path) return true;
  }
  return false;
}

const F143Kernels& kernels_of(F143Path path) {
  // An explicitly requested path the machine lacks is reported to internal_error instead of
  // reaching its kernels.
  if (!is_supported(path)) {
    internal_error(fmt::format("f143 path {} is not supported here", f143_path_name(path)));
  }
  switch (path) {
#if defined(KELM_F143_X86)
    case F143Path::Sse2:
      return sse2_kernels();
    case F143Path::Avx2:
      return avx2_kernels();
    case F143Path::Avx512:
      return avx512_kernels();
#endif
    // Scalar, and any path without a case in this build, use the scalar kernels.
    default:
      return scalar_kernels();
  }
}

const F143Kernels& dispatched_kernels() {
  // The reference is bound once on first call; later calls reuse the same kernel table without
  // detecting again.
  static const F143Kernels& kernels = kernels_of(f143_dispatched_path());
  return kernels;
}

// Whether two byte ranges share memory. Empty ranges share nothing.
bool overlapping(const void* a, std::size_t a_bytes, const void* b, std::size_t b_bytes) {
  const auto a_start = reinterpret_cast<std::uintptr_t>(a);
  const auto b_start = reinterpret_cast<std::uintptr_t>(b);
  // Ranges are half-open in bytes. For example, a = 100 with 8 bytes and b = 108 do not overlap,
  // because 108 < 108 is false.
  return a_bytes != 0 && b_bytes != 0 && a_start < b_start + b_bytes && b_start < a_start + a_bytes;
}

Result<void> overlap_error() { return fail("f143 input and output buffers overlap"); }

Result<void> check_encode_buffers(std::span<const float> values, std::span<const uint8_t> codes) {
  // One code per value; size_bytes below then differ by the element widths, which the overlap test
  // handles in bytes.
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

int8_t scale_with(const F143Kernels& kernels, std::span<const float> values) {
  // The scale comes from the largest magnitude the kernel finds, as bits handed to
  // scale_for_maximum.
  return scale_for_maximum(kernels.maximum_bits(values.data(), values.size()));
}

Result<void> encode_with(const F143Kernels& kernels, std::span<const float> values, int8_t scale,
                         std::span<uint8_t> codes) {
  if (Result<void> checked = check_encode_buffers(values, codes); !checked) return checked;
  kernels.encode(values.data(), values.size(), scale, codes.data());
  return {};
}

Result<void> decode_with(const F143Kernels& kernels, std::span<const uint8_t> codes, int8_t scale,
                         std::span<float> values) {
  if (Result<void> checked = check_decode_buffers(codes, values); !checked) return checked;
  kernels.decode(codes.data(), codes.size(), scale, values.data());
  return {};
}

Result<void> encode_blocked_with(const F143Kernels& kernels, std::span<const float> values,
                                 std::size_t block_size, std::span<uint8_t> codes,
                                 std::span<int8_t> scales) {
  // The block count is checked first, so a zero block size fails before any buffer check.
  const Result<std::size_t> blocks = f143_block_count(values.size(), block_size);
  if (!blocks) return std::unexpected(blocks.error());
  if (Result<void> checked = check_encode_buffers(values, codes); !checked) return checked;
  if (Result<void> checked = check_scale_count(*blocks, scales.size()); !checked) return checked;
  // Scales may overlap neither the input nor the codes, since the kernel writes scales and codes
  // together.
  if (overlapping(values.data(), values.size_bytes(), scales.data(), scales.size_bytes()) ||
      overlapping(codes.data(), codes.size_bytes(), scales.data(), scales.size_bytes())) {
    return overlap_error();
  }
  kernels.encode_blocked(values.data(), values.size(), block_size, codes.data(), scales.data());
  return {};
}

Result<void> decode_blocked_with(const F143Kernels& kernels, std::span<const uint8_t> codes,
                                 std::span<const int8_t> scales, std::size_t block_size,
                                 std::span<float> values) {
  const Result<std::size_t> blocks = f143_block_count(codes.size(), block_size);
  if (!blocks) return std::unexpected(blocks.error());
  if (Result<void> checked = check_decode_buffers(codes, values); !checked) return checked;
  if (Result<void> checked = check_scale_count(*blocks, scales.size()); !checked) return checked;
  if (overlapping(scales.data(), scales.size_bytes(), values.data(), values.size_bytes()))
    return overlap_error();
  // The decode kernel takes scales before the count, unlike encode_blocked.
  kernels.decode_blocked(codes.data(), scales.data(), codes.size(), block_size, values.data());
  return {};
}

}  // namespace

std::string_view f143_path_name(F143Path path) {
  switch (path) {
    case F143Path::Scalar:
      return "Scalar";
    case F143Path::Sse2:
      return "Sse2";
    case F143Path::Avx2:
      return "Avx2";
    case F143Path::Avx512:
      return "Avx512";
  }
  // Reached only for a value outside the four enumerators.
  return "Unknown";
}

std::span<const F143Path> f143_supported_paths() {
  const SupportedPaths& all = supported();
  // The span views the static cached array, so it stays valid for the life of the program.
  return std::span(all.paths).first(all.count);
}

// back() is the widest detected path and is always defined, because Scalar is always present.
F143Path f143_dispatched_path() { return f143_supported_paths().back(); }

int8_t f143_scale(F143Path path, std::span<const float> values) {
  return scale_with(kernels_of(path), values);
}

Result<void> f143_encode(F143Path path, std::span<const float> values, int8_t scale,
                         std::span<uint8_t> codes) {
  return encode_with(kernels_of(path), values, scale, codes);
}

Result<void> f143_decode(F143Path path, std::span<const uint8_t> codes, int8_t scale,
                         std::span<float> values) {
  return decode_with(kernels_of(path), codes, scale, values);
}

Result<void> f143_encode_blocked(F143Path path, std::span<const float> values,
                                 std::size_t block_size, std::span<uint8_t> codes,
                                 std::span<int8_t> scales) {
  return encode_blocked_with(kernels_of(path), values, block_size, codes, scales);
}

Result<void> f143_decode_blocked(F143Path path, std::span<const uint8_t> codes,
                                 std::span<const int8_t> scales, std::size_t block_size,
                                 std::span<float> values) {
  return decode_blocked_with(kernels_of(path), codes, scales, block_size, values);
}

}  // namespace internal

using internal::dispatched_kernels;

uint8_t f143_from_f32(float value, int8_t scale) {
  // Encoding multiplies by 2^-scale and decoding by 2^scale, so the same scale round-trips.
  return internal::encode_one(value, internal::power_of_two(-scale));
}

float f143_to_f32(uint8_t bits, int8_t scale) {
  return internal::decode_one(bits, internal::power_of_two(scale));
}

int8_t f143_scale(std::span<const float> values) {
  return internal::scale_with(dispatched_kernels(), values);
}

Result<void> f143_encode(std::span<const float> values, int8_t scale, std::span<uint8_t> codes) {
  return internal::encode_with(dispatched_kernels(), values, scale, codes);
}

Result<void> f143_decode(std::span<const uint8_t> codes, int8_t scale, std::span<float> values) {
  return internal::decode_with(dispatched_kernels(), codes, scale, values);
}

Result<std::size_t> f143_block_count(std::size_t value_count, std::size_t block_size) {
  if (block_size == 0) return fail("f143 block size must not be zero");
  // Written so that it cannot overflow for any value count.
  return value_count / block_size + (value_count % block_size != 0 ? 1 : 0);
}

Result<void> f143_encode_blocked(std::span<const float> values, std::size_t block_size,
                                 std::span<uint8_t> codes, std::span<int8_t> scales) {
  return internal::encode_blocked_with(dispatched_kernels(), values, block_size, codes, scales);
}

Result<void> f143_decode_blocked(std::span<const uint8_t> codes, std::span<const int8_t> scales,
                                 std::size_t block_size, std::span<float> values) {
  return internal::decode_blocked_with(dispatched_kernels(), codes, scales, block_size, values);
}

}  // namespace kelm_runtime::blocked_data
