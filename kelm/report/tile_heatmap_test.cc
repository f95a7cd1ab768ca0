/*
 * Tests the tile heat map end to end on one small hand-built report: its matrix and medians, the
 * PNG's pixels decoded back with libspng, the SVG parsed as XML, stream failures, rejected reports
 * and column widths. `hand_report` builds the profile and `heatmap_of` builds its heat map,
 * checking on the way that the compact-report overload gives an equal result, so each test below
 * covers both overloads. The PNG and SVG tests then draw that same heat map and compare colours,
 * texts and positions.
 */
#include "kelm/report/tile_heatmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "kelm/report/testing/test_xml.h"
#include "kelm/runtime/profiling/testing/compact_report.h"

namespace kelm_report {
namespace {

using kelm_package::ProfileReport;
using kelm_package::ProfileStep;
using kelm_package::ProfileStepKind;
using kelm_package::TileProfile;
using ::testing::ElementsAre;

// Adding a sample's start or end to ORIGIN in `tile` and truncating to 32 bits makes any time of
// 48 or more cycles wrap past zero, so tile 7's sample from 40 to 100 crosses the wrap and
// exercises unwrapping.
constexpr uint32_t ORIGIN = 0xFFFFFFD0;  // 48 cycles before the counter wraps

struct Sample {
  uint32_t phase;
  ProfileStepKind kind;
  uint64_t start;  // cycles after ORIGIN, which at 1 GHz are nanoseconds
  uint64_t end;
};

// Each sample gets its position in the list as `local_index`, a fixed operation and epoch 0; only
// phase, kind and the two counter values differ between samples.
TileProfile tile(uint32_t physical, std::vector<Sample> samples) {
  TileProfile out{.physical_tile = physical, .samples = {}};
  for (uint32_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    out.samples.push_back({ProfileStep{.local_index = i,
                                       .phase = s.phase,
                                       .epoch = 0,
                                       .operation = "op",
                                       .kind = s.kind,
                                       .kernel = "",
                                       .metadata = {}},
                           static_cast<uint32_t>(ORIGIN + s.start),
                           static_cast<uint32_t>(ORIGIN + s.end)});
  }
  return out;
}

// Phases 3 and 5 (as listed, 5 first on tile 7); the counter wraps 48 ns in.
//
//   tile 7    phase 5: compute 10..30 and 40..100 (80 ns)   phase 3: sync, exchange
//   tile 2    phase 5: compute 45..125 (80 ns), and in a second listing 130..150 (20 ns)
//   tile 4    phase 3: compute of 0 ns                      phase 5: idle
//   tile 11   phase 5: compute 40 ns
//   tile 12   phase 5: compute 200 ns
//   tile 9    listed without samples
// Phase 5's median is 80 ns (of 40, 80, 100 and 200, the lower middle one).
ProfileReport hand_report() {
  using enum ProfileStepKind;
  // Ten samples in all (4 + 1 + 0 + 2 + 1 + 1 + 1 over the seven listings), with tile 2 listed
  // twice and tile 9 listed empty, which the `samples` and `profiled` checks below rely on.
  return ProfileReport{
      .clock_hz = 1'000'000'000,
      .tiles = {tile(7, {{5, Compute, 10, 30},
                         {5, Compute, 40, 100},
                         {3, Synchronization, 100, 110},
                         {3, Exchange, 110, 140}}),
                tile(2, {{5, Compute, 45, 125}}), tile(9, {}),
                tile(4, {{3, Compute, 0, 0}, {5, Idle, 50, 60}}), tile(2, {{5, Compute, 130, 150}}),
                tile(11, {{5, Compute, 0, 40}}), tile(12, {{5, Compute, 0, 200}})}};
}

// A failed build still yields an empty heat map, so a test goes on to its own size assertions
// instead of dereferencing an error.
TileHeatmap heatmap_of(const ProfileReport& report) {
  kelm_runtime::Result<TileHeatmap> heatmap = tile_heatmap(report);
  EXPECT_TRUE(heatmap.has_value()) << heatmap.error().message;
  const auto compact = kelm_runtime::profiling_test::compact_report_of(report);
  EXPECT_EQ(tile_heatmap(compact->report), heatmap);
  return heatmap.value_or(TileHeatmap{});
}

using Rgb = std::array<uint8_t, 3>;

// A PNG decoded by libspng: its size and every pixel as RGB.
struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;

