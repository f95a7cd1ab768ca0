#include "kelm/report/internal/palette_png.h"

#include <spng.h>

#include <memory>
#include <vector>

#include "fmt/format.h"

namespace kelm_report::internal {
namespace {

int write_png_bytes(spng_ctx*, void* user, void* data, size_t length) {
  PngTarget& target = *static_cast<PngTarget*>(user);
  if (target.bytes != nullptr) {
    target.bytes->append(static_cast<const char*>(data), length);
    return 0;
  }
  // No exception may unwind through the encoder's C frames.
  try {
    target.stream->write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
  } catch (...) {
    target.stream->setstate(std::ios::badbit);
  }
  if (!*target.stream) {
    target.stream_failed = true;
    return SPNG_IO_ERROR;
  }
  return 0;
}

struct ContextFree {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

}  // namespace

kelm_runtime::Result<void> write_palette_png(
    std::span<const Rgb> palette, uint32_t width, uint32_t height,
    absl::FunctionRef<void(uint32_t y, std::span<uint8_t> row)> fill_row, PngTarget& target) {
  if (target.stream != nullptr && !*target.stream) {
    return kelm_runtime::fail("report output stream failed");
  }
  const std::unique_ptr<spng_ctx, ContextFree> context(spng_ctx_new(SPNG_CTX_ENCODER));
  if (context == nullptr) return kelm_runtime::fail("PNG encoding failed: out of memory");
  spng_ihdr header{};
  header.width = width;
  header.height = height;
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_INDEXED;
  spng_plte plte{};
  plte.n_entries = static_cast<uint32_t>(palette.size());
  for (size_t i = 0; i < palette.size(); ++i) {
    plte.entries[i] = {
        .red = palette[i][0], .green = palette[i][1], .blue = palette[i][2], .alpha = 0};
  }
  int status = spng_set_png_stream(context.get(), &write_png_bytes, &target);
  if (status == 0) status = spng_set_ihdr(context.get(), &header);
  if (status == 0) status = spng_set_plte(context.get(), &plte);
  // Palette indices are not magnitudes that filters could predict, and the
  // map's cells differ from tile to tile, so deflate's effort buys little:
  // at 48 layers (778 x 1472 pixels) zlib's default level took 111 ms for
  // 359 KB and level 1 12 ms for 379 KB; the Up filter gave 448 KB in 15 ms,
  // the encoder's choice per row 525 KB in 40 ms (BM_TileHeatmapPng).
  if (status == 0)
    status = spng_set_option(context.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  if (status == 0) status = spng_set_option(context.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  if (status == 0) {
    status = spng_encode_image(context.get(), nullptr, 0, SPNG_FMT_PNG,
                               SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  }
  std::vector<uint8_t> row(width);
  for (uint32_t y = 0; status == 0 && y < height; ++y) {
    fill_row(y, row);
    status = spng_encode_row(context.get(), row.data(), row.size());
  }
  if (status == SPNG_EOI) status = 0;  // the last row went out and the file is complete
  if (target.stream_failed) return kelm_runtime::fail("report output stream failed");
  if (status != 0)
    return kelm_runtime::fail(fmt::format("PNG encoding failed: {}", spng_strerror(status)));
  return {};
}

}  // namespace kelm_report::internal
