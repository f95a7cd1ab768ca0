#include "kelm/report/tile_heatmap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "fmt/format.h"
#include "kelm/report/internal/colour_ramp.h"
#include "kelm/report/internal/palette_png.h"
#include "kelm/report/internal/phase_runs.h"
#include "kelm/report/internal/report_source.h"
#include "kelm/report/internal/svg_output.h"
#include "kelm/report/internal/text_output.h"
#include "kelm/report/internal/trace_time.h"

namespace kelm_report {
namespace {

using internal::Clock;
using internal::PngTarget;
using internal::text_at;
using internal::TextSink;
using internal::uint128;
using Cell = std::optional<uint64_t>;

constexpr std::string_view TIME_RANGE = "profile time exceeds the heat map's nanosecond range";

// Reads every sample once, keeping the compute time of each run of a tile
// entry's samples in one phase, then lays the runs out as the matrix once
// the phases are known (so a profile of too many phases fails before the
// matrix is allocated).
template <class Source>
class Builder {
 public:
  Builder(const Source& source, const Clock& clock, uint32_t origin)
      : source_(source), clock_(clock), origin_(origin) {}

  kelm_runtime::Result<TileHeatmap> run() {
    TileHeatmap out;
    out.profiled.assign(TILE_HEATMAP_ROWS, false);
    for (size_t tile = 0; tile < source_.tile_count(); ++tile) {
      const size_t count = source_.sample_count(tile);
      out.samples += count;
      if (count != 0) out.profiled[source_.physical_tile(tile)] = true;
      if (!read_tile(tile, count)) return kelm_runtime::fail(std::string(TIME_RANGE));
    }
    if (phases_.size() > TILE_HEATMAP_MAX_PHASES) {
      return kelm_runtime::fail(
          fmt::format("the heat map shows at most {} phases, the profile has {}",
                      TILE_HEATMAP_MAX_PHASES, phases_.size()));
    }
    // Columns in phase order.
    std::vector<uint32_t> order(phases_.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return phases_[a] < phases_[b]; });
    std::vector<uint32_t> position(phases_.size());
    out.phases.reserve(phases_.size());
    for (uint32_t i = 0; i < order.size(); ++i) {
      position[order[i]] = i;
      out.phases.push_back(phases_[order[i]]);
    }
    out.compute_ns.assign(phases_.size() * TILE_HEATMAP_ROWS, std::nullopt);
    for (const Run& run : runs_) {
      Cell& cell = out.compute_ns[size_t{position[run.column]} * TILE_HEATMAP_ROWS + run.tile];
      // Runs of one tile in one phase come from separate listings, or from
      // a listing that comes back to the phase.
      if (!cell) cell = 0;
      if (__builtin_add_overflow(*cell, run.compute_ns, &*cell)) {
        return kelm_runtime::fail(std::string(TIME_RANGE));
      }
    }
    out.median_ns.reserve(out.phases.size());
    std::vector<uint64_t> times;
    for (size_t column = 0; column < out.phases.size(); ++column) {
      times.clear();
      for (uint32_t tile = 0; tile < TILE_HEATMAP_ROWS; ++tile) {
        if (const Cell& cell = out.cell(tile, column)) times.push_back(*cell);
      }
      if (times.empty()) {
        out.median_ns.push_back(std::nullopt);
        continue;
      }
      const auto middle = times.begin() + static_cast<std::ptrdiff_t>((times.size() - 1) / 2);
      std::nth_element(times.begin(), middle, times.end());
      out.median_ns.push_back(*middle);
    }
    return out;
  }

 private:
  struct Run {
    uint32_t column;  // by first appearance
    uint32_t tile;    // physical
    uint64_t compute_ns;
  };