  Rgb at(uint32_t x, uint32_t y) const {
    // Row-major, three bytes per pixel: pixel (1, 2) of a 48-wide image starts at byte (2 * 48 +
    // 1) * 3 = 291.
    const size_t i = (size_t{y} * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Asks libspng for RGB8 output, which expands the palette indices to colours, so the tests compare
// pixels against the palette's RGB values; any libspng error gives nullopt, and the unique_ptr
// frees the context on every path.
std::optional<Decoded> decode_png(const std::string& png) {
  const std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> context(spng_ctx_new(0), spng_ctx_free);
  spng_ihdr header{};
  size_t size = 0;
  if (spng_set_png_buffer(context.get(), png.data(), png.size()) != 0 ||
      spng_get_ihdr(context.get(), &header) != 0 ||
      spng_decoded_image_size(context.get(), SPNG_FMT_RGB8, &size) != 0) {
    return std::nullopt;
  }
  Decoded out{.width = header.width, .height = header.height, .rgb = std::vector<uint8_t>(size)};
  if (spng_decode_image(context.get(), out.rgb.data(), size, SPNG_FMT_RGB8, 0) != 0) {
    return std::nullopt;
  }
  return out;
}

// Phase 3 has only tile 4's cell of 0 ns, so its median is 0; phase 5 holds 40, 80, 100 and 200,
// and index (4 - 1) / 2 = 1 of them sorted is 80.
TEST(TileHeatmapTest, SumsEachTilesComputeTimePerPhase) {
  const TileHeatmap heatmap = heatmap_of(hand_report());
  EXPECT_EQ(heatmap.samples, 10u);
  EXPECT_THAT(heatmap.phases, ElementsAre(3u, 5u));
  ASSERT_EQ(heatmap.compute_ns.size(), 2 * TILE_HEATMAP_ROWS);
  // 20 ns from 10..30 plus 60 ns from 40..100 is 80.
  EXPECT_EQ(heatmap.cell(7, 1), 80u);           // two samples, the second across the wrap
  EXPECT_EQ(heatmap.cell(2, 1), 100u);          // both listings of tile 2
  EXPECT_EQ(heatmap.cell(4, 0), 0u);            // a compute sample of no time
  EXPECT_EQ(heatmap.cell(7, 0), std::nullopt);  // synchronization and exchange only
  EXPECT_EQ(heatmap.cell(4, 1), std::nullopt);  // idle only
  EXPECT_EQ(heatmap.cell(9, 1), std::nullopt);
  size_t cells = 0;
  // The five cells with a time: tile 4 in phase 3, and tiles 2, 7, 11 and 12 in phase 5.
  for (const std::optional<uint64_t>& cell : heatmap.compute_ns) cells += cell.has_value();
  EXPECT_EQ(cells, 5u);
  EXPECT_THAT(heatmap.median_ns, ElementsAre(0u, 80u));
  for (uint32_t t = 0; t < TILE_HEATMAP_ROWS; ++t) {
    EXPECT_EQ(heatmap.profiled[t], t == 2 || t == 4 || t == 7 || t == 11 || t == 12)
        << "tile " << t;
  }
}

TEST(TileHeatmapTest, PngHasARowPerTileAndAColumnPerPhaseColouredAgainstItsMedian) {
  const TileHeatmap heatmap = heatmap_of(hand_report());
  std::ostringstream out;
  const kelm_runtime::Result<void> written = write_tile_heatmap(heatmap, out);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  const std::optional<Decoded> png = decode_png(out.str());
  ASSERT_TRUE(png.has_value());
  const uint32_t column_width = tile_heatmap_column_width(2);
  // 1000 / 2 = 500 pixels is clamped to 24.
  EXPECT_EQ(column_width, 24u);
  ASSERT_EQ(png->width, 2 * column_width);
  ASSERT_EQ(png->height, TILE_HEATMAP_ROWS);

  const Rgb median = {0xf7, 0xf7, 0xf7};
  const Rgb two_thirds = {0x9e, 0x9a, 0xc8};      // 2/3 of the median or less
  const Rgb one_and_a_half = {0xb3, 0x00, 0x00};  // 1.5 times or more
  const Rgb no_compute = {0xd4, 0xd4, 0xd4};
  const Rgb no_sample = {0x4d, 0x4d, 0x4d};
  struct Expected {
    uint32_t tile;
    Rgb phase3;
    Rgb phase5;
  };
  // Tile 7 is 80/80 = 1, the middle colour; tile 11 is 40/80 = 0.5, below 2/3, so clamped to the
  // light end; tile 12 is 200/80 = 2.5, clamped to the dark end; tile 4 in phase 5 has only an
  // idle sample, so it is profiled without compute; tiles 0, 9 and 1471 have no samples at all.
  for (const Expected& row : {Expected{7, no_compute, median}, Expected{11, no_compute, two_thirds},
                              Expected{12, no_compute, one_and_a_half},
                              Expected{4, median, no_compute},  // 0 ns against a median of 0
                              Expected{9, no_sample, no_sample}, Expected{0, no_sample, no_sample},
                              Expected{1471, no_sample, no_sample}}) {
    SCOPED_TRACE(row.tile);
    for (uint32_t x = 0; x < column_width; ++x) {
      EXPECT_EQ(png->at(x, row.tile), row.phase3);
      EXPECT_EQ(png->at(column_width + x, row.tile), row.phase5);
    }
  }
  // Tile 2's 100 ns are 1.25 times the median: between the middle and the
  // top, orange (more red than blue), darker than the middle.
  const Rgb tile2 = png->at(column_width, 2);
  // Rec. 709 luma weights, to check the ramp's lightness falls towards the slow end.
  const auto luminance = [](const Rgb& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; };
  // 1.25 lies at 0.5 + 0.5 * ln 1.25 / ln 1.5, about 0.775 along the ramp, ramp level round(0.775
  // * 252) = 195, between the middle and the top.
  EXPECT_LT(luminance(tile2), luminance(median) - 40);
  EXPECT_GT(luminance(tile2), luminance(one_and_a_half) + 40);
  EXPECT_GT(tile2[0], tile2[2] + 60);
  // The column's last pixel matches its first, so the whole column width carries one colour.
  EXPECT_EQ(png->at(2 * column_width - 1, 2), tile2);
}

TEST(TileHeatmapTest, SvgEmbedsTheSamePngWithAxesAScaleAndTheBusiestTiles) {
  const TileHeatmap heatmap = heatmap_of(hand_report());
  std::ostringstream png;
  ASSERT_TRUE(write_tile_heatmap(heatmap, png).has_value());
  std::ostringstream out;
  const kelm_runtime::Result<void> written = write_tile_heatmap_svg(heatmap, out);
  ASSERT_TRUE(written.has_value()) << written.error().message;

  const test_xml::ParsedXml svg(out.str());
  ASSERT_TRUE(svg.ok()) << svg.error();
  // The PNG is the xlink namespace's href attribute of the one image element.
  const std::vector<std::string> hrefs = svg.values(
      "//svg:image/@*[local-name()='href' and namespace-uri()='http://www.w3.org/1999/xlink']");
  ASSERT_EQ(hrefs.size(), 1u);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(hrefs[0].starts_with(prefix));
  std::string bytes;  // base64 read back
  uint32_t bits = 0;
  int held = 0;
  // Each character adds six bits; once eight or more are held the top byte is emitted, and padding
  // stops the loop.
  for (const char c : hrefs[0].substr(prefix.size())) {
    if (c == '=') break;
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    bits = bits << 6 | static_cast<uint32_t>(digits.find(c));
    if ((held += 6) >= 8) bytes.push_back(static_cast<char>(bits >> (held -= 8)));
  }
  EXPECT_EQ(bytes, png.str());
  // Both files at once are the same bytes.
  std::ostringstream png_file;
  std::ostringstream svg_file;
  ASSERT_TRUE(write_tile_heatmap_files(heatmap, png_file, svg_file).has_value());
  EXPECT_EQ(png_file.str(), png.str());
  EXPECT_EQ(svg_file.str(), out.str());

  // Texts are matched whole, so a change to any wording or number format in the page breaks these
  // checks.
  const std::vector<std::string> texts = svg.values("//svg:text");
  const auto has_text = [&](const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  EXPECT_TRUE(has_text("physical tile"));
  EXPECT_TRUE(has_text("phase"));
  EXPECT_TRUE(has_text("compute time / the phase's median"));
  EXPECT_TRUE(has_text("1 (median)"));
  EXPECT_TRUE(has_text("no compute sample in the phase"));
  EXPECT_TRUE(has_text("compute time per tile and phase: 5 tiles, 2 phases (3 to 5), 10 samples"));
  // Tiles 12, 2, 7, 11 and 4 compute 200, 100, 80, 40 and 0 ns: a mean of 84.
  EXPECT_TRUE(has_text("1. tile 12: 0.200 us, 2.38x the mean"));
  EXPECT_TRUE(has_text("2. tile 2: 0.100 us, 1.19x the mean"));
  EXPECT_TRUE(has_text("5. tile 4: 0.000 us, 0.00x the mean"));
  // Phase 3's median is 0, so its tooltip has no ratio; phase 5's longest, 200 ns, is 200 / 80 =
  // 2.50 times its median.
  EXPECT_THAT(svg.values("//svg:rect/svg:title"),
              ElementsAre("phase 3\ncompute on 1 tiles, median 0.000 us\nlongest: tile 4, 0.000 us",
                          "phase 5\ncompute on 4 tiles, median 0.080 us\nlongest: tile 12, "
                          "0.200 us (2.50x the median)"));
  // Fewer tiles compute than TILE_HEATMAP_RANKED_TILES, so every computing tile gets a mark.
  EXPECT_EQ(svg.count("//svg:path[@class='mark']"), 5u);
}

// The PNG is deflated at the fastest level: its palette indices gain little
// from more effort, which costs most of the writer's time at device scale.
TEST(TileHeatmapTest, PngIsDeflatedAtTheFastestLevel) {
  std::ostringstream out;
  ASSERT_TRUE(write_tile_heatmap(heatmap_of(hand_report()), out).has_value());
  const std::string png = out.str();
  // The first IDAT chunk's data opens with the zlib header: 78 01 says
  // deflate with a 32 KiB window at the fastest level.
  const size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  ASSERT_GE(png.size(), idat + 6);
  EXPECT_EQ(static_cast<uint8_t>(png[idat + 4]), 0x78);
  EXPECT_EQ(static_cast<uint8_t>(png[idat + 5]), 0x01);
}

// Where things stand on the page: the tile axis's ticks left of the map, the
// colour scale below its title, and one tick line beside each of its labels.
TEST(TileHeatmapTest, SvgTicksSitOutsideThePlotAndBesideTheirLabels) {
  std::ostringstream out;
  ASSERT_TRUE(write_tile_heatmap_svg(heatmap_of(hand_report()), out).has_value());
  const test_xml::ParsedXml svg(out.str());
  ASSERT_TRUE(svg.ok()) << svg.error();
  const auto numbers = [&](const char* xpath) {
    std::vector<double> out;
    for (const std::string& value : svg.values(xpath)) out.push_back(std::stod(value));
    return out;
  };
  const auto one = [&](const char* xpath) {
    const std::vector<double> all = numbers(xpath);
    EXPECT_EQ(all.size(), 1u) << xpath;
    return all.empty() ? 0.0 : all[0];
  };
  // The image is the map, so its x and width bound the plot that tile ticks must stay left of.
  const double map_left = one("//svg:image/@x");
  const double map_right = map_left + one("//svg:image/@width");

  // Horizontal axis lines left of the map's right edge are the tile axis's ticks.
  const char* horizontal = "//svg:line[@class='axis' and @y1=@y2]";
  const std::vector<double> x1 = numbers("//svg:line[@class='axis' and @y1=@y2]/@x1");
  const std::vector<double> x2 = numbers("//svg:line[@class='axis' and @y1=@y2]/@x2");
  const std::vector<double> y = numbers("//svg:line[@class='axis' and @y1=@y2]/@y1");
  ASSERT_EQ(x1.size(), svg.count(horizontal));
  size_t tile_ticks = 0;
  std::vector<double> scale_ticks;  // their y
  for (size_t i = 0; i < x1.size(); ++i) {
    // Tile ticks run from six pixels to one pixel left of the map, while the scale's ticks start
    // at the panel beyond the map's right edge, so the map's right edge separates the two kinds.
    if (std::min(x1[i], x2[i]) < map_right) {
      ++tile_ticks;
      EXPECT_LT(std::max(x1[i], x2[i]), map_left) << "a tile tick at y " << y[i];
    } else {
      scale_ticks.push_back(y[i]);
    }
  }
  EXPECT_GT(tile_ticks, 5u);

  const double scale_top = one("//svg:rect[@fill='url(#ramp)']/@y");
  const double scale_bottom = scale_top + one("//svg:rect[@fill='url(#ramp)']/@height");
  const double title = one("//svg:text[.=\"compute time / the phase's median\"]/@y");
  EXPECT_GT(scale_top, title + 3) << "the scale overlaps its title's baseline";

  const char* const labels[] = {"2/3 or less", "0.8",  "0.9",        "1 (median)",
                                "1.1",         "1.25", "1.5 or more"};
  EXPECT_EQ(scale_ticks.size(), std::size(labels));
  for (const char* label : labels) {
    SCOPED_TRACE(label);
    const std::string xpath = fmt::format("//svg:text[.='{}']/@y", label);
    const double baseline = one(xpath.c_str());
    // The label's baseline sits a few pixels below its tick, within the scale.
    const bool beside = std::any_of(scale_ticks.begin(), scale_ticks.end(), [&](double tick) {
      // Labels are drawn four pixels below their tick's y, so a baseline up to 8 below its tick
      // counts as beside it.
      return tick <= baseline && baseline - tick <= 8;
    });
    EXPECT_TRUE(beside);
    EXPECT_GE(baseline, scale_top);
    EXPECT_LE(baseline, scale_bottom + 8);
  }
}

// Accepts `limit` bytes, then fails.
class LimitedBuffer : public std::streambuf {
 public:
  // A streambuf that takes the first `limit` bytes and refuses the rest, so the ostream over it
  // sets badbit at a chosen point in the output.
  explicit LimitedBuffer(size_t limit) : limit_(limit) {}

 protected:
  std::streamsize xsputn(const char*, std::streamsize count) override {
    // Returning fewer than `count` bytes is how the ostream learns that a bulk write fell short.
    const auto taken = std::min(static_cast<size_t>(count), limit_ - taken_);
    taken_ += taken;
    return static_cast<std::streamsize>(taken);
  }
  int_type overflow(int_type c) override {
    if (taken_ == limit_) return traits_type::eof();
    ++taken_;
    return traits_type::not_eof(c);
  }

 private:
  size_t limit_;
  size_t taken_ = 0;
};

TEST(TileHeatmapTest, FailingStreamsAreReported) {
  const TileHeatmap heatmap = heatmap_of(hand_report());
  std::ostringstream whole_png;
  ASSERT_TRUE(write_tile_heatmap(heatmap, whole_png).has_value());
  // Limit 0 fails on the first byte, 40 within the PNG's first chunks and the PNG's size minus one
  // on its last byte; the SVG, which holds the PNG in base64 and more, also exceeds each limit.
  for (const size_t limit : {size_t{0}, size_t{40}, whole_png.str().size() - 1}) {
    SCOPED_TRACE(limit);
    LimitedBuffer png_buffer(limit);
    std::ostream png(&png_buffer);
    kelm_runtime::Result<void> result = write_tile_heatmap(heatmap, png);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "report output stream failed");
    LimitedBuffer svg_buffer(limit);
    std::ostream svg(&svg_buffer);
    result = write_tile_heatmap_svg(heatmap, svg);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "report output stream failed");
  }
  std::ostringstream failed;
  // A stream already in a bad state fails before any byte is taken.
  failed.setstate(std::ios::badbit);
  EXPECT_EQ(write_tile_heatmap(heatmap, failed).error().message, "report output stream failed");
  // Writing both files stops at a failed PNG stream, before the SVG.
  std::ostringstream svg;
  EXPECT_EQ(write_tile_heatmap_files(heatmap, failed, svg).error().message,
            "report output stream failed");
  // The SVG stream stays empty because the PNG is written, and found failed, before the SVG is
  // begun.
  EXPECT_EQ(svg.str(), "");
  LimitedBuffer svg_buffer(10);
  std::ostream limited_svg(&svg_buffer);
  std::ostringstream png;
  EXPECT_EQ(write_tile_heatmap_files(heatmap, png, limited_svg).error().message,
            "report output stream failed");
}

TEST(TileHeatmapTest, RejectsReportsItCannotDraw) {
  using enum ProfileStepKind;
  // At 1 Hz a cycle is a second: a listing whose compute samples each take
  // nearly 2^32 cycles ends after about 1.3e19 ns, two such listings of one
  // tile sum to more than 2^64 ns, and five such samples end past it.
  const auto long_samples = [](uint32_t physical, uint32_t count) {
    TileProfile out{.physical_tile = physical, .samples = {}};
    for (uint32_t i = 0; i < count; ++i) {
      out.samples.push_back({ProfileStep{.local_index = i,
                                         .phase = 0,
                                         .epoch = 0,
                                         .operation = "op",
                                         .kind = Compute,
                                         .kernel = "",
                                         .metadata = {}},
                             static_cast<uint32_t>(i), static_cast<uint32_t>(i - 1)});
    }
    return out;
  };
  // Idle samples still open columns, since a phase gets a column whatever its samples' kinds, so
  // phases 0 to 8192 give 8193 columns, one past the limit.
  ProfileReport many_phases{.clock_hz = 1'000'000'000, .tiles = {tile(0, {})}};
  for (uint32_t phase = 0; phase <= TILE_HEATMAP_MAX_PHASES; ++phase) {
    many_phases.tiles[0].samples.push_back(tile(0, {{phase, Idle, phase, phase + 1}}).samples[0]);
  }
  struct Case {
    const char* name;
    ProfileReport report;
    std::string message;
  };
  // Cases are ordered as the checks run: a zero clock fails even on the valid hand report, and an
  // out-of-range tile is reported though tile 3 has samples, because tiles are checked before the
  // search for samples ends.
  const Case cases[] = {
      {"clock of 0",
       {.clock_hz = 0, .tiles = hand_report().tiles},
       "profile clock_hz is 0, so cycles cannot be converted to time"},
      {"no tiles",
       {.clock_hz = 1'000'000'000, .tiles = {}},
       "profile has no samples, so the heat map has no phases to show"},
      {"tiles without samples",
       {.clock_hz = 1'000'000'000, .tiles = {tile(0, {}), tile(5, {})}},
       "profile has no samples, so the heat map has no phases to show"},
      {"tile beyond the device",
       {.clock_hz = 1'000'000'000, .tiles = {tile(3, {{0, Compute, 0, 5}}), tile(1472, {})}},
       "physical tile 1472 is not one of the device's 1472 tiles"},
      {"end beyond 2^64 ns",
       {.clock_hz = 1, .tiles = {long_samples(0, 5)}},
       "profile time exceeds the heat map's nanosecond range"},
      {"cell beyond 2^64 ns",
       {.clock_hz = 1, .tiles = {long_samples(6, 3), long_samples(6, 3)}},
       "profile time exceeds the heat map's nanosecond range"},
      {"too many phases", many_phases,
       "the heat map shows at most 8192 phases, the profile has 8193"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kelm_runtime::Result<TileHeatmap> heatmap = tile_heatmap(c.report);
    ASSERT_FALSE(heatmap.has_value());
    EXPECT_EQ(heatmap.error().message, c.message);
    const auto compact = kelm_runtime::profiling_test::compact_report_of(c.report);
    // Each rejection gives the same error through the compact-report overload.
    EXPECT_EQ(tile_heatmap(compact->report), heatmap);
  }
  // Three long samples end inside the range.
  EXPECT_TRUE(
      tile_heatmap(ProfileReport{.clock_hz = 1, .tiles = {long_samples(0, 3)}}).has_value());
}

TEST(TileHeatmapTest, ColumnsNarrowAsPhasesGrow) {
  struct Case {
    size_t phases;
    uint32_t width;
  };
  // 1000 / 41 = 24.4 gives 24 and 1000 / 42 = 23.8 gives 23; 1000 / 501 = 1.99 gives 1, and 1000 /
  // 8192 = 0 is raised to the minimum of 1.
  for (const Case& c : {Case{1, 24}, Case{41, 24}, Case{42, 23}, Case{101, 9}, Case{389, 2},
                        Case{501, 1}, Case{TILE_HEATMAP_MAX_PHASES, 1}}) {
    EXPECT_EQ(tile_heatmap_column_width(c.phases), c.width) << c.phases << " phases";
  }
}

TEST(TileHeatmapDeathTest, AHeatmapWithoutPhasesIsAProgrammingError) {
  std::ostringstream out;
  // A default heat map has no phases, so the shape check on writing ends the process instead of
  // returning an error.
  EXPECT_DEATH((void)write_tile_heatmap(TileHeatmap{}, out), "internal error: tile heat map");
}

}  // namespace
}  // namespace kelm_report
