// The writers of run_summary.h: the summary as aligned text tables and as JSON.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "kelm/report/internal/text_output.h"
#include "kelm/report/run_summary.h"

namespace kelm_report {
namespace {

using internal::append_json_string;
using internal::decode_utf8;
using internal::TextSink;
using internal::Utf8Sequence;

using internal::microseconds;

// Divides by 1000 and keeps three decimals, so 1234567 ns prints as "1234.567".
std::string microseconds(double nanoseconds) { return fmt::format("{:.3f}", nanoseconds / 1000); }

// Treats a zero whole as 0.0% instead of dividing by zero; otherwise part 1 of whole 3 prints
// "33.3%".
std::string percent(uint64_t part, uint64_t whole) {
  return fmt::format(
      "{:.1f}%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// Takes a fraction already divided out, so 0.25 prints "25.0%".
std::string percent(double fraction) { return fmt::format("{:.1f}%", 100.0 * fraction); }

// A table with a header row; text columns align left, numbers right, two
// spaces apart.
class Table {
 public:
  // A column with text set is left-aligned; the default false right-aligns the cells, as used for
  // numbers.
  struct Column {
    std::string_view title;
    bool text = false;
  };

  explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}

  // Cells are matched to columns by position, so a row must not hold more cells than there are
  // columns, or write would index past widths and columns_.
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

  // Widths are found before anything is written, starting from each title and widening to the
  // longest cell, so every row of a column pads to the same width.
  void write(TextSink& out) const {
    std::vector<size_t> widths;
    for (const Column& column : columns_) widths.push_back(width(column.title));
    for (const std::vector<std::string>& row : rows_) {
      for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], width(row[c]));
    }
    std::vector<std::string> titles;
    for (const Column& column : columns_) titles.emplace_back(column.title);
    write_row(out, titles, widths);
    for (const std::vector<std::string>& row : rows_) write_row(out, row, widths);
  }

 private:
  // Characters, not bytes: names may hold any UTF-8.
  static size_t width(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
      const Utf8Sequence sequence = decode_utf8(text.substr(i));
      // Advancing at least one byte keeps the loop moving when the decoder reports a zero length,
      // and each such byte then counts as one character.
      i += std::max<size_t>(sequence.length, 1);
      ++count;
    }
    return count;
  }

  void write_row(TextSink& out, const std::vector<std::string>& row,
                 const std::vector<size_t>& widths) const {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      // Cannot underflow, because write made widths[c] at least width(row[c]).
      const std::string padding(widths[c] - width(row[c]), ' ');
      if (c != 0) line += "  ";
      // Text cells are padded after the text and number cells before it; columns are joined by two
      // spaces.
      line += columns_[c].text ? row[c] + padding : padding + row[c];
    }
    // Drops the padding that a left-aligned last column leaves at the end of the line. If the line
    // is all spaces, find_last_not_of gives npos, npos + 1 wraps to 0, and the whole line is
    // erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out.append(line);
    out.push_back('\n');
  }

  // The header, in output order.
  std::vector<Column> columns_;
  // Cells as already-formatted strings, in the order add received them.
  std::vector<std::vector<std::string>> rows_;
};

// The first `count` indices of `items` in the order `before` gives.
template <typename T, typename Before>
std::vector<size_t> top(const std::vector<T>& items, size_t count, Before before) {
  // Sorts indices rather than the items, so callers can still reach the original elements. Only
  // the first `kept` positions are put in order. For example, 5 items with count 3 return the
  // indices of the three that `before` ranks first. Each comparator here breaks ties by phase or
  // tile number, so the rows come out in a fixed order.
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const size_t kept = std::min(count, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                    [&](size_t a, size_t b) { return before(items[a], items[b]); });
  order.resize(kept);
  return order;
}

// Puts a blank line before each section, for example "phases by critical-path time (3 of 7)".
void write_title(TextSink& out, std::string_view title, size_t shown, size_t total) {
  out.format("\n{} ({} of {})\n", title, shown, total);
}

// An absent tile prints as "-", and tile 12 prints as "12".
std::string optional_tile(const std::optional<uint32_t>& tile) {
  return tile ? fmt::format("{}", *tile) : std::string("-");
}

// Only an empty string is replaced.
std::string or_dash(const std::string& text) { return text.empty() ? std::string("-") : text; }

