/*
 * Draws a memory profile as SVG, either as one tile's map of address against phase or as a
 * device-wide grid of tiles coloured by peak use. TileMap and DeviceMap work out their scales in
 * their constructors and then emit the whole picture in write(), whose helpers must run in order
 * because later SVG elements paint over earlier ones and refer to definitions written first. Both
 * entry points reject an empty memory window before any drawing, since both pictures divide by its
 * size. Output goes through a TextSink whose finish() result is returned.
 */
#include "kelm/report/memory_svg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "kelm/package/memory_window.h"
#include "kelm/report/internal/colour_ramp.h"
#include "kelm/report/internal/memory_lifetime.h"
#include "kelm/report/internal/svg_output.h"
#include "kelm/report/internal/text_output.h"

namespace kelm_report {
namespace {

using internal::append_text;
using internal::append_xml_escaped;
using internal::decode_utf8;
using internal::nice_step;
using internal::open_svg;
using internal::text_at;
using internal::TextSink;
using internal::Utf8Sequence;
using kelm_package::memory_profile::MemoryProfile;
using kelm_package::memory_profile::MemoryRegion;
using kelm_package::memory_profile::TileMemory;

using internal::end_phase;
using internal::OPEN;
using internal::region_end;

// ---------------------------------------------------------------------------
// Drawing helpers.

// `text` cut to at most `characters` characters (not bytes), with an ellipsis
// in place of what was cut.
std::string shortened(std::string_view text, size_t characters) {
  // Walks at most characters - 1 characters, keeping room for the ellipsis. A decode of length 0
  // still advances one byte, so the walk always ends. With "abcdefghij" and 8, the walk stops at
  // offset 7 and the result is "abcdefg" plus the ellipsis, 8 characters in all.
  size_t offset = 0;
  size_t count = 0;
  while (offset < text.size() && count + 1 < characters) {
    const Utf8Sequence sequence = decode_utf8(text.substr(offset));
    offset += std::max<size_t>(sequence.length, 1);
    ++count;
  }
  if (offset >= text.size()) return std::string(text);
  // One more character fits when it is the last one.
  const Utf8Sequence next = decode_utf8(text.substr(offset));
  // With "abcdefgh" and 8, the eighth character ends the text, so the text is returned whole
  // rather than cut to 7 plus an ellipsis.
  if (offset + std::max<size_t>(next.length, 1) >= text.size()) return std::string(text);
  return std::string(text.substr(0, offset)) + "\xE2\x80\xA6";
}

// ---------------------------------------------------------------------------
// One tile.

// Picture geometry, in pixels.
constexpr int TILE_WIDTH = 1280;
constexpr int TILE_HEIGHT = 900;
// The left margin holds the fixed-range swatches at PLOT_LEFT - 76, their labels ending at
// PLOT_LEFT - 82, and the address labels ending at PLOT_LEFT - 8.
constexpr double PLOT_LEFT = 236;
constexpr double PLOT_TOP = 70;
constexpr double PLOT_BOTTOM = 840;
constexpr double PHASES_RIGHT = 990;  // the open strip follows
// The 36 px between PHASES_RIGHT and PLOT_RIGHT is the hatched open strip, and only open lifetimes
// reach PLOT_RIGHT.
constexpr double PLOT_RIGHT = 1026;
constexpr double LEGEND_LEFT = 1050;

// A half-open address range [start, end) drawn behind the regions with its name and fill.
struct FixedRange {
  uint32_t start;
  uint32_t end;
  std::string_view name;
  std::string_view fill;
};

// The parts of every tile's map that are fixed, whatever the program.
constexpr std::array<FixedRange, 5> FIXED_RANGES = {{
    {kelm_package::TILE_HEADER.start, kelm_package::TILE_HEADER.end, "header", "#9e9e9e"},
    {kelm_package::TILE_HEADER.end, kelm_package::TILE_RESERVED_WINDOW.start, "static data only",
     "#d4d4d4"},
    {kelm_package::TILE_RESERVED_WINDOW.start, kelm_package::TILE_RESERVED_WINDOW.end,
     "reserved window", "#bdbdbd"},
    {kelm_package::TILE_UPPER_WINDOW.start, kelm_package::TILE_UPPER_WINDOW.end, "data, never code",
     "#e0e0e0"},
    {kelm_package::TILE_UPPER_WINDOW.end, kelm_package::TILE_MEMORY_END, "static data only",
     "#ececec"},
}};

struct Category {
  std::string_view name;
  std::string_view fill;
  // The number of the tile's regions in this category, shown in the legend.
  uint64_t count = 0;
};

// The categories the runtime writes keep their colours; others take the
// next colour of the palette in order of first appearance.
std::vector<Category> tile_categories(const TileMemory& tile,
                                      std::vector<size_t>& region_category) {
  // The palette index wraps, so the seventh extra category takes the first palette colour again.
  static constexpr std::array<std::string_view, 6> PALETTE = {"#e15759", "#b07aa1", "#76b7b2",
                                                              "#edc948", "#9c755f", "#ff9da7"};
  // These three come first whether or not the tile uses them. They therefore always get classes c0
  // to c2 and appear in the legend, with a count of 0 when unused.
  std::vector<Category> categories = {
      {"home", "#4e79a7"}, {"home_alias", "#f28e2b"}, {"exchange_staging", "#59a14f"}};
  size_t next_colour = 0;
  // On return, entry i holds the category index of tile.regions[i], so the vector runs parallel to
  // the regions.
  region_category.clear();
  for (const MemoryRegion& region : tile.regions) {
    auto found = std::find_if(categories.begin(), categories.end(),
                              [&](const Category& c) { return c.name == region.category; });
    if (found == categories.end()) {
      // push_back may reallocate and leave `found` dangling, so it is pointed again at the new
      // last entry.
      categories.push_back({region.category, PALETTE[next_colour++ % PALETTE.size()]});
      found = categories.end() - 1;
    }
    ++found->count;
    region_category.push_back(static_cast<size_t>(found - categories.begin()));
  }
  return categories;
}

// Maps addresses to y, top to bottom, and phases to x, left to right, for one tile. It holds a
// reference to the tile, which must outlive it.
class TileMap {
 public:
  // end_ is summed in 64 bits so a window reaching the top of the 32-bit space does not wrap.
  TileMap(const MemoryProfile& profile, const TileMemory& tile)
      : base_(profile.memory_base),
        end_(uint64_t{profile.memory_base} + profile.memory_size),
        tile_(tile) {
    // At least 1, so x() never divides by zero when the tile has no regions.
    phase_end_ = 1;
    for (const MemoryRegion& region : tile.regions) {
      // Covering live_from + 1 keeps a region that starts at the last phase left of PHASES_RIGHT.
      // For example, a region live from phase 7 makes phase_end_ at least 8. The saturating add
      // keeps an all-ones start from wrapping to 0.
      phase_end_ =
          std::max(phase_end_, kelm_runtime::saturating_add(region.live_from, uint64_t{1}));
      const uint64_t end = end_phase(region);
      // Open ends are left out so that they do not stretch the phase axis, since they are drawn
      // into the open strip instead.
      if (end != OPEN) phase_end_ = std::max(phase_end_, end);
    }
  }