  // Adds one tile entry's compute samples; false when a time does not fit
  // 64 bits.
  bool read_tile(size_t tile, size_t count) {
    const uint32_t physical = source_.physical_tile(tile);
    uint64_t last_cycle = 0;
    uint32_t column = 0;
    bool in_run = false;  // runs_.back() is this entry's run in `column`
    internal::for_each_run_sample(
        source_, tile, origin_,
        [&](const auto& step, uint64_t start, uint64_t end, bool starts_run) {
          last_cycle = end;
          if (starts_run) {
            column = column_for(step.phase());
            in_run = false;
          }
          if (step.kind() != kelm_package::ProfileStepKind::Compute) return true;
          const uint128 end_ns = clock_.nanoseconds(end);
          if (end_ns > std::numeric_limits<uint64_t>::max()) return false;
          // Within one entry counters only move forward, so a run's sum
          // stays below its last end.
          const auto duration = static_cast<uint64_t>(end_ns - clock_.nanoseconds(start));
          if (in_run) {
            runs_.back().compute_ns += duration;
          } else {
            runs_.push_back({.column = column, .tile = physical, .compute_ns = duration});
            in_run = true;
          }
          return true;
        });
    // The entry's last end is its latest (and a stop above was at an end
    // beyond the range).
    return count == 0 || clock_.nanoseconds(last_cycle) <= std::numeric_limits<uint64_t>::max();
  }

  // The column of `phase`, by first appearance.
  uint32_t column_for(uint32_t phase) {
    const auto [it, added] = column_of_.try_emplace(phase, static_cast<uint32_t>(phases_.size()));
    if (added) phases_.push_back(phase);
    return it->second;
  }