// The phases on the critical path, by their time on it.
void write_path_phases(TextSink& out, const RunSummary& summary, size_t rows) {
  // Only phases with a critical-path tile are counted, and that count becomes the "of" figure in
  // the title.
  std::vector<const PhaseSummary*> on_path;
  for (const PhaseSummary& phase : summary.phases) {
    if (phase.critical_path_tile) on_path.push_back(&phase);
  }
  // The most time on the path comes first; on equal times the lower phase number comes first.
  const std::vector<size_t> shown =
      top(on_path, rows, [](const PhaseSummary* a, const PhaseSummary* b) {
        if (a->critical_path_ns != b->critical_path_ns) {
          return a->critical_path_ns > b->critical_path_ns;
        }
        return a->phase < b->phase;
      });
  write_title(out, "phases by critical-path time", shown.size(), on_path.size());
  // The title is written even when there are no rows, so the section always shows "(0 of 0)".
  if (shown.empty()) return;
  Table table({{"phase"},
               {"path us"},
               {"share"},
               {"path tile"},
               {"kernel", true},
               {"duration us"},
               {"critical tile"},
               {"compute"},
               {"exchange"},
               {"synchronization"},
               {"barrier wait"},
               {"idle"}});
  for (size_t i : shown) {
    const PhaseSummary& phase = *on_path[i];
    // The four category shares use the phase's own total. Barrier wait uses the share the summary
    // already computed.
    const uint64_t total = phase.time.total_ns();
    table.add({fmt::format("{}", phase.phase), microseconds(phase.critical_path_ns),
               percent(phase.critical_path_share), optional_tile(phase.critical_path_tile),
               or_dash(phase.critical_path_kernel), microseconds(phase.duration_ns),
               fmt::format("{}", phase.critical_tile), percent(phase.time.compute_ns, total),
               percent(phase.time.exchange_ns, total),
               percent(phase.time.synchronization_ns, total), percent(phase.barrier_wait_share),
               percent(phase.time.idle_ns, total)});
  }
  table.write(out);
}

// The compute phases whose imbalance costs the run most.
void write_fix_first(TextSink& out, const RunSummary& summary, size_t rows) {
  // Keeps only phases with a nonzero imbalance cost.
  std::vector<const PhaseSummary*> costly;
  for (const PhaseSummary& phase : summary.phases) {
    if (phase.imbalance_cost_ns != 0) costly.push_back(&phase);
  }
  const std::vector<size_t> shown =
      top(costly, rows, [](const PhaseSummary* a, const PhaseSummary* b) {
        if (a->imbalance_cost_ns != b->imbalance_cost_ns) {
          return a->imbalance_cost_ns > b->imbalance_cost_ns;
        }
        return a->phase < b->phase;
      });
  write_title(out, "what to fix first", shown.size(), costly.size());
  // This line is written before the early return, so it appears even when no phase has a cost.
  out.format("balanced compute would save about {} us ({}) of the run\n",
             microseconds(summary.imbalance_cost_ns), percent(summary.imbalance_cost_share));
  if (shown.empty()) return;
  Table table({{"phase"},
               {"kernel", true},
               {"path tile"},
               {"cost us"},
               {"of run"},
               {"path compute us"},
               {"mean us"},
               {"imbalance"}});
  // In "path compute us", the cost plus the rounded mean gives the slowest tile's compute time on
  // the path. For example, a cost of 300 ns and a mean of 1200.4 ns give 1500 ns, shown as
  // "1.500". "of run" divides by the run's duration, and percent turns a zero duration into 0.0%.
  for (size_t i : shown) {
    const PhaseSummary& phase = *costly[i];
    // Only compute phases on the path have a cost, so both are set.
    table.add({fmt::format("{}", phase.phase), or_dash(phase.critical_path_kernel),
               optional_tile(phase.critical_path_tile), microseconds(phase.imbalance_cost_ns),
               percent(phase.imbalance_cost_ns, summary.duration_ns),
               microseconds(phase.imbalance_cost_ns +
                            static_cast<uint64_t>(std::llround(phase.imbalance->mean_compute_ns))),
               microseconds(phase.imbalance->mean_compute_ns),
               fmt::format("{:.2f}", phase.imbalance->ratio)});
  }
  table.write(out);
}

// Shows the first `rows` kernels in the order summary.kernels holds them. Nothing is sorted here,
// so the title's "by total time" depends on how the summary ordered them.
void write_kernels(TextSink& out, const RunSummary& summary, size_t rows) {
  const size_t shown = std::min(rows, summary.kernels.size());
  write_title(out, "kernels by total time", shown, summary.kernels.size());
  if (shown == 0) return;
  Table table({{"kernel", true},
               {"count"},
               {"total us"},
               {"mean us"},
               {"max us"},
               {"share"},
               {"path us"},
               {"imbalance cost us"}});
  for (size_t i = 0; i < shown; ++i) {
    const KernelSummary& kernel = summary.kernels[i];
    table.add({kernel.name, fmt::format("{}", kernel.count), microseconds(kernel.total_ns),
               microseconds(kernel.mean_ns), microseconds(kernel.max_ns), percent(kernel.share),
               microseconds(kernel.critical_path_ns), microseconds(kernel.imbalance_cost_ns)});
  }
  table.write(out);
}

