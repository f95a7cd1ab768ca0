// The code paths of the f143 buffer functions, for tests and benchmarks.
//
// The buffer functions of f143.h run on the widest path the processor offers,
// chosen once per process. Here each path can be named and forced, so that
// the tests hold every path the machine runs to the same exact results:
//
//   for (F143Path path : f143_supported_paths()) {
//     Result<void> ok = f143_encode(path, values, scale, codes);
//     ...
//   }
//
// Not installed: this is no part of the library's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kelm/runtime/blocked_data/f143.h"
#include "kelm/runtime/error.h"

namespace kelm_runtime::blocked_data::internal {

// Narrowest first. The x86-64 vector paths exist only in x86-64 builds.
enum class F143Path : uint8_t {
  Scalar,  // portable C++
  Sse2,    // 128-bit vectors, every x86-64 processor
  Avx2,    // 256-bit vectors
  Avx512,  // 512-bit vectors (AVX-512 F, BW, VL and DQ)
};

// "Scalar", "Sse2", "Avx2" or "Avx512".
[[nodiscard]] std::string_view f143_path_name(F143Path path);

// The paths this build has and this processor runs, narrowest first.
[[nodiscard]] std::span<const F143Path> f143_supported_paths();

// The path the functions of f143.h use: the last of f143_supported_paths().
[[nodiscard]] F143Path f143_dispatched_path();

// The buffer functions of f143.h on a forced path, with the same checks and
// results. A path that is not supported is a programming error (internal
// error).
[[nodiscard]] int8_t f143_scale(F143Path path, std::span<const float> values);
[[nodiscard]] Result<void> f143_encode(F143Path path, std::span<const float> values, int8_t scale,
                                       std::span<uint8_t> codes);
[[nodiscard]] Result<void> f143_decode(F143Path path, std::span<const uint8_t> codes, int8_t scale,
                                       std::span<float> values);
[[nodiscard]] Result<void> f143_encode_blocked(F143Path path, std::span<const float> values,
                                               std::size_t block_size, std::span<uint8_t> codes,
                                               std::span<int8_t> scales);
[[nodiscard]] Result<void> f143_decode_blocked(F143Path path, std::span<const uint8_t> codes,
                                               std::span<const int8_t> scales,
                                               std::size_t block_size, std::span<float> values);

}  // namespace kelm_runtime::blocked_data::internal