  double y(uint64_t address) const {
    // Addresses outside the window are pinned to its edges. For a window at 0x60000 of 0x20000
    // bytes, address 0x70000 lands halfway, at 70 + 0.5 * 770 = 455.
    const double clamped = static_cast<double>(std::clamp<uint64_t>(address, base_, end_));
    return PLOT_TOP + (clamped - static_cast<double>(base_)) / static_cast<double>(end_ - base_) *
                          (PLOT_BOTTOM - PLOT_TOP);
  }

  double x(uint64_t phase) const {
    // phase_end_ and anything later land on the left edge of the open strip. With phase_end_ 10,
    // phase 5 maps to 236 + 0.5 * 754 = 613.
    if (phase >= phase_end_) return PHASES_RIGHT;
    return PLOT_LEFT + static_cast<double>(phase) / static_cast<double>(phase_end_) *
                           (PHASES_RIGHT - PLOT_LEFT);
  }

  void write(TextSink& out) const;

 private:
  struct Box {
    double left;
    double top;
    double width;
    double height;
  };
  Box box(const MemoryRegion& region) const;
  void write_fixed_ranges(TextSink& out) const;
  void write_axes(TextSink& out) const;
  void write_regions(TextSink& out, const std::vector<size_t>& region_category) const;
  void write_legend(TextSink& out, const std::vector<Category>& categories) const;