void write_imbalance(TextSink& out, const RunSummary& summary, size_t rows) {
  // Only phases with an imbalance record are counted, so the dereferences in the comparator and
  // the loop are valid.
  std::vector<const PhaseSummary*> compute;
  for (const PhaseSummary& phase : summary.phases) {
    if (phase.imbalance) compute.push_back(&phase);
  }
  // The highest ratio comes first; equal ratios are ordered by phase number.
  const std::vector<size_t> shown =
      top(compute, rows, [](const PhaseSummary* a, const PhaseSummary* b) {
        if (a->imbalance->ratio != b->imbalance->ratio) {
          return a->imbalance->ratio > b->imbalance->ratio;
        }
        return a->phase < b->phase;
      });
  write_title(out, "most imbalanced compute phases", shown.size(), compute.size());
  if (shown.empty()) return;
  Table table({{"phase"},
               {"imbalance"},
               {"slowest tile"},
               {"slowest us"},
               {"mean us"},
               {"computing tiles"}});
  for (size_t i : shown) {
    const PhaseSummary& phase = *compute[i];
    const PhaseImbalance& imbalance = *phase.imbalance;
    table.add({fmt::format("{}", phase.phase), fmt::format("{:.2f}", imbalance.ratio),
               fmt::format("{}", imbalance.slowest_tile),
               microseconds(imbalance.slowest_compute_ns), microseconds(imbalance.mean_compute_ns),
               fmt::format("{}", imbalance.computing_tiles)});
  }
  table.write(out);
}

void write_tiles(TextSink& out, const RunSummary& summary, size_t rows) {
  // Ranks by busy nanoseconds, most first, then by physical tile number. The text, however, prints
  // busy_fraction.
  const auto busier = [](const TileSummary& a, const TileSummary& b) {
    if (a.busy_ns != b.busy_ns) return a.busy_ns > b.busy_ns;
    return a.physical_tile < b.physical_tile;
  };
  const std::vector<size_t> shown = top(summary.tiles, rows, busier);
  write_title(out, "busiest tiles", shown.size(), summary.tiles.size());
  // Returning here on no rows also guarantees that tiles is non-empty below, so front() and back()
  // are valid.
  if (shown.empty()) return;
  // The spread first: least busy, median and busiest.
  const std::vector<size_t> order = top(summary.tiles, summary.tiles.size(), busier);
  const TileSummary& most = summary.tiles[order.front()];
  // For an even count this is the less busy of the two middle tiles. With 4 tiles it is order[2],
  // the third busiest.
  const TileSummary& median = summary.tiles[order[order.size() / 2]];
  const TileSummary& least = summary.tiles[order.back()];
  out.format("busy fraction: most {} (tile {}), median {}, least {} (tile {})\n",
             percent(most.busy_fraction), most.physical_tile, percent(median.busy_fraction),
             percent(least.busy_fraction), least.physical_tile);
  Table table({{"tile"},
               {"busy"},
               {"compute us"},
               {"exchange us"},
               {"synchronization us"},
               {"idle us"},
               {"samples"}});
  for (size_t i : shown) {
    const TileSummary& tile = summary.tiles[i];
    table.add({fmt::format("{}", tile.physical_tile), percent(tile.busy_fraction),
               microseconds(tile.time.compute_ns), microseconds(tile.time.exchange_ns),
               microseconds(tile.time.synchronization_ns), microseconds(tile.time.idle_ns),
               fmt::format("{}", tile.samples)});
  }
  table.write(out);
}

// A double as JSON that reads back as a floating-point number: the shortest
// text that round-trips, with ".0" when that text is a whole number. The
// summary never holds infinities or NaN.
std::string json_number(double value) {
  // With the "{}" format, fmt gives the shortest text that reads back as the same double.
  std::string text = fmt::format("{}", value);
  // A whole value such as 2.0 formats as "2" and becomes "2.0", while "0.5" and "1e+20" are left
  // alone.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Opens the object but does not close it. Callers either add "between_samples" and the closing
// brace, or, for tiles, close it directly.
void append_times(TextSink& out, const CategoryTimes& time) {
  out.format(R"({{"compute":{},"exchange":{},"synchronization":{},"idle":{})", time.compute_ns,
             time.exchange_ns, time.synchronization_ns, time.idle_ns);
}

}  // namespace

