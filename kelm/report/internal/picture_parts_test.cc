// The small shared pieces of the report writers: the colour ramps, the
// palette PNG and base64, time as text, and the split of a tile entry's
// samples into phase runs.
#include <gtest/gtest.h>
#include <spng.h>

#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kelm/report/internal/colour_ramp.h"
#include "kelm/report/internal/palette_png.h"
#include "kelm/report/internal/phase_runs.h"
#include "kelm/report/internal/report_source.h"
#include "kelm/report/internal/svg_output.h"
#include "kelm/report/internal/text_output.h"

namespace kelm_report::internal {
namespace {

using kelm_package::ProfileStepKind;

// These three stops serve as the ramp's stops and as the PNG's palette, so palette index i in the
// picture test decodes back to STOPS[i].
constexpr std::array<Rgb, 3> STOPS = {{{0x00, 0x00, 0x00}, {0xff, 0x80, 0x10}, {0x10, 0xff, 0x00}}};

TEST(ColourRamp, MixesNeighbouringStopsAndClampsOutside) {
  struct Case {
    const char* name;
    double position;
    Rgb expected;
  };
  // Worked numbers: 0.25 lies halfway between the first and middle stops, so 0xff/2 = 127.5 rounds
  // up to 0x80, and 0x80/2 = 0x40, 0x10/2 = 0x08; 0.75 lies halfway between the middle and last
  // stops, so (0xff + 0x10)/2 = 135.5 rounds to 0x88, (0x80 + 0xff)/2 = 191.5 to 0xc0, and (0x10 +
  // 0)/2 = 0x08.
  const Case cases[] = {
      {"first stop", 0.0, {0x00, 0x00, 0x00}},
      {"below the first stop", -3.0, {0x00, 0x00, 0x00}},
      {"a quarter: halfway to the middle stop, rounded", 0.25, {0x80, 0x40, 0x08}},
      {"middle stop", 0.5, {0xff, 0x80, 0x10}},
      {"three quarters, channels falling and rising", 0.75, {0x88, 0xc0, 0x08}},
      {"last stop", 1.0, {0x10, 0xff, 0x00}},
      {"above the last stop", 7.5, {0x10, 0xff, 0x00}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the gtest output, since every case shares one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ramp_colour(STOPS, c.position), c.expected);
  }
  // Each channel comes out as two lowercase hex digits, and the leading zero of 0x0a is kept.
  EXPECT_EQ(hex({0x0a, 0xbc, 0xff}), "#0abcff");
}

TEST(ColourRamp, GradientListsEveryStopBottomUp) {
  std::ostringstream text;
  TextSink sink(text);
  append_ramp_gradient(sink, "scale", STOPS, 2);
  ASSERT_TRUE(sink.finish());
  // With three stops the offsets fall at 0, 0.5 and 1, and y1 = 1 to y2 = 0 runs the gradient up
  // the picture, so the first stop sits at the bottom.
  EXPECT_EQ(text.str(),
            "<defs><linearGradient id=\"scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">"
            "<stop offset=\"0.00\" stop-color=\"#000000\"/>"
            "<stop offset=\"0.50\" stop-color=\"#ff8010\"/>"
            "<stop offset=\"1.00\" stop-color=\"#10ff00\"/>"
            "</linearGradient></defs>\n");
}

// The argument is counted in thousandths of the printed unit: 1234567 becomes 1234.567.
TEST(Microseconds, AlwaysThreeDecimals) {
  EXPECT_EQ(microseconds(0), "0.000");
  EXPECT_EQ(microseconds(5), "0.005");
  EXPECT_EQ(microseconds(1234567), "1234.567");
  // A double cannot hold all twenty digits of UINT64_MAX, so this case checks that the full value
  // comes out exact.
  EXPECT_EQ(microseconds(UINT64_MAX), "18446744073709551.615");
}

// A 3 x 2 picture in three colours, read back by libspng.
TEST(PalettePng, RowsOfIndicesReadBackAsTheirColours) {
  std::string bytes;
  // With no stream, the PNG goes into `bytes`, which libspng then reads back.
  PngTarget target{.stream = nullptr, .bytes = &bytes, .stream_failed = false};
  const auto fill = [](uint32_t y, std::span<uint8_t> row) {
    // Palette indices (x + y) % 3 give row 0 as 0, 1, 2 and row 1 as 1, 2, 0, so every colour
    // shows in each row.
    for (size_t x = 0; x < row.size(); ++x) row[x] = static_cast<uint8_t>((x + y) % 3);
  };
  ASSERT_TRUE(write_palette_png(STOPS, 3, 2, fill, target));
  const std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> context(spng_ctx_new(0), spng_ctx_free);
  spng_ihdr header{};
  size_t size = 0;
  ASSERT_EQ(spng_set_png_buffer(context.get(), bytes.data(), bytes.size()), 0);
  ASSERT_EQ(spng_get_ihdr(context.get(), &header), 0);
  EXPECT_EQ(header.width, 3u);
  EXPECT_EQ(header.height, 2u);
  EXPECT_EQ(header.color_type, SPNG_COLOR_TYPE_INDEXED);
  // Asking for RGB8 makes libspng expand the palette indices to colours, so the pixels can be
  // compared with STOPS directly.
  ASSERT_EQ(spng_decoded_image_size(context.get(), SPNG_FMT_RGB8, &size), 0);
  std::vector<uint8_t> rgb(size);
  ASSERT_EQ(spng_decode_image(context.get(), rgb.data(), size, SPNG_FMT_RGB8, 0), 0);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 3; ++x) {
      // Three bytes per pixel and three pixels per row: x = 2, y = 1 starts at byte 3 * 5 = 15.
      const uint8_t* pixel = &rgb[3 * (y * 3 + x)];
      EXPECT_EQ((Rgb{pixel[0], pixel[1], pixel[2]}), STOPS[(x + y) % 3]) << x << ", " << y;
    }
  }