  const Source& source_;
  const Clock& clock_;
  uint32_t origin_;
  absl::flat_hash_map<uint32_t, uint32_t> column_of_;
  std::vector<uint32_t> phases_;  // by first appearance
  std::vector<Run> runs_;
};

template <class Source>
kelm_runtime::Result<TileHeatmap> heatmap_of(const Source& source) {
  const kelm_runtime::Result<Clock> clock = internal::report_clock(source.clock_hz());
  if (!clock) return std::unexpected(clock.error());
  bool samples = false;
  for (size_t tile = 0; tile < source.tile_count(); ++tile) {
    if (source.physical_tile(tile) >= TILE_HEATMAP_ROWS) {
      return kelm_runtime::fail(fmt::format("physical tile {} is not one of the device's {} tiles",
                                            source.physical_tile(tile), TILE_HEATMAP_ROWS));
    }
    samples = samples || source.sample_count(tile) != 0;
  }
  if (!samples)
    return kelm_runtime::fail("profile has no samples, so the heat map has no phases to show");
  return Builder<Source>(source, *clock, internal::counter_origin(source)).run();
}

// Colours. The palette of the PNG: two greys, then the ramp in RAMP_LEVELS
// steps. The ramp diverges from light purple (2/3 of the median or less)
// through near white (the median) to dark red (1.5 times the median or
// more): a tile the others wait for is dark on a light map, in grey as in
// colour, while one with less to do is only tinted. Purple against orange
// and red stays apart for every common kind of colour blindness. The greys
// have no hue; "no compute sample" is lighter than either end of the ramp,
// "no sample" darker.
using internal::hex;
using internal::Rgb;
constexpr uint8_t NO_SAMPLE = 0;
constexpr uint8_t NO_COMPUTE = 1;
constexpr uint8_t RAMP_FIRST = 2;
constexpr unsigned RAMP_LEVELS = 253;   // odd, so that the median has the middle colour exactly
constexpr double RAMP_END_RATIO = 1.5;  // the ramp runs from 1/1.5 to 1.5 times the median
constexpr Rgb NO_SAMPLE_RGB = {0x4d, 0x4d, 0x4d};
constexpr Rgb NO_COMPUTE_RGB = {0xd4, 0xd4, 0xd4};
constexpr std::array<Rgb, 9> RAMP_STOPS = {{{0x9e, 0x9a, 0xc8},
                                            {0xb3, 0xb0, 0xd6},
                                            {0xcb, 0xc9, 0xe2},
                                            {0xe2, 0xe1, 0xef},
                                            {0xf7, 0xf7, 0xf7},
                                            {0xfd, 0xd4, 0x9e},
                                            {0xfc, 0x8d, 0x59},
                                            {0xe3, 0x4a, 0x33},
                                            {0xb3, 0x00, 0x00}}};

// Where a ratio to the median lies on the ramp, 0 to 1: logarithmic, so
// that r and 1/r lie equally far from the middle.
double ratio_position(double ratio) {
  return std::clamp(0.5 + 0.5 * std::log(ratio) / std::log(RAMP_END_RATIO), 0.0, 1.0);
}

using internal::microseconds;

void check_shape(const TileHeatmap& heatmap) {
  if (heatmap.phases.empty() || heatmap.phases.size() > TILE_HEATMAP_MAX_PHASES ||
      heatmap.compute_ns.size() != heatmap.phases.size() * TILE_HEATMAP_ROWS ||
      heatmap.median_ns.size() != heatmap.phases.size() ||
      heatmap.profiled.size() != TILE_HEATMAP_ROWS) {
    kelm_runtime::internal_error(
        "tile heat map without phases, or with cells that do not match its phases and tiles");
  }
}

// The palette index of a cell against its column's median. Against a median
// of 0, a time of 0 is the middle and any other the top.
uint8_t colour_index(const Cell& cell, uint64_t median, bool profiled) {
  if (!cell) return profiled ? NO_COMPUTE : NO_SAMPLE;
  double position = 0;
  if (median == 0) {
    position = *cell == 0 ? 0.5 : 1.0;
  } else if (*cell != 0) {
    position = ratio_position(static_cast<double>(*cell) / static_cast<double>(median));
  }
  return static_cast<uint8_t>(RAMP_FIRST +
                              static_cast<unsigned>(position * (RAMP_LEVELS - 1) + 0.5));
}

// The heat map as a PNG: the palette (the greys, then the ramp), a pixel per
// tile and column.
kelm_runtime::Result<void> encode_png(const TileHeatmap& heatmap, PngTarget& target) {
  check_shape(heatmap);
  const size_t columns = heatmap.phases.size();
  const uint32_t column_width = tile_heatmap_column_width(columns);
  std::array<Rgb, RAMP_FIRST + RAMP_LEVELS> palette{};
  palette[NO_SAMPLE] = NO_SAMPLE_RGB;
  palette[NO_COMPUTE] = NO_COMPUTE_RGB;
  for (unsigned level = 0; level < RAMP_LEVELS; ++level) {
    palette[RAMP_FIRST + level] =
        internal::ramp_colour(RAMP_STOPS, level / static_cast<double>(RAMP_LEVELS - 1));
  }
  return internal::write_palette_png(
      palette, static_cast<uint32_t>(columns * column_width), TILE_HEATMAP_ROWS,
      [&](uint32_t tile, std::span<uint8_t> row) {
        for (size_t column = 0; column < columns; ++column) {
          const uint8_t colour =
              colour_index(heatmap.cell(tile, column), heatmap.median_ns[column].value_or(0),
                           heatmap.profiled[tile]);
          std::fill_n(row.begin() + static_cast<std::ptrdiff_t>(column * column_width),
                      column_width, colour);
        }
      },
      target);
}

// The SVG page. Geometry in pixels; the PNG is drawn at its own size.
constexpr double PLOT_LEFT = 86;
constexpr double PLOT_TOP = 72;
constexpr double SCALE_HEIGHT = 320;
constexpr double MARK_GAP = 46;  // between the map and the panel, for the tile marks
constexpr double PANEL_WIDTH = 330;
constexpr double LABEL_PITCH = 11;  // the least distance between two tile marks' labels

struct RankedTile {
  uint32_t tile;
  uint128 compute_ns;
};

class Page {
 public:
  explicit Page(const TileHeatmap& heatmap)
      : heatmap_(heatmap),
        column_width_(tile_heatmap_column_width(heatmap.phases.size())),
        map_width_(static_cast<double>(heatmap.phases.size() * column_width_)) {
    rank_tiles();
  }