  // base_ and end_ are the window's bounds in bytes, and phase_end_ is the phase drawn at
  // PHASES_RIGHT.
  uint64_t base_;
  uint64_t end_;
  uint64_t phase_end_;
  const TileMemory& tile_;
};

// Categories are worked out first because the style needs one .cN class per category index, and
// write_regions and write_legend use the same indexes.
void TileMap::write(TextSink& out) const {
  std::vector<size_t> region_category;
  const std::vector<Category> categories = tile_categories(tile_, region_category);
  std::string style =
      "text{fill:#222222}\n"
      ".axis{stroke:#555555;stroke-width:1;fill:none}\n"
      ".grid{stroke:#000000;stroke-opacity:0.08;stroke-width:1}\n"
      ".region{stroke:#1a1a1a;stroke-opacity:0.45;stroke-width:0.5;fill-opacity:0.9}\n"
      ".label{font-size:10px;fill:#ffffff}\n"
      ".small{font-size:10px;fill:#555555}\n";
  for (size_t i = 0; i < categories.size(); ++i) {
    style += fmt::format(".c{}{{fill:{}}}\n", i, categories[i].fill);
  }
  open_svg(out, TILE_WIDTH, TILE_HEIGHT, style);
  // The hatch pattern must be defined before the open strip and the legend swatch refer to it by
  // id.
  out.append(std::string_view(
      "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
      "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#f7f7f7\"/>"
      "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#b0b0b0\" stroke-width=\"2\"/>"
      "</pattern></defs>\n"));

  // A plain sum of sizes, so aliases count their shared bytes again. It can therefore exceed the
  // peak, which counts the union.
  uint64_t bytes = 0;
  for (const MemoryRegion& region : tile_.regions) bytes += region.size;
  text_at(out, PLOT_LEFT, 28, "start",
          fmt::format("memory of logical tile {} (physical tile {})", tile_.logical_tile,
                      tile_.physical_tile),
          " font-size=\"16\" font-weight=\"bold\"");
  text_at(
      out, PLOT_LEFT, 48, "start",
      fmt::format("{} regions, {} bytes allocated, peak {} bytes in use; window 0x{:x} to "
                  "0x{:x} ({} bytes)",
                  tile_.regions.size(), bytes, peak_bytes_in_use(tile_), base_, end_, end_ - base_),
      " class=\"small\" font-size=\"11\"");

  // The drawing order puts the fixed ranges at the back and the grid and strip above them. Regions
  // go on top of both, and the legend comes last.
  write_fixed_ranges(out);
  write_axes(out);
  write_regions(out, region_category);
  write_legend(out, categories);
  out.append(std::string_view("</svg>\n"));
}

void TileMap::write_fixed_ranges(TextSink& out) const {
  // Labels sit at the middle of their range, pushed down when they would
  // overlap the one above (the header is only 24 bytes high).
  double next_label = 0;
  for (const FixedRange& range : FIXED_RANGES) {
    // Each fixed range is clipped to the window, and a range wholly outside it is skipped.
    const uint64_t start = std::max<uint64_t>(range.start, base_);
    const uint64_t end = std::min<uint64_t>(range.end, end_);
    if (start >= end) continue;
    const double top = y(start);
    // A floor of 2 px keeps tiny ranges such as the header visible.
    const double height = std::max(y(end) - top, 2.0);
    out.format(
        "<g><title>{} [0x{:x}, 0x{:x})</title><rect x=\"{:.1f}\" y=\"{:.1f}\" "
        "width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\" fill-opacity=\"0.55\"/>"
        "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"6\" height=\"{:.1f}\" fill=\"{}\"/></g>\n",
        range.name, start, end, PLOT_LEFT, top, PLOT_RIGHT - PLOT_LEFT, height, range.fill,
        PLOT_LEFT - 76, top, height, range.fill);
    // Each label must start at least 12 px below the previous one. A 2 px header gives a label at
    // top + 5, and the next label may not sit above that plus 12.
    const double label = std::max(top + height / 2 + 4, next_label);
    next_label = label + 12;
    text_at(out, PLOT_LEFT - 82, label, "end", range.name, " class=\"small\"");
  }
  text_at(out, 12, PLOT_TOP - 8, "start", "fixed ranges", " class=\"small\" font-weight=\"bold\"");
}

void TileMap::write_axes(TextSink& out) const {
  // Address ticks: a power-of-two step giving a dozen or so, plus both ends
  // of the window; a tick too close to an end is left out.
  uint64_t step = 1;
  while (step < (end_ - base_) / 12) step *= 2;
  // Worked example: for a 0x20000-byte window, 0x20000 / 12 is 0x2AAA, so the step doubles up to
  // 0x4000, giving about eight inner ticks. A window under 12 bytes keeps a step of 1.
  std::vector<uint64_t> ticks = {base_};
  // The first inner tick is the next step multiple strictly above base_, so base_ is not written
  // twice.
  for (uint64_t tick = (base_ / step + 1) * step; tick < end_; tick += step) {
    // Ticks within 12 px of either end are dropped so their labels do not overlap the end labels,
    // which are always kept.
    if (y(tick) - y(base_) >= 12 && y(end_) - y(tick) >= 12) ticks.push_back(tick);
  }
  ticks.push_back(end_);
  for (uint64_t tick : ticks) {
    const double at = y(tick);
    out.format(
        "<line class=\"grid\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"/>"
        "<line class=\"axis\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"/>\n",
        PLOT_LEFT, at, PLOT_RIGHT, at, PLOT_LEFT - 5, at, PLOT_LEFT, at);
    text_at(out, PLOT_LEFT - 8, at + 4, "end", fmt::format("0x{:X}", tick),
            " font-family=\"DejaVu Sans Mono, monospace\"");
  }
  text_at(out, 12, PLOT_BOTTOM + 46, "start", "address (down) by phase (right)",
          " class=\"small\"");

  // Phase ticks at the start of each tick's phase.
  const uint64_t phase_step = nice_step(phase_end_, 10);
  for (uint64_t phase = 0; phase <= phase_end_; phase += phase_step) {
    // Phase ticks go through x(), so a tick at phase_end_ falls on the start of the open strip.
    const double at = x(phase);
    out.format(
        "<line class=\"grid\" x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\"/>"
        "<line class=\"axis\" x1=\"{0:.1f}\" y1=\"{2:.1f}\" x2=\"{0:.1f}\" y2=\"{3:.1f}\"/>\n",
        at, PLOT_TOP, PLOT_BOTTOM, PLOT_BOTTOM + 5);
    text_at(out, at, PLOT_BOTTOM + 18, "middle", fmt::format("{}", phase));
    if (phase > phase_end_ - phase_step) break;  // the next step would pass the end or wrap
  }
  text_at(out, (PLOT_LEFT + PHASES_RIGHT) / 2, PLOT_BOTTOM + 36, "middle", "phase");

  // The strip that open lifetimes run into.
  out.format(
      "<g><title>open lifetimes: in use to the end of the program</title>"
      "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" "
      "fill=\"url(#hatch)\"/></g>\n",
      PHASES_RIGHT, PLOT_TOP, PLOT_RIGHT - PHASES_RIGHT, PLOT_BOTTOM - PLOT_TOP);
  text_at(out, (PHASES_RIGHT + PLOT_RIGHT) / 2, PLOT_TOP - 6, "middle", "open");
  // The frame is drawn after the strip so that its outline stays on top.
  out.format(
      "<rect class=\"axis\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\"/>\n",
      PLOT_LEFT, PLOT_TOP, PLOT_RIGHT - PLOT_LEFT, PLOT_BOTTOM - PLOT_TOP);
}

// Open lifetimes run across the strip to PLOT_RIGHT. Other lifetimes end at x(end), which stops at
// PHASES_RIGHT.
TileMap::Box TileMap::box(const MemoryRegion& region) const {
  const uint64_t end = end_phase(region);
  const double left = x(region.live_from);
  const double right = end == OPEN ? PLOT_RIGHT : x(end);
  const double top = y(region.address);
  // At least a pixel each way, so that the smallest region still shows.
  return {left, top, std::max(right - left, 1.0), std::max(y(region_end(region)) - top, 1.0)};
}

// Two passes: all rectangles first, then every name in one group on top, so a later rectangle
// cannot hide an earlier region's name.
void TileMap::write_regions(TextSink& out, const std::vector<size_t>& region_category) const {
  for (size_t i = 0; i < tile_.regions.size(); ++i) {
    const MemoryRegion& region = tile_.regions[i];
    const Box shape = box(region);

    out.append(std::string_view("<g><title>"));
    append_text(out, region.name);
    out.push_back('\n');
    append_text(out, region.category);
    out.append(std::string_view(", "));
    if (region.tensor) {
      out.format("tensor {}", *region.tensor);
    } else {
      out.append(std::string_view("no tensor"));
    }
    out.format("\n[0x{:x}, 0x{:x}), {} bytes\n", region.address, region_end(region), region.size);
    // An open lifetime is described in words instead of its all-ones phase number.
    if (region.live_until == OPEN) {
      out.format("live from phase {}, open (to the end)", region.live_from);
    } else {
      out.format("live in phases [{}, {})", region.live_from, region.live_until);
      // An empty or inverted range such as [5, 2) is said to be drawn at its first phase, matching
      // where box() places it.
      if (region.live_until <= region.live_from) {
        out.format(", drawn at phase {}", region.live_from);
      }
    }
    // region_category[i] selects the class cN that gives the rectangle its category's fill.
    out.format(
        "</title><rect class=\"region c{}\" x=\"{:.1f}\" y=\"{:.1f}\" "
        "width=\"{:.1f}\" height=\"{:.1f}\"/></g>\n",
        region_category[i], shape.left, shape.top, shape.width, shape.height);
  }

  // Names go on top of all rectangles, and only where they have room for a
  // readable part (10 px text is about 6 px a character). They let the
  // pointer through, so hovering still shows the region's tooltip.
  out.append(std::string_view("<g pointer-events=\"none\">\n"));
  for (const MemoryRegion& region : tile_.regions) {
    const Box shape = box(region);
    // Width less 6 px of padding, at 6 px a character. A 60 px box fits 9 characters.
    const size_t characters = static_cast<size_t>(std::max(shape.width - 6, 0.0) / 6);
    // A name is still drawn in a narrow box when it fits whole. "x1" in a 20 px box has room for 2
    // and is shown, while a 10-character name in a 40 px box has room for 5 and is skipped.
    if (region.name.empty() || shape.height < 12 ||
        (characters < 8 && characters < region.name.size()))
      continue;
    // The name is centred in the box's top 24 px, so a tall region shows it near its top.
    text_at(out, shape.left + 3, shape.top + std::min(shape.height, 24.0) / 2 + 4, "start",
            shortened(region.name, characters), " class=\"label\"");
  }
  out.append(std::string_view("</g>\n"));
}

// Rows are 22 px apart, and each swatch uses the same classes as the regions so the colours match.
// The hatch row for open lifetimes follows the categories.
void TileMap::write_legend(TextSink& out, const std::vector<Category>& categories) const {
  double at = PLOT_TOP;
  text_at(out, LEGEND_LEFT, at, "start", "category", " font-weight=\"bold\"");
  for (size_t i = 0; i < categories.size(); ++i) {
    at += 22;
    out.format(
        "<rect class=\"region c{}\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"14\" height=\"14\"/>\n", i,
        LEGEND_LEFT, at - 11);
    text_at(out, LEGEND_LEFT + 20, at, "start",
            fmt::format("{} ({})", categories[i].name, categories[i].count));
  }
  at += 22;
  out.format(
      "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"14\" height=\"14\" fill=\"url(#hatch)\" "
      "stroke=\"#555555\" stroke-width=\"0.5\"/>\n",
      LEGEND_LEFT, at - 11);
  text_at(out, LEGEND_LEFT + 20, at, "start", "open lifetime");
  at += 30;
  text_at(out, LEGEND_LEFT, at, "start", "hover a region", " class=\"small\"");
  text_at(out, LEGEND_LEFT, at + 14, "start", "for its details", " class=\"small\"");
}

// ---------------------------------------------------------------------------
// The device.

constexpr double CELL = 18;
// Cells of 18 px on a 20 px pitch leave a 2 px gap between tiles.
constexpr double PITCH = 20;
constexpr double GRID_LEFT = 70;
constexpr double GRID_TOP = 96;
// The panel starts 30 px right of the last grid column.
constexpr double PANEL_LEFT = GRID_LEFT + DEVICE_GRID_COLUMNS * PITCH + 30;
constexpr int DEVICE_WIDTH = static_cast<int>(PANEL_LEFT) + 300;
constexpr size_t FULLEST_COUNT = 10;
// Tiles with no regions take this grey, which differs from the bottom of the ramp, so they stand
// apart from tiles that hold regions but no bytes.
constexpr std::string_view EMPTY_FILL = "#eeeeee";

// A light-to-dark ramp from pale yellow to dark red; a share above 1 is
// drawn as 1.
constexpr std::array<internal::Rgb, 5> RAMP = {{{0xff, 0xff, 0xcc},
                                                {0xfe, 0xd9, 0x76},
                                                {0xfd, 0x8d, 0x3c},
                                                {0xe3, 0x1a, 0x1c},
                                                {0x80, 0x00, 0x26}}};

struct TileUse {
  size_t index;  // into profile.tiles
  uint64_t peak;
};

// The device picture: one cell per tile in a grid of DEVICE_GRID_COLUMNS
// columns, coloured by its peak bytes in use, and a panel with the colour
// scale and the fullest tiles.
class DeviceMap {
 public:
  explicit DeviceMap(const MemoryProfile& profile);

