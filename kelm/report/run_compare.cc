/*
 * Compares two run summaries and writes the result as text, JSON or SVG. compare_runs merges the
 * kernels, phases and tiles of both runs through ordered maps, so an item present in only one run
 * keeps zero time and empty tiles on the other side. It then sorts each list by the size of its
 * change. Phases and tiles are filled only when the caller says both runs are of the same program.
 * Each writer formats through one TextSink and returns what sink.finish() reports once everything
 * has been written.
 */
#include "kelm/report/run_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>

#include "fmt/format.h"
#include "kelm/report/internal/svg_output.h"
#include "kelm/report/internal/text_output.h"

namespace kelm_report {

using internal::TextSink;

namespace {

// Negates in unsigned arithmetic so that INT64_MIN yields 2^63 instead of overflowing a signed
// value.
uint64_t magnitude(int64_t change) {
  return change < 0 ? 0 - static_cast<uint64_t>(change) : static_cast<uint64_t>(change);
}

// Largest change first; the key breaks ties so the order never depends on
// the sort's stability.
template <typename T, typename Key>
void by_change(std::vector<T>& changes, Key key) {
  // Keys come from map keys, so they are unique within a list; the order is then total and the
  // same for equal inputs.
  std::ranges::sort(changes, [&](const T& a, const T& b) {
    const uint64_t ma = magnitude(a.change_ns());
    const uint64_t mb = magnitude(b.change_ns());
    if (ma != mb) return ma > mb;
    return key(a) < key(b);
  });
}

// An empty total gives 0 instead of dividing by zero, so a run with no time prints 0.0% for each
// category.
double share(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Nanoseconds as microseconds with three decimals: 1234567 ns gives "1234.567" and 5 ns gives
// "0.005".
std::string microseconds(uint64_t ns) { return fmt::format("{}.{:03}", ns / 1000, ns % 1000); }

std::string signed_microseconds(int64_t ns) {
  // The sign is always written, and zero gets "+".
  return fmt::format("{}{}", ns < 0 ? "-" : "+", microseconds(magnitude(ns)));
}

// An absent tile prints as "-".
std::string tile_text(std::optional<uint32_t> tile) {
  return tile ? fmt::format("{}", *tile) : std::string("-");
}

}  // namespace

double RunComparison::duration_change_percent() const {
  // A before run of zero time would otherwise divide by zero.
  if (before_duration_ns == 0) return 0;
  // change_ns subtracts as unsigned and casts back, so 150 after 210 gives -60 and the percentage
  // -60 / 210 * 100 ≈ -28.6.
  return 100.0 * static_cast<double>(duration_change_ns()) /
         static_cast<double>(before_duration_ns);
}

RunComparison compare_runs(const RunSummary& before, const RunSummary& after,
                           const CompareOptions& options) {
  // Durations and category times are copied whatever same_program says; only the lists below
  // depend on it.
  RunComparison result{.same_program = options.same_program,
                       .before_name = options.before_name,
                       .after_name = options.after_name,
                       .before_duration_ns = before.duration_ns,
                       .after_duration_ns = after.duration_ns,
                       .before_time = before.time,
                       .after_time = after.time,
                       .phases = {},
                       .kernels = {},
                       .tiles = {}};
  // Keyed by name, so a kernel found in both runs becomes one entry; if a name repeats within one
  // run, the later summary replaces the earlier.
  std::map<std::string, KernelChange> kernels;
  for (const KernelSummary& kernel : before.kernels) {
    kernels[kernel.name] = {.name = kernel.name, .before_ns = kernel.total_ns, .after_ns = 0};
  }
  for (const KernelSummary& kernel : after.kernels) {
    // operator[] adds a default entry for a kernel that only the after run has, leaving its
    // before_ns at 0.
    KernelChange& change = kernels[kernel.name];
    change.name = kernel.name;
    change.after_ns = kernel.total_ns;
  }
  // The strings are moved out because the map is not used again.
  for (auto& [name, change] : kernels) result.kernels.push_back(std::move(change));
  by_change(result.kernels, [](const KernelChange& c) -> const std::string& { return c.name; });
  // For different programs, phases and tiles stay empty: their numbers need not match between
  // runs.
  if (!options.same_program) return result;

  std::map<uint32_t, PhaseChange> phases;
  for (const PhaseSummary& phase : before.phases) {
    // Found or made by phase number; fields the before run never sets keep their defaults of 0 and
    // empty tiles.
    PhaseChange& change = phases[phase.phase];
    change.phase = phase.phase;
    change.before_ns = phase.critical_path_ns;
    change.critical_path_tile_before = phase.critical_path_tile;
    // Positions are measured from the run's own start so the two runs share an axis starting at 0.
    change.start_ns = phase.start_ns - before.start_ns;
    change.end_ns = phase.end_ns - before.start_ns;
    change.barrier_wait_before_ns = phase.barrier_wait_ns;
    change.critical_tile_before = phase.critical_tile;
  }
  for (const PhaseSummary& phase : after.phases) {
    PhaseChange& change = phases[phase.phase];
    change.phase = phase.phase;
    change.after_ns = phase.critical_path_ns;
    change.critical_path_tile_after = phase.critical_path_tile;
    // The after run writes over the position, so a phase in both runs is placed on the after run's
    // axis, and a phase only the before run has keeps its before position.
    change.start_ns = phase.start_ns - after.start_ns;
    change.end_ns = phase.end_ns - after.start_ns;
    change.barrier_wait_after_ns = phase.barrier_wait_ns;
    change.critical_tile_after = phase.critical_tile;
  }
  for (auto& [number, change] : phases) result.phases.push_back(change);
  // The phase number breaks ties.
  by_change(result.phases, [](const PhaseChange& c) { return c.phase; });

  std::map<uint32_t, TileChange> tiles;
  for (const TileSummary& tile : before.tiles) {
    // Tiles are matched by physical tile number; a tile present only after keeps a before_busy_ns
    // of 0.
    tiles[tile.physical_tile] = {
        .tile = tile.physical_tile, .before_busy_ns = tile.busy_ns, .after_busy_ns = 0};
  }
  for (const TileSummary& tile : after.tiles) {
    TileChange& change = tiles[tile.physical_tile];
    change.tile = tile.physical_tile;
    change.after_busy_ns = tile.busy_ns;
  }
  for (auto& [tile, change] : tiles) result.tiles.push_back(change);
  // The tile number breaks ties.
  by_change(result.tiles, [](const TileChange& c) { return c.tile; });
  return result;
}

kelm_runtime::Result<void> write_comparison_text(const RunComparison& c, std::ostream& out,
                                                 size_t top_rows) {
  TextSink sink(out);
  // Written first so the reader sees why the phase and tile tables are missing.
  if (!c.same_program) {
    sink.format(
        "{} and {} are runs of different programs (their step descriptions differ): only "
        "kernels and totals are compared\n\n",
        c.before_name, c.after_name);
  }
  sink.format("run: {} us before, {} us after, {} us ({:+.1f}%)\n",
              microseconds(c.before_duration_ns), microseconds(c.after_duration_ns),
              signed_microseconds(c.duration_change_ns()), c.duration_change_percent());
  // Each category as a percentage of that run's total over all tiles.
  const auto shares = [&](std::string_view name, const CategoryTimes& time) {
    const uint64_t total = time.total_ns();
    sink.format(
        "time over all tiles, {}: compute {:.1f}%, exchange {:.1f}%, synchronization {:.1f}%, "
        "idle {:.1f}%\n",
        name, 100 * share(time.compute_ns, total), 100 * share(time.exchange_ns, total),
        100 * share(time.synchronization_ns, total), 100 * share(time.idle_ns, total));
  };
  shares("before", c.before_time);
  shares("after", c.after_time);
  // top_rows caps each table; a top_rows of 0 or an empty list leaves that table out, heading
  // included.
  const size_t phase_rows = std::min(top_rows, c.phases.size());
  if (c.same_program && phase_rows > 0) {
    sink.format("\nphases whose critical-path time changed most ({} of {})\n", phase_rows,
                c.phases.size());
    // The header uses the same widths as the rows below so columns line up.
    sink.format("{:>6}  {:>14}  {:>14}  {:>12}  {:>15}  {:>15}  {:>15}  {:>15}\n", "phase",
                "path before us", "path after us", "change us", "wait before us", "wait after us",
                "critical tiles", "path tiles");
    for (size_t i = 0; i < phase_rows; ++i) {
      const PhaseChange& p = c.phases[i];
      // The tile columns show "before -> after", with "-" for a side that has none.
      sink.format("{:>6}  {:>14}  {:>14}  {:>12}  {:>15}  {:>15}  {:>15}  {:>15}\n", p.phase,
                  microseconds(p.before_ns), microseconds(p.after_ns),
                  signed_microseconds(p.change_ns()), microseconds(p.barrier_wait_before_ns),
                  microseconds(p.barrier_wait_after_ns),
                  fmt::format("{} -> {}", tile_text(p.critical_tile_before),
                              tile_text(p.critical_tile_after)),
                  fmt::format("{} -> {}", tile_text(p.critical_path_tile_before),
                              tile_text(p.critical_path_tile_after)));
    }
  }
  const size_t kernel_rows = std::min(top_rows, c.kernels.size());
  if (kernel_rows > 0) {
    sink.format("\nkernels that changed most ({} of {})\n", kernel_rows, c.kernels.size());
    // At least six, the width of the "kernel" heading, widened to the longest name among the rows
    // shown, not among all kernels.
    size_t width = 6;
    for (size_t i = 0; i < kernel_rows; ++i) width = std::max(width, c.kernels[i].name.size());
    // The nested {} supplies the column width as an argument.
    sink.format("{:<{}}  {:>14}  {:>14}  {:>13}\n", "kernel", width, "before us", "after us",
                "change us");
    for (size_t i = 0; i < kernel_rows; ++i) {
      const KernelChange& k = c.kernels[i];
      sink.format("{:<{}}  {:>14}  {:>14}  {:>13}\n", k.name, width, microseconds(k.before_ns),
                  microseconds(k.after_ns), signed_microseconds(k.change_ns()));
    }
  }
  const size_t tile_rows = std::min(top_rows, c.tiles.size());
  // Checks same_program as well, though tiles are empty for different programs anyway.
  if (c.same_program && tile_rows > 0) {
    sink.format("\ntiles whose busy time changed most ({} of {})\n", tile_rows, c.tiles.size());
    sink.format("{:>5}  {:>14}  {:>14}  {:>13}\n", "tile", "busy before us", "busy after us",
                "change us");
    for (size_t i = 0; i < tile_rows; ++i) {
      const TileChange& t = c.tiles[i];
      sink.format("{:>5}  {:>14}  {:>14}  {:>13}\n", t.tile, microseconds(t.before_busy_ns),
                  microseconds(t.after_busy_ns), signed_microseconds(t.change_ns()));
    }
  }
  return sink.finish();
}

kelm_runtime::Result<void> write_comparison_json(const RunComparison& c, std::ostream& out) {
  TextSink sink(out);
  // Doubled braces are fmt's escape for a literal brace.
  const auto times = [&](const CategoryTimes& time) {
    sink.format("{{\"compute\":{},\"exchange\":{},\"synchronization\":{},\"idle\":{}}}",
                time.compute_ns, time.exchange_ns, time.synchronization_ns, time.idle_ns);
  };
  // A missing tile is JSON null; a present one is written as a plain number.
  const auto tile = [&](std::optional<uint32_t> value) {
    if (value) {
      sink.append_decimal(*value);
    } else {
      sink.append("null");
    }
  };
  // fmt writes a bool as true or false, which is valid JSON.
  sink.format("{{\"same_program\":{},\"before\":{{\"name\":", c.same_program);
  // Names are written through append_json_string rather than placed straight into a format string.
  internal::append_json_string(sink, c.before_name);
  sink.format(",\"duration_ns\":{},\"time_ns\":", c.before_duration_ns);
  times(c.before_time);
  sink.append("},\"after\":{\"name\":");
  internal::append_json_string(sink, c.after_name);
  sink.format(",\"duration_ns\":{},\"time_ns\":", c.after_duration_ns);
  times(c.after_time);
  // The leading "}}" closes the "after" object opened above.
  sink.format("}},\"duration_change_ns\":{},\"duration_change_percent\":{},\"phases\":[",
              c.duration_change_ns(), c.duration_change_percent());
  for (size_t i = 0; i < c.phases.size(); ++i) {
    const PhaseChange& p = c.phases[i];
    // Every element but the first is preceded by a comma, so the array needs no trailing cleanup.
    sink.format(
        "{}{{\"phase\":{},\"before_ns\":{},\"after_ns\":{},\"change_ns\":{},\"start_ns\":{},"
        "\"end_ns\":{},\"barrier_wait_before_ns\":{},\"barrier_wait_after_ns\":{},"
        "\"critical_tile_before\":",
        i == 0 ? "" : ",", p.phase, p.before_ns, p.after_ns, p.change_ns(), p.start_ns, p.end_ns,
        p.barrier_wait_before_ns, p.barrier_wait_after_ns);
    tile(p.critical_tile_before);
    sink.append(",\"critical_tile_after\":");
    tile(p.critical_tile_after);
    sink.append(",\"critical_path_tile_before\":");
    tile(p.critical_path_tile_before);
    sink.append(",\"critical_path_tile_after\":");
    tile(p.critical_path_tile_after);
    sink.push_back('}');
  }
  sink.append("],\"kernels\":[");
  for (size_t i = 0; i < c.kernels.size(); ++i) {
    const KernelChange& k = c.kernels[i];
    // The comma is part of the literal because the name must go through append_json_string before
    // the numbers.
    sink.append(i == 0 ? "{\"name\":" : ",{\"name\":");
    internal::append_json_string(sink, k.name);
    sink.format(",\"before_ns\":{},\"after_ns\":{},\"change_ns\":{}}}", k.before_ns, k.after_ns,
                k.change_ns());
  }
  sink.append("],\"tiles\":[");
  for (size_t i = 0; i < c.tiles.size(); ++i) {
    const TileChange& t = c.tiles[i];
    sink.format("{}{{\"tile\":{},\"before_busy_ns\":{},\"after_busy_ns\":{},\"change_ns\":{}}}",
                i == 0 ? "" : ",", t.tile, t.before_busy_ns, t.after_busy_ns, t.change_ns());
  }
  // Closes the "tiles" array and the outer object; the trailing newline ends the line.
  sink.append("]}\n");
  return sink.finish();
}

kelm_runtime::Result<void> write_comparison_svg(const RunComparison& c, std::ostream& out) {
  constexpr int WIDTH = 1200;
  constexpr int HEIGHT = 520;
  constexpr double LEFT = 90;
  constexpr double RIGHT = 30;
  constexpr double TOP = 70;
  constexpr double BOTTOM = 60;
  // The plot is 1200 - 90 - 30 = 1080 wide and 520 - 70 - 60 = 390 high.
  constexpr double PLOT_WIDTH = WIDTH - LEFT - RIGHT;
  constexpr double PLOT_HEIGHT = HEIGHT - TOP - BOTTOM;
  // Okabe and Ito's palette: blue and orange stay apart under every common
  // colour-vision deficiency.
  constexpr std::string_view FASTER = "#0072B2";
  constexpr std::string_view SLOWER = "#E69F00";
  TextSink sink(out);
  // Opens the SVG with the document size and a style rule for all text.
  internal::open_svg(sink, WIDTH, HEIGHT, "text{fill:#222222}\n");
  internal::text_at(sink, LEFT, 28, "start",
                    fmt::format("{} vs {}: run {} us -> {} us ({:+.1f}%)", c.before_name,
                                c.after_name, microseconds(c.before_duration_ns),
                                microseconds(c.after_duration_ns), c.duration_change_percent()),
                    " font-size=\"15\" font-weight=\"bold\"");
  internal::text_at(sink, LEFT, 48, "start",
                    c.same_program
                        ? "each phase's change of critical-path time, where the phase runs; up: "
                          "slower, down: faster"
                        : "the runs are of different programs: their phases are not compared");
  // The axis spans the longer run and every phase's end, so no bar falls outside it.
  uint64_t axis_end = std::max(c.after_duration_ns, c.before_duration_ns);
  // Starts at 1 so the bar height below never divides by zero when no phase changed.
  uint64_t largest = 1;
  for (const PhaseChange& p : c.phases) {
    axis_end = std::max(axis_end, p.end_ns);
    largest = std::max(largest, magnitude(p.change_ns()));
  }
  // An axis of at least 1 keeps x_of from dividing by zero when both runs took no time.
  axis_end = std::max<uint64_t>(axis_end, 1);
  // The zero line for changes: 70 + 390 / 2 = 265.
  const double middle = TOP + PLOT_HEIGHT / 2;
  // Linear from 0 at x = 90 to axis_end at x = 1170.
  const auto x_of = [&](uint64_t ns) {
    return LEFT + PLOT_WIDTH * static_cast<double>(ns) / static_cast<double>(axis_end);
  };
  // Time axis along the middle, with ticks in microseconds.
  sink.format(
      "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#444444\"/>\n", LEFT,
      middle, LEFT + PLOT_WIDTH, middle);
  // Tick spacing comes from nice_step, given the axis end and 10.
  const uint64_t step = internal::nice_step(axis_end, 10);
  for (uint64_t t = 0; t <= axis_end; t += step) {
    sink.format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" "
        "stroke=\"#dddddd\"/>\n",
        x_of(t), TOP, TOP + PLOT_HEIGHT);
    internal::text_at(sink, x_of(t), TOP + PLOT_HEIGHT + 16, "middle", microseconds(t));
    // Stops once another step would pass axis_end, which also keeps t from overflowing when
    // axis_end is near UINT64_MAX.
    if (axis_end - t < step) break;
  }
  internal::text_at(sink, LEFT + PLOT_WIDTH / 2, HEIGHT - 14, "middle",
                    "time of the after run (us)");
  // The top and bottom of the plot stand for plus and minus the largest change, so all bars share
  // one scale.
  internal::text_at(sink, LEFT - 8, TOP + 10, "end", fmt::format("+{} us", microseconds(largest)));
  internal::text_at(sink, LEFT - 8, TOP + PLOT_HEIGHT, "end",
                    fmt::format("-{} us", microseconds(largest)));
  for (const PhaseChange& p : c.phases) {
    const int64_t change = p.change_ns();
    // Unchanged phases draw nothing.
    if (change == 0) continue;
    // Half the plot height is the largest change: with a largest change of 60 ns, a phase 60 ns
    // faster gets a bar 195 high hanging below the middle.
    const double height =
        PLOT_HEIGHT / 2 * static_cast<double>(magnitude(change)) / static_cast<double>(largest);
    const double x = x_of(p.start_ns);
    // At least one unit wide, and below at least 0.5 high, so very short phases and tiny changes
    // still show and keep their tooltip.
    const double width = std::max(1.0, x_of(p.end_ns) - x);
    sink.format(
        "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\">"
        "<title>phase {}: {} us -> {} us ({} us)</title></rect>\n",
        x, change > 0 ? middle - height : middle, width, std::max(0.5, height),
        change > 0 ? SLOWER : FASTER, p.phase, microseconds(p.before_ns), microseconds(p.after_ns),
        signed_microseconds(change));
  }
  // Legend.
  sink.format("<rect x=\"{:.1f}\" y=\"56\" width=\"12\" height=\"10\" fill=\"{}\"/>\n",
              WIDTH - 300.0, SLOWER);
  internal::text_at(sink, WIDTH - 284.0, 65, "start", "slower");
  sink.format("<rect x=\"{:.1f}\" y=\"56\" width=\"12\" height=\"10\" fill=\"{}\"/>\n",
              WIDTH - 220.0, FASTER);
  internal::text_at(sink, WIDTH - 204.0, 65, "start", "faster");
  sink.append("</svg>\n");
  // Reports whether the stream took everything written.
  return sink.finish();
}

}  // namespace kelm_report