  void write(TextSink& out, std::string_view png) const {
    const double panel = PLOT_LEFT + map_width_ + MARK_GAP;
    const double axis = PLOT_TOP + TILE_HEATMAP_ROWS;
    internal::open_svg(out, static_cast<int>(panel + PANEL_WIDTH), static_cast<int>(axis + 62),
                       "text{fill:#222222}\n"
                       ".axis{stroke:#555555;stroke-width:1;fill:none}\n"
                       ".mark{fill:#d62728;stroke:none}\n"
                       ".small{font-size:10px;fill:#555555}\n");
    const uint32_t tiles =
        static_cast<uint32_t>(std::count(heatmap_.profiled.begin(), heatmap_.profiled.end(), true));
    text_at(
        out, PLOT_LEFT, 28, "start",
        fmt::format("compute time per tile and phase: {} tiles, {} phases ({} to {}), {} samples",
                    tiles, heatmap_.phases.size(), heatmap_.phases.front(), heatmap_.phases.back(),
                    heatmap_.samples),
        " font-size=\"16\" font-weight=\"bold\"");
    text_at(out, PLOT_LEFT, 48, "start",
            fmt::format("one pixel row per physical tile, one column of {} pixels per phase; "
                        "colour = the tile's compute time in the phase against the median of the "
                        "tiles that compute in it",
                        column_width_),
            " class=\"small\" font-size=\"11\"");
    out.format(
        "<image x=\"{:.0f}\" y=\"{:.0f}\" width=\"{:.0f}\" height=\"{}\" "
        "preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\" "
        "xmlns:xlink=\"http://www.w3.org/1999/xlink\" xlink:href=\"data:image/png;base64,",
        PLOT_LEFT, PLOT_TOP, map_width_, TILE_HEATMAP_ROWS);
    internal::append_base64(out, png);
    out.append(std::string_view("\"/>\n"));
    out.format("<rect class=\"axis\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.0f}\" height=\"{}\"/>\n",
               PLOT_LEFT - 0.5, PLOT_TOP - 0.5, map_width_ + 1, TILE_HEATMAP_ROWS + 1);
    write_tile_axis(out);
    write_phase_axis(out, axis);
    write_column_tips(out);
    write_marks(out);
    write_panel(out, panel);
    out.append(std::string_view("</svg>\n"));
  }

 private:
  double column_left(size_t column) const {
    return PLOT_LEFT + static_cast<double>(column * column_width_);
  }
  // The middle of a tile's row.
  static double row_middle(uint32_t tile) { return PLOT_TOP + tile + 0.5; }

  void write_tile_axis(TextSink& out) const {
    const uint64_t step = internal::nice_step(TILE_HEATMAP_ROWS, 12);
    for (uint64_t tile = 0; tile < TILE_HEATMAP_ROWS; tile += step) {
      const double y = row_middle(static_cast<uint32_t>(tile));
      out.format(
          "<line class=\"axis\" x1=\"{0:.0f}\" y1=\"{1:.1f}\" x2=\"{2:.0f}\" y2=\"{1:.1f}\"/>\n",
          PLOT_LEFT - 6, y, PLOT_LEFT - 1);
      text_at(out, PLOT_LEFT - 9, y + 4, "end", fmt::format("{}", tile));
    }
    out.format(
        "<text x=\"0\" y=\"0\" text-anchor=\"middle\" transform=\"translate({:.0f} {:.0f}) "
        "rotate(-90)\">physical tile</text>\n",
        PLOT_LEFT - 58, PLOT_TOP + TILE_HEATMAP_ROWS / 2.0);
  }

  // A tick every few columns, labelled with that column's phase.
  void write_phase_axis(TextSink& out, double axis) const {
    const size_t columns = heatmap_.phases.size();
    const uint64_t step = internal::nice_step(columns, 12);
    for (size_t column = 0; column < columns; column += step) {
      const double x = column_left(column) + column_width_ / 2.0;
      out.format(
          "<line class=\"axis\" x1=\"{0:.1f}\" y1=\"{1:.0f}\" x2=\"{0:.1f}\" y2=\"{2:.0f}\"/>\n", x,
          axis + 1, axis + 6);
      text_at(out, x, axis + 19, "middle", fmt::format("{}", heatmap_.phases[column]));
    }
    text_at(out, PLOT_LEFT + map_width_ / 2, axis + 38, "middle", "phase");
  }

  // An invisible rectangle over each column, with its phase, median and
  // longest tile as a tooltip.
  void write_column_tips(TextSink& out) const {
    out.append(std::string_view("<g fill=\"#000000\" fill-opacity=\"0\">\n"));
    for (size_t column = 0; column < heatmap_.phases.size(); ++column) {
      uint64_t computing = 0;
      uint32_t longest_tile = 0;
      uint64_t longest = 0;
      for (uint32_t tile = 0; tile < TILE_HEATMAP_ROWS; ++tile) {
        const Cell& cell = heatmap_.cell(tile, column);
        if (!cell) continue;
        if (computing == 0 || *cell > longest) longest_tile = tile, longest = *cell;
        ++computing;
      }
      std::string tip = fmt::format("phase {}", heatmap_.phases[column]);
      if (const std::optional<uint64_t>& median = heatmap_.median_ns[column]) {
        tip += fmt::format("\ncompute on {} tiles, median {} us\nlongest: tile {}, {} us",
                           computing, microseconds(*median), longest_tile, microseconds(longest));
        if (*median != 0) {
          tip += fmt::format(" ({:.2f}x the median)",
                             static_cast<double>(longest) / static_cast<double>(*median));
        }
      } else {
        tip += "\nno compute samples";
      }
      out.format("<rect x=\"{:.0f}\" y=\"{:.0f}\" width=\"{}\" height=\"{}\"><title>",
                 column_left(column), PLOT_TOP, column_width_, TILE_HEATMAP_ROWS);
      internal::append_text(out, tip);
      out.append(std::string_view("</title></rect>\n"));
    }
    out.append(std::string_view("</g>\n"));
  }

