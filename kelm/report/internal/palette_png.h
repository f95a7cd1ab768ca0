// Internal to the report component: an 8-bit palette PNG, written row by row
// to a caller's stream or into a string. The picture decides the palette and
// each pixel's index into it; this only encodes.
//
//   std::string bytes;
//   PngTarget target{.stream = nullptr, .bytes = &bytes};
//   Result<void> written = write_palette_png(palette, width, height,
//       [&](uint32_t y, std::span<uint8_t> row) { /* row[x] = index of (x, y) */ }, target);
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "absl/functional/function_ref.h"
#include "kelm/report/internal/colour_ramp.h"
#include "kelm/runtime/error.h"

namespace kelm_report::internal {

// Where the bytes go: exactly one of `stream` and `bytes` is set.
// `stream_failed` records that the stream failed while the encoder wrote.
struct PngTarget {
  std::ostream* stream = nullptr;
  std::string* bytes = nullptr;
  bool stream_failed = false;
};

// Writes a `width` x `height` PNG (`width` and `height` from 1) in the
// colours of `palette` (1 to 256 entries); `fill_row(y, row)` gives the
// palette indices of row y, top first, `width` of them. Fails with "report
// output stream failed" when the stream fails (what reached it may then be
// incomplete) and with "PNG encoding failed: {reason}" when the encoder does.
[[nodiscard]] kelm_runtime::Result<void> write_palette_png(
    std::span<const Rgb> palette, uint32_t width, uint32_t height,
    absl::FunctionRef<void(uint32_t y, std::span<uint8_t> row)> fill_row, PngTarget& target);

}  // namespace kelm_report::internal