kelm_runtime::Result<void> write_summary_text(const RunSummary& summary, std::ostream& out,
                                              const SummaryTextOptions& options) {
  TextSink sink(out);
  sink.format("run: {} tiles, {} samples, {} phases in {} us (clock {} Hz)\n", summary.tiles.size(),
              summary.samples, summary.phases.size(), microseconds(summary.duration_ns),
              summary.clock_hz);
  // Between-sample time is added to the denominator so that the five percentages on the next line
  // share it. For example, 600, 200, 100 and 50 ns plus 50 ns between samples give 60.0%, 20.0%,
  // 10.0%, 5.0% and 5.0%.
  const uint64_t total = summary.time.total_ns() + summary.between_samples_ns;
  sink.format(
      "time over all tiles: compute {}, exchange {}, synchronization {}, idle {} (between "
      "samples {})\n",
      percent(summary.time.compute_ns, total), percent(summary.time.exchange_ns, total),
      percent(summary.time.synchronization_ns, total), percent(summary.time.idle_ns, total),
      percent(summary.between_samples_ns, total));
  // Barrier wait uses the same denominator and is not added to it, because it is already part of
  // synchronization.
  sink.format("barrier wait: {} of the time over all tiles (part of synchronization)\n",
              percent(summary.barrier_wait_ns, total));
  const CriticalPath& path = summary.critical_path;
  // Every share on this line is relative to the path's own total, not to the time over all tiles.
  sink.format(
      "critical path: {} us through {} barriers: compute {}, exchange {}, synchronization {}, "
      "idle {}, between samples {}\n",
      microseconds(path.total_ns), path.barriers, percent(path.time.compute_ns, path.total_ns),
      percent(path.time.exchange_ns, path.total_ns),
      percent(path.time.synchronization_ns, path.total_ns),
      percent(path.time.idle_ns, path.total_ns), percent(path.between_samples_ns, path.total_ns));
  // Lists up to three tiles in path.tiles order, for example "tiles 4 (40.0%), 9 (25.0%), 1
  // (10.0%) of 5 on it".
  if (!path.tiles.empty()) {
    std::string tiles;
    for (size_t i = 0; i < std::min<size_t>(3, path.tiles.size()); ++i) {
      tiles += fmt::format("{}{} ({})", i == 0 ? "" : ", ", path.tiles[i].physical_tile,
                           percent(path.tiles[i].time_ns, path.total_ns));
    }
    sink.format("most on the path: tiles {} of {} on it\n", tiles, path.tiles.size());
  }
  const Efficiency& efficiency = summary.efficiency;
  sink.format("parallel efficiency {} = load balance {} x communication efficiency {}\n",
              percent(efficiency.parallel), percent(efficiency.load_balance),
              percent(efficiency.communication));
  // A top_rows of zero leaves only the run-wide lines.
  if (options.top_rows != 0) {
    write_path_phases(sink, summary, options.top_rows);
    write_fix_first(sink, summary, options.top_rows);
    write_kernels(sink, summary, options.top_rows);
    write_imbalance(sink, summary, options.top_rows);
    write_tiles(sink, summary, options.top_rows);
  }
  return sink.finish();
}