  // The tiles with the most compute time over the run, most first (ties to
  // the lowest tile); only tiles that compute at all.
  void rank_tiles() {
    std::vector<RankedTile> tiles;
    uint64_t computing = 0;
    uint128 total = 0;
    for (uint32_t tile = 0; tile < TILE_HEATMAP_ROWS; ++tile) {
      RankedTile ranked{tile, 0};
      bool computes = false;
      for (size_t column = 0; column < heatmap_.phases.size(); ++column) {
        const Cell& cell = heatmap_.cell(tile, column);
        computes = computes || cell.has_value();
        ranked.compute_ns += cell.value_or(0);
      }
      if (!computes) continue;
      ++computing;
      total += ranked.compute_ns;
      tiles.push_back(ranked);
    }
    const size_t kept = std::min(TILE_HEATMAP_RANKED_TILES, tiles.size());
    std::partial_sort(tiles.begin(), tiles.begin() + static_cast<std::ptrdiff_t>(kept), tiles.end(),
                      [](const RankedTile& a, const RankedTile& b) {
                        if (a.compute_ns != b.compute_ns) return a.compute_ns > b.compute_ns;
                        return a.tile < b.tile;
                      });
    tiles.resize(kept);
    ranked_ = std::move(tiles);
    computing_tiles_ = computing;
    mean_compute_ns_ =
        computing == 0 ? 0 : static_cast<double>(total) / static_cast<double>(computing);
  }

  // A triangle at the right edge of the map beside each ranked tile's row,
  // with its rank where it covers no other rank's number.
  void write_marks(TextSink& out) const {
    const double x = PLOT_LEFT + map_width_ + 2;
    std::vector<double> labelled;
    for (size_t rank = 0; rank < ranked_.size(); ++rank) {
      const double y = row_middle(ranked_[rank].tile);
      out.format("<path class=\"mark\" d=\"M{:.1f} {:.1f}l7 -4v8z\"><title>", x, y);
      internal::append_text(out, fmt::format("{}. tile {}", rank + 1, ranked_[rank].tile));
      out.append(std::string_view("</title></path>\n"));
      const bool covers = std::any_of(labelled.begin(), labelled.end(), [&](double other) {
        return std::abs(other - y) < LABEL_PITCH;
      });
      if (covers) continue;
      labelled.push_back(y);
      text_at(out, x + 10, y + 4, "start", fmt::format("{}", rank + 1), " class=\"small\"");
    }
  }

