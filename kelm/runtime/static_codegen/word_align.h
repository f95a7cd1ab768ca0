// Rounding a tile address cursor up to a whole 32-bit word.
#pragma once

#include <cstdint>
#include <optional>

namespace kelm_runtime::static_codegen {

// `cursor` rounded up to a multiple of 4, or nothing when that passes 2^32
// (cursors above 0xFFFFFFFC). Callers turn nothing into their own error.
constexpr std::optional<uint32_t> align_to_word(uint32_t cursor) {
  if (cursor > 0xFFFFFFFCu) return std::nullopt;
  return (cursor + 3u) & ~uint32_t{3};
}

}  // namespace kelm_runtime::static_codegen
