// Compute time per tile and phase as a heat map: a PNG of one pixel row per
// physical tile and one column per phase, and an SVG that shows the PNG with
// labelled axes and a colour scale.
//
//   kelm_runtime::Result<kelm_report::TileHeatmap> heatmap = kelm_report::tile_heatmap(report);
//   if (!heatmap) return heatmap.error();
//   std::ofstream png("heatmap.png", std::ios::binary);
//   kelm_runtime::Result<void> picture = kelm_report::write_tile_heatmap(*heatmap, png);
//   std::ofstream svg("heatmap.svg", std::ios::binary);
//   kelm_runtime::Result<void> page = kelm_report::write_tile_heatmap_svg(*heatmap, svg);
//   // or both at once, encoding the PNG once:
//   kelm_runtime::Result<void> both = kelm_report::write_tile_heatmap_files(*heatmap, png, svg);
//
//   heatmap.svg:
//                   phase ->
//            +--------------------------------+   compute / median
//   tile 0   |.. ..  ... ..  .. ... ..  .. ...|   [#] 1.5 or more
//            |.. ..  ... ..  .. ... ..  .. ...|   [+]
//   tile     |## ##  ### ##  ## ### ##  ## ###|   [.] 1 (median)  <- a slow tile is
//     |      |.. ..  ... ..  .. ... ..  .. ...|   [-]                a dark red row
//     v      |.. ..  ... ..  .. ... ..  .. ...|   [=] 2/3 or less
//   tile 1471+--------------------------------+   [ ] no compute sample
//
// Input. `tile_heatmap` reads the report itself, in one pass over its
// samples, and holds the matrix that both pictures draw: the summary
// (kelm/report/run_summary.h) keeps figures per phase and per tile, not per
// pair of them, and a caller that wants only one of the two pays for one.
//
// Time. A sample's duration is the trace's and the summary's: counters
// unwrapped per tile from the shared origin, each rounded to whole
// nanoseconds (kelm/report/trace_json.h), end minus start. A cell holds the
// sum of the durations of its tile's compute samples in its phase; a tile
// listed more than once in the report adds up all its listings. A phase's
// median is the median of its cells that hold a time (of an even number, the
// lower of the two middle ones).
//
// Pictures. Rows run from physical tile 0 at the top to 1471 at the bottom,
// columns by ascending phase, each the same few pixels wide (more when there
// are few phases; see `tile_heatmap_column_width`). A cell's colour is its
// time over its phase's median, on a logarithmic scale from 2/3 (light
// purple) through 1 (near white) and orange to 1.5 (dark red); beyond, the
// ends' colours. Phases differ in length by much more than tiles differ
// within a phase, so a scale of absolute time would mostly show which kind
// of phase a column is, and a tile that is slow in every phase would hardly
// stand out in the short ones; against the median it is a dark red row
// across the map. (The absolute times are the matrix's, and the SVG's
// tooltips give them per phase.) A tile without compute samples in the
// phase is light grey (exchange phases are grey columns), a tile without
// any sample in the report dark grey. Purple against orange and red, and
// the lightness of the ramp (light in the middle, darker towards the slow
// end), read for colour-blind readers too.
//
// The SVG holds the PNG as a data URI, so it is one file that still shows
// when it is moved alone or drawn as an image (browsers load nothing from
// outside an SVG drawn by an <img> element). Around it: tile ticks on the
// left, phase ticks below, the colour scale, a tooltip per phase column (its
// median and longest tile), and the ten tiles with the most compute time
// over the run, marked at the right edge and listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "kelm/export.h"
#include "kelm/package/profile.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/device_profile_report.h"

namespace kelm_report {

// The rows of the heat map: the device's physical tiles 0 to 1471.
inline constexpr uint32_t TILE_HEATMAP_ROWS = 1472;
// The most phases one heat map draws (the matrix takes 16 bytes a cell).
inline constexpr size_t TILE_HEATMAP_MAX_PHASES = 8192;
// The number of tiles named beside the SVG as the ones with most compute time.
inline constexpr size_t TILE_HEATMAP_RANKED_TILES = 10;

struct TileHeatmap {
  uint64_t samples = 0;          // in the report
  std::vector<uint32_t> phases;  // the columns: every phase of a sample, ascending
  // Per column and physical tile, [column * TILE_HEATMAP_ROWS + tile]: the
  // nanoseconds of the tile's compute samples in the phase, or nullopt when
  // the tile has no compute sample in it.
  std::vector<std::optional<uint64_t>> compute_ns;
  // Per column: the median of its cells that hold a time, or nullopt when
  // none does.
  std::vector<std::optional<uint64_t>> median_ns;
  std::vector<bool> profiled;  // per physical tile: it has samples in the report

  // The cell of `tile` (below TILE_HEATMAP_ROWS) and `column` (below
  // phases.size()).
  const std::optional<uint64_t>& cell(uint32_t tile, size_t column) const {
    return compute_ns[column * TILE_HEATMAP_ROWS + tile];
  }

  bool operator==(const TileHeatmap&) const = default;
};

// The heat map of `report`, from one pass over its samples. Fails, before
// building anything, with "profile clock_hz is 0, so cycles cannot be
// converted to time"; with "physical tile {} is not one of the device's 1472
// tiles" for a listed tile from 1472 up; with "profile has no samples, so the
// heat map has no phases to show"; then with "the heat map shows at most 8192
// phases, the profile has {}"; and with "profile time exceeds the heat map's
// nanosecond range" when a sample ends 2^64 or more nanoseconds after the
// origin or a cell's sum does not fit 64 bits.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<TileHeatmap> tile_heatmap(
    const kelm_package::ProfileReport& report);

// The same for a report decoded against a compact device profile.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<TileHeatmap> tile_heatmap(
    const kelm_runtime::DeviceProfileReport& report);

// The width in pixels of every column for `phases` columns: about 1000
// pixels over all columns, from 1 to 24 each.
KELM_EXPORT uint32_t tile_heatmap_column_width(size_t phases);

// Writes the heat map as a PNG (8-bit palette colour): TILE_HEATMAP_ROWS
// rows, `tile_heatmap_column_width(phases)` pixels per column. Requires
// `heatmap` as `tile_heatmap` returns it (1 to TILE_HEATMAP_MAX_PHASES
// phases, a cell per phase and tile, a median per phase, a flag per tile);
// anything else is an internal error. Fails with "report output stream failed" when `out` fails
// (what reached it may then be incomplete), and with "PNG encoding failed:
// {reason}" when the encoder does.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_tile_heatmap(const TileHeatmap& heatmap,
                                                                        std::ostream& out);

// Writes the SVG page described above, with the same PNG inside. Requires
// and fails as `write_tile_heatmap`.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_tile_heatmap_svg(
    const TileHeatmap& heatmap, std::ostream& out);

// Writes both: to `png_out` what `write_tile_heatmap` writes, then to
// `svg_out` what `write_tile_heatmap_svg` writes, encoding the PNG once (the
// encoding is most of either's time). Requires and fails as they do; the
// PNG is written whole before the SVG is begun.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_tile_heatmap_files(
    const TileHeatmap& heatmap, std::ostream& png_out, std::ostream& svg_out);

}  // namespace kelm_report