  // The colour scale, the two greys and the ranked tiles.
  void write_panel(TextSink& out, double left) const {
    double at = PLOT_TOP + 6;
    text_at(out, left, at, "start", "compute time / the phase's median", " font-weight=\"bold\"");
    at += 12;
    internal::append_ramp_gradient(out, "ramp", RAMP_STOPS, 3);
    out.format(
        "<rect x=\"{:.0f}\" y=\"{:.0f}\" width=\"22\" height=\"{:.0f}\" fill=\"url(#ramp)\" "
        "stroke=\"#555555\" stroke-width=\"0.5\"/>\n",
        left, at, SCALE_HEIGHT);
    for (const auto& [ratio, label] :
         {std::pair{1 / 1.5, "2/3 or less"}, std::pair{0.8, "0.8"}, std::pair{0.9, "0.9"},
          std::pair{1.0, "1 (median)"}, std::pair{1.1, "1.1"}, std::pair{1.25, "1.25"},
          std::pair{1.5, "1.5 or more"}}) {
      const double y = at + SCALE_HEIGHT * (1 - ratio_position(ratio));
      out.format(
          "<line class=\"axis\" x1=\"{0:.0f}\" y1=\"{1:.1f}\" x2=\"{2:.0f}\" y2=\"{1:.1f}\"/>\n",
          left + 22, y, left + 27);
      text_at(out, left + 31, y + 4, "start", label);
    }
    at += SCALE_HEIGHT + 24;
    for (const char* line : {"the tile's compute time in the phase over the median",
                             "of the tiles that compute in it (logarithmic); hover",
                             "a column for its phase's times in microseconds"}) {
      text_at(out, left, at + 4, "start", line, " class=\"small\"");
      at += 14;
    }
    at += 16;
    for (const auto& [rgb, name] : {std::pair{NO_COMPUTE_RGB, "no compute sample in the phase"},
                                    std::pair{NO_SAMPLE_RGB, "no sample in the report"}}) {
      out.format(
          "<rect x=\"{:.0f}\" y=\"{:.0f}\" width=\"14\" height=\"14\" fill=\"{}\" "
          "stroke=\"#999999\" stroke-width=\"0.5\"/>\n",
          left, at - 11, hex(rgb));
      text_at(out, left + 20, at, "start", name);
      at += 20;
    }
    at += 24;
    text_at(out, left, at, "start",
            ranked_.empty() ? std::string("no tile runs compute samples")
                            : fmt::format("the {} tiles with most compute time", ranked_.size()),
            " font-weight=\"bold\"");
    for (size_t rank = 0; rank < ranked_.size(); ++rank) {
      at += 17;
      const double compute = static_cast<double>(ranked_[rank].compute_ns);
      text_at(
          out, left, at, "start",
          fmt::format("{}. tile {}: {:.3f} us, {:.2f}x the mean", rank + 1, ranked_[rank].tile,
                      compute / 1000, mean_compute_ns_ == 0 ? 1.0 : compute / mean_compute_ns_));
    }
    at += 22;
    text_at(out, left, at, "start",
            fmt::format("mean over the {} computing tiles: {:.3f} us", computing_tiles_,
                        mean_compute_ns_ / 1000),
            " class=\"small\"");
  }

  const TileHeatmap& heatmap_;
  uint32_t column_width_;
  double map_width_;
  std::vector<RankedTile> ranked_;
  uint64_t computing_tiles_ = 0;  // tiles with a compute sample in some phase
  double mean_compute_ns_ = 0;
};

}  // namespace

kelm_runtime::Result<TileHeatmap> tile_heatmap(const kelm_package::ProfileReport& report) {
  return heatmap_of(internal::source_of(report));
}

kelm_runtime::Result<TileHeatmap> tile_heatmap(const kelm_runtime::DeviceProfileReport& report) {
  return heatmap_of(internal::source_of(report));
}

uint32_t tile_heatmap_column_width(size_t phases) {
  constexpr size_t TARGET_WIDTH = 1000;
  return static_cast<uint32_t>(
      std::clamp<size_t>(TARGET_WIDTH / std::max<size_t>(phases, 1), 1, 24));
}

kelm_runtime::Result<void> write_tile_heatmap(const TileHeatmap& heatmap, std::ostream& out) {
  PngTarget target{.stream = &out, .bytes = nullptr, .stream_failed = false};
  return encode_png(heatmap, target);
}

kelm_runtime::Result<void> write_tile_heatmap_svg(const TileHeatmap& heatmap, std::ostream& out) {
  std::string png;
  PngTarget target{.stream = nullptr, .bytes = &png, .stream_failed = false};
  if (kelm_runtime::Result<void> encoded = encode_png(heatmap, target); !encoded) return encoded;
  TextSink sink(out);
  Page(heatmap).write(sink, png);
  return sink.finish();
}

kelm_runtime::Result<void> write_tile_heatmap_files(const TileHeatmap& heatmap,
                                                    std::ostream& png_out, std::ostream& svg_out) {
  std::string png;
  PngTarget target{.stream = nullptr, .bytes = &png, .stream_failed = false};
  if (kelm_runtime::Result<void> encoded = encode_png(heatmap, target); !encoded) return encoded;
  png_out.write(png.data(), static_cast<std::streamsize>(png.size()));
  if (!png_out) return kelm_runtime::fail("report output stream failed");
  TextSink sink(svg_out);
  Page(heatmap).write(sink, png);
  return sink.finish();
}

}  // namespace kelm_report