  std::ostringstream failed;
  // Setting badbit makes every write to this stream fail, which the writer must report as an error
  // rather than a PNG.
  failed.setstate(std::ios::badbit);
  PngTarget to_failed{.stream = &failed, .bytes = nullptr, .stream_failed = false};
  const kelm_runtime::Result<void> result = write_palette_png(STOPS, 3, 2, fill, to_failed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "report output stream failed");
}

TEST(Base64, PadsTheLastGroup) {
  // Each full group of 3 bytes becomes 4 characters; one leftover byte ends in "==" and two
  // leftover bytes in "=". The last input is built with an explicit length so that its zero byte
  // stays in the string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& [bytes, expected] : cases) {
    std::ostringstream text;
    TextSink sink(text);
    append_base64(sink, bytes);
    ASSERT_TRUE(sink.finish());
    EXPECT_EQ(text.str(), expected) << bytes;
  }
  // Longer than one claim of the sink.
  const std::string long_bytes(3 * 1024 + 2, 'a');
  std::ostringstream text;
  TextSink sink(text);
  append_base64(sink, long_bytes);
  ASSERT_TRUE(sink.finish());
  // 3 * 1024 + 2 bytes make 1024 full groups plus one group of two bytes, so 1025 * 4 characters,
  // with a single '=' at the end.
  EXPECT_EQ(text.str().size(), 4 * 1025u);
  EXPECT_EQ(text.str().substr(text.str().size() - 8), "YWFhYWE=");
}

// Builds one sample of a compute step. Only the phase and the two cycle counters vary, since they
// are all the run split reads.
kelm_package::CycleSample sample(uint32_t phase, uint32_t start, uint32_t end) {
  return {kelm_package::ProfileStep{.local_index = 0,
                                    .phase = phase,
                                    .epoch = 0,
                                    .operation = "op",
                                    .kind = ProfileStepKind::Compute,
                                    .kernel = "",
                                    .metadata = {}},
          start, end};
}

// One record per visit; the defaulted == lets the whole list be compared in one EXPECT.
struct Seen {
  uint32_t phase;
  uint64_t start;
  uint64_t end;
  bool starts_run;
  bool operator==(const Seen&) const = default;
};

// Phase 4, then 2, then back to 4 (a new run), on counters that wrap.
TEST(PhaseRuns, MarksEveryChangeOfPhaseAndUnwrapsCounters) {
  kelm_package::ProfileReport report;
  report.clock_hz = 1'000'000'000;
  report.tiles.push_back({.physical_tile = 3,
                          .samples = {sample(4, 0xFFFFFFF0, 0xFFFFFFF8), sample(4, 0xFFFFFFF8, 4),
                                      sample(2, 4, 9), sample(4, 9, 12)}});
  const ProfileReportSource source = source_of(report);
  std::vector<Seen> seen;
  const auto visit = [&](const auto& step, uint64_t start, uint64_t end, bool starts_run) {
    seen.push_back({step.phase(), start, end, starts_run});
    return true;
  };
  EXPECT_TRUE(for_each_run_sample(source, 0, 0xFFFFFFF0, visit));
  // Unwrapped from origin 0xFFFFFFF0: 0xFFFFFFF8 gives 8, the wrapped 4 gives 2^32 + 4 -
  // 0xFFFFFFF0 = 20, then 9 gives 25 and 12 gives 28.
  EXPECT_EQ(seen, (std::vector<Seen>{
                      {4, 0, 8, true}, {4, 8, 20, false}, {2, 20, 25, true}, {4, 25, 28, true}}));

  seen.clear();
  const auto stop_at_second = [&](const auto& step, uint64_t start, uint64_t end, bool run) {
    seen.push_back({step.phase(), start, end, run});
    // Returns false once the second sample is recorded, so the walk stops there and reports false.
    return seen.size() < 2;
  };
  EXPECT_FALSE(for_each_run_sample(source, 0, 0xFFFFFFF0, stop_at_second));
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace kelm_report::internal