// Writes one JSON object in a fixed key order with a newline before each top-level group. Integers
// go out as formatted, and doubles go through json_number so they read back as floating-point.
kelm_runtime::Result<void> write_summary_json(const RunSummary& summary, std::ostream& out) {
  TextSink sink(out);
  sink.format(
      R"({{"clock_hz":{},"origin_cycle":{},"samples":{},"start_ns":{},"end_ns":{},"duration_ns":{},)",
      summary.clock_hz, summary.origin_cycle, summary.samples, summary.start_ns, summary.end_ns,
      summary.duration_ns);
  // append_times leaves this object open; the next format adds "between_samples" and closes it.
  sink.append("\n\"time_ns\":");
  append_times(sink, summary.time);
  sink.format(",\"between_samples\":{}}},\"barrier_wait_ns\":{},", summary.between_samples_ns,
              summary.barrier_wait_ns);
  const CriticalPath& path = summary.critical_path;
  sink.format("\n\"critical_path\":{{\"total_ns\":{},\"barriers\":{},\"time_ns\":", path.total_ns,
              path.barriers);
  append_times(sink, path.time);
  // Closes the path's time object and opens its tiles array. The array and the path object are
  // closed by the "]}" at the start of the next format.
  sink.format(",\"between_samples\":{}}},\"tiles\":[", path.between_samples_ns);
  for (size_t i = 0; i < path.tiles.size(); ++i) {
    sink.format(R"({}{{"tile":{},"pieces":{},"time_ns":{}}})", i == 0 ? "" : ",",
                path.tiles[i].physical_tile, path.tiles[i].pieces, path.tiles[i].time_ns);
  }
  const Efficiency& efficiency = summary.efficiency;
  sink.format(R"(]}},"efficiency":{{"load_balance":{},"communication":{},"parallel":{}}},)"
              R"("imbalance_cost_ns":{},"imbalance_cost_share":{},)",
              json_number(efficiency.load_balance), json_number(efficiency.communication),
              json_number(efficiency.parallel), summary.imbalance_cost_ns,
              json_number(summary.imbalance_cost_share));
  sink.append("\n\"phases\":[");
  // The first phase starts on a new line with no comma; each later one starts with ",\n".
  for (size_t i = 0; i < summary.phases.size(); ++i) {
    const PhaseSummary& phase = summary.phases[i];
    sink.format(
        R"({}{{"phase":{},"start_ns":{},"end_ns":{},"duration_ns":{},"critical_tile":{},"tiles":{},"samples":{},"time_ns":)",
        i == 0 ? "\n" : ",\n", phase.phase, phase.start_ns, phase.end_ns, phase.duration_ns,
        phase.critical_tile, phase.tiles, phase.samples);
    append_times(sink, phase.time);
    sink.format(
        R"(,"between_samples":{}}},"barrier_wait_ns":{},"barrier_wait_share":{},"imbalance":)",
        phase.between_samples_ns, phase.barrier_wait_ns, json_number(phase.barrier_wait_share));
    // A phase without an imbalance record gets a JSON null rather than an object of zeros.
    if (phase.imbalance) {
      const PhaseImbalance& imbalance = *phase.imbalance;
      sink.format(
          R"({{"slowest_tile":{},"slowest_compute_ns":{},"computing_tiles":{},"mean_compute_ns":{},"ratio":{},"load_balance":{}}})",
          imbalance.slowest_tile, imbalance.slowest_compute_ns, imbalance.computing_tiles,
          json_number(imbalance.mean_compute_ns), json_number(imbalance.ratio),
          json_number(imbalance.load_balance));
    } else {
      sink.append("null");
    }
    sink.format(R"(,"critical_path_ns":{},"critical_path_share":{},"critical_path_tile":)",
                phase.critical_path_ns, json_number(phase.critical_path_share));
    if (phase.critical_path_tile) {
      sink.append_decimal(*phase.critical_path_tile);
    } else {
      sink.append("null");
    }
    sink.append(",\"critical_path_kernel\":");
    // An empty kernel name becomes null rather than "". Other names go through append_json_string
    // so they are written as JSON strings.
    if (phase.critical_path_kernel.empty()) {
      sink.append("null");
    } else {
      append_json_string(sink, phase.critical_path_kernel);
    }
    // Closes the phase object that the format at the top of the loop opened.
    sink.format(R"(,"imbalance_cost_ns":{}}})", phase.imbalance_cost_ns);
  }
  sink.append("],\n\"kernels\":[");
  for (size_t i = 0; i < summary.kernels.size(); ++i) {
    const KernelSummary& kernel = summary.kernels[i];
    sink.append(i == 0 ? "\n{\"name\":" : ",\n{\"name\":");
    append_json_string(sink, kernel.name);
    sink.format(
        R"(,"count":{},"total_ns":{},"mean_ns":{},"max_ns":{},"share":{},"critical_path_ns":{},"imbalance_cost_ns":{}}})",
        kernel.count, kernel.total_ns, json_number(kernel.mean_ns), kernel.max_ns,
        json_number(kernel.share), kernel.critical_path_ns, kernel.imbalance_cost_ns);
  }
  sink.append("],\n\"tiles\":[");
  for (size_t i = 0; i < summary.tiles.size(); ++i) {
    const TileSummary& tile = summary.tiles[i];
    sink.format(R"({}{{"tile":{},"samples":{},"time_ns":)", i == 0 ? "\n" : ",\n",
                tile.physical_tile, tile.samples);
    append_times(sink, tile.time);
    // Tile times have no between-samples field, so the time object is closed directly before
    // busy_ns.
    sink.format(R"(}},"busy_ns":{},"busy_fraction":{}}})", tile.busy_ns,
                json_number(tile.busy_fraction));
  }
  // Closes the tiles array and the outer object, and ends the output with a newline.
  sink.append("]}\n");
  return sink.finish();
}

}  // namespace kelm_report