  void write(TextSink& out) const;

 private:
  // Cells are placed by logical tile, not by profile order, so gaps in the numbering leave empty
  // slots and a repeated logical tile draws over itself.
  double cell_x(const TileMemory& tile) const {
    return GRID_LEFT + (tile.logical_tile % DEVICE_GRID_COLUMNS) * PITCH;
  }
  double cell_y(const TileMemory& tile) const {
    return GRID_TOP + (tile.logical_tile / DEVICE_GRID_COLUMNS) * PITCH;
  }
  // window_ is never zero here, because check_window runs before any DeviceMap is built.
  double share(uint64_t peak) const { return static_cast<double>(peak) / window_; }

  void write_titles(TextSink& out) const;
  void write_cells(TextSink& out) const;
  void write_fullest_marks(TextSink& out) const;
  double write_colour_scale(TextSink& out) const;
  void write_fullest_list(TextSink& out, double at) const;

  const MemoryProfile& profile_;
  double window_;
  std::vector<TileUse> uses_;     // every tile, in profile order
  std::vector<TileUse> fullest_;  // at most FULLEST_COUNT, fullest first
  // One more than the row of the highest logical tile, and at least 1 for an empty profile.
  uint32_t rows_ = 1;
  uint64_t regions_ = 0;
  double scale_top_ = 0.1;  // the share drawn darkest
};

// Computes every tile's peak once, because the cells, the marks and the list all reuse them.
DeviceMap::DeviceMap(const MemoryProfile& profile)
    : profile_(profile), window_(static_cast<double>(profile.memory_size)) {
  uses_.reserve(profile.tiles.size());
  for (size_t i = 0; i < profile.tiles.size(); ++i) {
    uses_.push_back({i, peak_bytes_in_use(profile.tiles[i])});
    rows_ = std::max(rows_, uint32_t{profile.tiles[i].logical_tile} / DEVICE_GRID_COLUMNS + 1);
    regions_ += profile.tiles[i].regions.size();
  }
  for (const TileUse& use : uses_) {
    // Tiles with a peak of 0 are never ranked, so fullest_ may end up shorter than FULLEST_COUNT
    // or empty.
    if (use.peak > 0) fullest_.push_back(use);
  }
  // Larger peaks come first, and equal peaks go to the lower logical tile so the ranking is the
  // same on every run.
  const auto fuller = [&](const TileUse& a, const TileUse& b) {
    if (a.peak != b.peak) return a.peak > b.peak;
    return profile.tiles[a.index].logical_tile < profile.tiles[b.index].logical_tile;
  };
  const size_t ranked = std::min(fullest_.size(), FULLEST_COUNT);
  std::partial_sort(fullest_.begin(), fullest_.begin() + static_cast<std::ptrdiff_t>(ranked),
                    fullest_.end(), fuller);
  fullest_.resize(ranked);

  // The scale runs from 0 to the fullest share rounded up to a tenth (at
  // least a tenth, at most the whole window), so that tiles of a program that
  // uses little memory still differ in colour; its labels say where it ends.
  const double fullest_share = fullest_.empty() ? 0.0 : share(fullest_.front().peak);
  // Worked example: a fullest share of 0.23 gives ceil(2.3) / 10 = 0.3. An empty or all-zero
  // profile is raised to 0.1, and a share above 1 is capped at 1. The small epsilon keeps a
  // product a hair above a whole tenth from rounding up to the next tenth.
  scale_top_ = std::clamp(std::ceil(fullest_share * 10 - 1e-9) / 10, 0.1, 1.0);
}

void DeviceMap::write(TextSink& out) const {
  const double grid_bottom = GRID_TOP + rows_ * PITCH;
  // At least GRID_TOP + 640 px high, so the scale and the ten-line list fit even when the grid has
  // few rows.
  const int height = static_cast<int>(std::max(grid_bottom + 50, GRID_TOP + 640.0));
  open_svg(out, DEVICE_WIDTH, height,
           "text{fill:#222222}\n"
           ".cell{stroke:#ffffff;stroke-width:0.5}\n"
           ".ranked{fill:none;stroke:#000000;stroke-width:2}\n"
           ".rank{font-size:9px;font-weight:bold;fill:#ffffff}\n"
           ".small{font-size:10px;fill:#555555}\n");
  write_titles(out);
  write_cells(out);
  write_fullest_marks(out);
  // The list starts below the point write_colour_scale returns, so the scale must be written
  // first.
  write_fullest_list(out, write_colour_scale(out));
  out.append(std::string_view("</svg>\n"));
}

// The title and summary, column numbers every fifth column and the first
// logical tile of every fourth row.
void DeviceMap::write_titles(TextSink& out) const {
  text_at(out, GRID_LEFT, 30, "start", "peak memory in use per tile, over all phases",
          " font-size=\"16\" font-weight=\"bold\"");
  std::string summary = fmt::format(
      "{} tiles, {} regions; window 0x{:x} to 0x{:x} ({} bytes); cell colour = peak bytes in use "
      "as a share of the window (scale 0% to {:.0f}%)",
      profile_.tiles.size(), regions_, profile_.memory_base,
      uint64_t{profile_.memory_base} + profile_.memory_size, profile_.memory_size,
      100 * scale_top_);
  text_at(out, GRID_LEFT, 50, "start", summary, " class=\"small\" font-size=\"11\"");
  // Columns are labelled 0, 5, 10 and so on, centred over their cells.
  for (uint32_t column = 0; column < DEVICE_GRID_COLUMNS; column += 5) {
    text_at(out, GRID_LEFT + column * PITCH + CELL / 2, GRID_TOP - 8, "middle",
            fmt::format("{}", column), " class=\"small\"");
  }
  text_at(out, GRID_LEFT, GRID_TOP - 26, "start", "logical tile = row start + column",
          " class=\"small\"");
  // Each fourth row is labelled with its first logical tile, row * DEVICE_GRID_COLUMNS.
  for (uint32_t row = 0; row < rows_; row += 4) {
    text_at(out, GRID_LEFT - 6, GRID_TOP + row * PITCH + CELL / 2 + 4, "end",
            fmt::format("{}", row * DEVICE_GRID_COLUMNS), " class=\"small\"");
  }
}

void DeviceMap::write_cells(TextSink& out) const {
  for (const TileUse& use : uses_) {
    const TileMemory& tile = profile_.tiles[use.index];
    // The ramp position is the share relative to scale_top_, so with a top of 0.3 a tile at 15%
    // sits halfway along the ramp.
    const std::string fill =
        tile.regions.empty()
            ? std::string(EMPTY_FILL)
            : internal::hex(internal::ramp_colour(RAMP, share(use.peak) / scale_top_));
    out.format(
        "<g><title>logical tile {}, physical tile {}\npeak {} bytes in use "
        "({:.1f}% of the window)\n{} regions</title><rect class=\"cell\" "
        "x=\"{:.0f}\" y=\"{:.0f}\" width=\"{:.0f}\" height=\"{:.0f}\" "
        "fill=\"{}\"/></g>\n",
        tile.logical_tile, tile.physical_tile, use.peak, 100 * share(use.peak), tile.regions.size(),
        cell_x(tile), cell_y(tile), CELL, CELL, fill);
  }
}

// The fullest tiles, outlined and numbered in the grid.
void DeviceMap::write_fullest_marks(TextSink& out) const {
  // The marks are written after all cells so that their outlines are not covered by a neighbouring
  // cell.
  for (size_t rank = 0; rank < fullest_.size(); ++rank) {
    const TileMemory& tile = profile_.tiles[fullest_[rank].index];
    const double x = cell_x(tile);
    const double y = cell_y(tile);
    out.format(
        "<rect class=\"ranked\" x=\"{:.0f}\" y=\"{:.0f}\" width=\"{:.0f}\" "
        "height=\"{:.0f}\"/>\n",
        x, y, CELL, CELL);
    // White digits on the dark end of the scale, black ones on the light end.
    const bool dark = share(fullest_[rank].peak) / scale_top_ > 0.5;
    text_at(out, x + CELL / 2, y + CELL / 2 + 3, "middle", fmt::format("{}", rank + 1),
            dark ? " class=\"rank\"" : " class=\"rank\" style=\"fill:#000000\"");
  }
}

// The colour scale and the swatch of empty tiles, in the panel; returns the
// height below them.
double DeviceMap::write_colour_scale(TextSink& out) const {
  double at = GRID_TOP;
  text_at(out, PANEL_LEFT, at - 8, "start", "peak share of the window", " font-weight=\"bold\"");
  // Defines the gradient with id "scale" before the rectangle that fills with url(#scale).
  internal::append_ramp_gradient(out, "scale", RAMP, 2);
  constexpr double SCALE_HEIGHT = 200;
  out.format(
      "<rect x=\"{:.0f}\" y=\"{:.0f}\" width=\"20\" height=\"{:.0f}\" fill=\"url(#scale)\" "
      "stroke=\"#555555\" stroke-width=\"0.5\"/>\n",
      PANEL_LEFT, at, SCALE_HEIGHT);
  for (int quarter = 0; quarter <= 4; ++quarter) {
    // Ticks run bottom to top, from 0 to scale_top_. With a top of 0.3 the labels read 0%, 7.5%,
    // 15%, 22.5% and 30%.
    const double y = at + SCALE_HEIGHT * (1 - quarter / 4.0);
    out.format(
        "<line x1=\"{0:.0f}\" y1=\"{1:.1f}\" x2=\"{2:.0f}\" y2=\"{1:.1f}\" "
        "stroke=\"#555555\"/>\n",
        PANEL_LEFT + 20, y, PANEL_LEFT + 25);
    text_at(out, PANEL_LEFT + 29, y + 4, "start",
            fmt::format("{:g}%", 100 * scale_top_ * quarter / 4));
  }
  // The empty-tile swatch sits 24 px below the scale, and its baseline is returned as the place to
  // continue from.
  at += SCALE_HEIGHT + 24;
  out.format(
      "<rect x=\"{:.0f}\" y=\"{:.0f}\" width=\"14\" height=\"14\" fill=\"{}\" "
      "stroke=\"#999999\" stroke-width=\"0.5\"/>\n",
      PANEL_LEFT, at - 11, EMPTY_FILL);
  text_at(out, PANEL_LEFT + 20, at, "start", "no regions");
  return at;
}

// The fullest tiles named in the panel, from `at` down.
void DeviceMap::write_fullest_list(TextSink& out, double at) const {
  // The heading reads "no tile holds any bytes" when no tile was ranked.
  at += 36;
  text_at(out, PANEL_LEFT, at, "start",
          fullest_.empty() ? std::string("no tile holds any bytes")
                           : fmt::format("the {} fullest tiles", fullest_.size()),
          " font-weight=\"bold\"");
  for (size_t rank = 0; rank < fullest_.size(); ++rank) {
    const TileMemory& tile = profile_.tiles[fullest_[rank].index];
    at += 17;
    text_at(out, PANEL_LEFT, at, "start",
            fmt::format("{}. tile {} (physical {}): {} bytes, {:.1f}%", rank + 1, tile.logical_tile,
                        tile.physical_tile, fullest_[rank].peak,
                        100 * static_cast<double>(fullest_[rank].peak) / window_));
  }
}

// An empty window is refused because the tile's y() and the device's shares both divide by its
// size.
kelm_runtime::Result<void> check_window(const MemoryProfile& profile) {
  if (profile.memory_size == 0) return kelm_runtime::fail("memory profile window is empty");
  return {};
}

}  // namespace

kelm_runtime::Result<void> write_tile_memory_svg(const MemoryProfile& profile,
                                                 uint16_t logical_tile, std::ostream& out) {
  // Looks the tile up by logical number, taking the first match in profile order.
  const auto tile =
      std::find_if(profile.tiles.begin(), profile.tiles.end(),
                   [&](const TileMemory& t) { return t.logical_tile == logical_tile; });
  if (tile == profile.tiles.end()) {
    return kelm_runtime::fail(
        fmt::format("logical tile {} is not in the memory profile", logical_tile));
  }
  // The missing-tile error is checked first, so it is what the caller sees when both checks would
  // fail.
  if (const kelm_runtime::Result<void> window = check_window(profile); !window) return window;
  TextSink sink(out);
  // The temporary TileMap only borrows the profile and tile, both of which outlive this call.
  TileMap(profile, *tile).write(sink);
  return sink.finish();
}

kelm_runtime::Result<void> write_device_memory_svg(const MemoryProfile& profile,
                                                   std::ostream& out) {
  // Unlike the tile picture, an empty tile list is drawn, as a bare grid with no ranked tiles.
  if (const kelm_runtime::Result<void> window = check_window(profile); !window) return window;
  TextSink sink(out);
  DeviceMap(profile).write(sink);
  return sink.finish();
}

}  // namespace kelm_report
