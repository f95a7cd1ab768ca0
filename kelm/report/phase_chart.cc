/*
 * Draws a run summary's phases as one SVG picture. The Chart constructor does all layout up front:
 * it gives each phase a lane, picks the longest phases to label, and finds where the critical path
 * first enters each phase. `write` then only emits markup from that state. Markup order sets the
 * layering: grid and axis first, then one group per phase bar, then the labels on top, then the
 * legend under the axis. Times map linearly to pixels from the run's start over its duration, and
 * the picture's height follows the lane count and pitch found during layout.
 */
#include "kelm/report/phase_chart.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "kelm/report/internal/svg_output.h"
#include "kelm/report/internal/text_output.h"

namespace kelm_report {
namespace {

using internal::TextSink;

using internal::nice_step;
using internal::open_svg;
using internal::text_at;

// Picture geometry, in pixels.
constexpr int WIDTH = 1280;
// x() maps the run's start to 60 and its end to 1250, so 1190 pixels span the run's duration.
constexpr double PLOT_LEFT = 60;
constexpr double PLOT_RIGHT = 1250;
// Top of the first lane; the title and subtitle sit above it at y 30 and 50.
constexpr double PLOT_TOP = 76;
// Lanes share about this height, each between the two pitches below.
constexpr double LANES_HEIGHT = 1200;
// pitch_ is clamped into [MIN_PITCH, MAX_PITCH]. For example, 100 lanes give 12 px. 10 lanes would
// give 120, clamped to 36. 1000 lanes would give 1.2, clamped to 4, so the picture then grows
// taller than LANES_HEIGHT.
constexpr double MIN_PITCH = 4;
constexpr double MAX_PITCH = 36;

// A segment's category name, shown in the legend, and its fill.
struct Category {
  std::string_view name;
  std::string_view fill;
};
// Index c here must name the same category as index c of category_times; write_bar and
// write_legend both rely on that.
constexpr std::array<Category, 4> CATEGORIES = {{{"compute", "#4e79a7"},
                                                 {"exchange", "#f28e2b"},
                                                 {"synchronization", "#e15759"},
                                                 {"idle", "#bab0ac"}}};
// Fill of a bar whose phase has no time in any category.
constexpr std::string_view NO_TIME_FILL = "#e8e8e8";
constexpr std::string_view PATH_FILL = "#1a1a1a";  // the critical path's strips

// Same order as CATEGORIES, so write_bar can pair times[c] with CATEGORIES[c].
std::array<uint64_t, 4> category_times(const CategoryTimes& time) {
  return {time.compute_ns, time.exchange_ns, time.synchronization_ns, time.idle_ns};
}

using internal::microseconds;

// Holds a reference to the summary, not a copy, so the summary must outlive the Chart.
class Chart {
 public:
  // All layout runs here so that write can be const; assign_lanes also sets pitch_, which every
  // later y position depends on.
  explicit Chart(const RunSummary& summary) : summary_(summary) {
    assign_lanes();
    find_longest();
    find_path_starts();
  }

  void write(TextSink& out) const {
    // Sits 4 px below the last lane. With 10 lanes at 36 px, the axis is at 76 + 360 + 4 = 440 and
    // the height is 556. That leaves room for tick labels (axis+18), the caption (axis+36) and the
    // legend rows (axis+60, axis+82).
    const double axis = PLOT_TOP + static_cast<double>(lane_count_) * pitch_ + 4;
    const int height = static_cast<int>(axis + 116);
    open_svg(out, WIDTH, height,
             "text{fill:#222222}\n"
             ".axis{stroke:#555555;stroke-width:1;fill:none}\n"
             ".grid{stroke:#000000;stroke-opacity:0.08;stroke-width:1}\n"
             ".bar{stroke:#1a1a1a;stroke-opacity:0.5;stroke-width:0.5;fill:none}\n"
             ".label{font-size:10px;font-weight:bold}\n"
             ".small{font-size:10px;fill:#555555}\n");
    text_at(out, PLOT_LEFT, 30, "start",
            fmt::format("phases of the run: {} phases in {} us", summary_.phases.size(),
                        microseconds(summary_.duration_ns)),
            " font-size=\"16\" font-weight=\"bold\"");
    text_at(out, PLOT_LEFT, 50, "start",
            fmt::format("{} samples on {} tiles; a bar spans its phase from the first start to "
                        "the last end on any tile, coloured by the phase's time in each category "
                        "summed over tiles; hover a bar for its details",
                        summary_.samples, summary_.tiles.size()),
            " class=\"small\" font-size=\"11\"");
    // Without phases, the axis and legend are still drawn; lane_count_ stays 1, so one empty
    // lane's height is kept.
    if (summary_.phases.empty()) {
      text_at(out, PLOT_LEFT, PLOT_TOP + 20, "start", "no samples, so no phases");
    }
    write_axis(out, axis);
    // Each bar is its own group, so the group's title tooltip covers all of its segments and its
    // strip.
    for (size_t i = 0; i < summary_.phases.size(); ++i) write_bar(out, i);
    // Labels come after every bar, so they paint over bars in nearby lanes.
    write_labels(out);
    write_legend(out, axis + 60);
    out.append(std::string_view("</svg>\n"));
  }

 private:
  // Linear map from nanoseconds to x. A zero duration puts everything at PLOT_LEFT instead of
  // dividing by zero. Example: start 1000, duration 2000, ns 2000 gives 60 + 0.5 × 1190 = 655. ns
  // is expected not to precede start_ns.
  double x(uint64_t ns) const {
    if (summary_.duration_ns == 0) return PLOT_LEFT;
    return PLOT_LEFT + static_cast<double>(ns - summary_.start_ns) /
                           static_cast<double>(summary_.duration_ns) * (PLOT_RIGHT - PLOT_LEFT);
  }

  double left(const PhaseSummary& phase) const { return x(phase.start_ns); }
  // At least one pixel past the left edge, so a zero-length phase still shows, and lane assignment
  // sees it as occupying space.
  double right(const PhaseSummary& phase) const {
    return std::max(x(phase.end_ns), left(phase) + 1);
  }
  // The bar takes 70% of the pitch but never less than 3 px. A pitch of 36 gives 25.2 px; a pitch
  // of 4 gives 2.8, raised to 3.
  double bar_height() const { return std::max(pitch_ * 0.7, MIN_PITCH - 1); }
  // Centres the bar in its lane; at pitch 36 the offset is (36 − 25.2) / 2 = 5.4 px.
  double top(size_t phase) const {
    return PLOT_TOP + static_cast<double>(lanes_[phase]) * pitch_ + (pitch_ - bar_height()) / 2;
  }

  // Phases in start order go to the first of the two newest lanes that is
  // free where they start, in pixels, else to a new lane below: bars never
  // cover one another, phases that follow one another share a lane, phases
  // that overlap a little alternate between two, and phases of tiles that
  // drift apart make a staircase that reads top to bottom in time.
  void assign_lanes() {
    const std::vector<PhaseSummary>& phases = summary_.phases;
    std::vector<size_t> order(phases.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Ties in start time are broken by phase number, so the layout does not depend on the
    // summary's order.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (phases[a].start_ns != phases[b].start_ns) return phases[a].start_ns < phases[b].start_ns;
      return phases[a].phase < phases[b].phase;
    });
    lanes_.assign(phases.size(), 0);
    std::vector<double> lane_end;
    for (size_t i : order) {
      // Only the two newest lanes are candidates, so older lanes are never reused. Example: lane
      // ends [500, 300, 700] px and a new phase starting at 400 px: the search starts at lane 1,
      // whose end 300 does not pass 400, so the phase goes to lane 1.
      size_t lane = lane_end.size() < 2 ? 0 : lane_end.size() - 2;
      while (lane < lane_end.size() && lane_end[lane] > left(phases[i])) ++lane;
      // Both candidate lanes are busy where the phase starts, so a lane is appended.
      if (lane == lane_end.size()) lane_end.push_back(0);
      // Lane ends are kept in pixels, after right()'s one-pixel minimum, so bars that would touch
      // on screen count as overlapping.
      lane_end[lane] = std::max(lane_end[lane], right(phases[i]));
      lanes_[i] = lane;
    }
    // At least one lane even without phases, keeping the pitch division and the height formula
    // defined.
    lane_count_ = std::max<size_t>(lane_end.size(), 1);
    pitch_ = std::clamp(LANES_HEIGHT / static_cast<double>(lane_count_), MIN_PITCH, MAX_PITCH);
  }

  void write_axis(TextSink& out, double axis) const {
    const uint64_t span = summary_.duration_ns;
    // The max with 1 keeps the span passed to nice_step nonzero for a zero-length run.
    const uint64_t step = nice_step(std::max<uint64_t>(span, 1), 10);
    // Ticks fall at multiples of step from the run's start and are labelled in microseconds, so t
    // = 2500 ns shows as "2.5".
    for (uint64_t t = 0; t <= span; t += step) {
      const double at = x(summary_.start_ns + t);
      out.format(
          "<line class=\"grid\" x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\"/>"
          "<line class=\"axis\" x1=\"{0:.1f}\" y1=\"{2:.1f}\" x2=\"{0:.1f}\" y2=\"{3:.1f}\"/>\n",
          at, PLOT_TOP, axis, axis + 5);
      text_at(out, at, axis + 18, "middle", fmt::format("{:g}", static_cast<double>(t) / 1000));
      if (t > span - step) break;  // the next tick would pass the end or wrap
    }
    // The baseline is drawn once, after the tick marks.
    out.format("<line class=\"axis\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"/>\n",
               PLOT_LEFT, axis, PLOT_RIGHT, axis);
    text_at(out, (PLOT_LEFT + PLOT_RIGHT) / 2, axis + 36, "middle",
            fmt::format("time since the run's start (us); the run starts {} us after the profile's "
                        "origin",
                        microseconds(summary_.start_ns)),
            " class=\"small\"");
  }

  void write_bar(TextSink& out, size_t index) const {
    const PhaseSummary& phase = summary_.phases[index];
    const std::array<uint64_t, 4> times = category_times(phase.time);
    const uint64_t total = phase.time.total_ns();
    // Shares of the phase's summed category time; a phase with no time shows 0% everywhere.
    const auto percent = [&](uint64_t part) {
      return total == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(total);
    };
    out.format(
        "<g><title>phase {}\n{} to {} us, {} us\ncritical tile {}, {} tiles, {} samples\n"
        "compute {:.1f}%, exchange {:.1f}%, synchronization {:.1f}%, idle {:.1f}%",
        phase.phase, microseconds(phase.start_ns), microseconds(phase.end_ns),
        microseconds(phase.duration_ns), phase.critical_tile, phase.tiles, phase.samples,
        percent(times[0]), percent(times[1]), percent(times[2]), percent(times[3]));
    // Only phases that have an imbalance entry get this line.
    if (phase.imbalance) {
      out.format("\ncompute imbalance {:.2f} (slowest tile {})", phase.imbalance->ratio,
                 phase.imbalance->slowest_tile);
    }
    if (phase.critical_path_tile) {
      out.format("\ncritical path {} us ({:.1f}% of it), path tile {}",
                 microseconds(phase.critical_path_ns), 100.0 * phase.critical_path_share,
                 *phase.critical_path_tile);
    }
    if (phase.imbalance_cost_ns != 0) {
      out.format("\nbalanced compute would save about {} us",
                 microseconds(phase.imbalance_cost_ns));
    }
    out.append(std::string_view("</title>"));

    const double bar_left = left(phase);
    const double width = right(phase) - bar_left;
    const double bar_top = top(index);
    // Without any category time, one grey rectangle fills the bar and the loop below draws
    // nothing.
    if (total == 0) {
      out.format("<rect x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" height=\"{:.1f}\" fill=\"{}\"/>",
                 bar_left, bar_top, width, bar_height(), NO_TIME_FILL);
    }
    double at = bar_left;
    // Segments run left to right in category order, each as wide as its share. Example: width 100
    // and times 30/10/0/60 give segments of 30, 10 and 60 px.
    for (size_t c = 0; c < CATEGORIES.size() && total != 0; ++c) {
      // Empty categories get no zero-width rectangle.
      if (times[c] == 0) continue;
      const double part = width * static_cast<double>(times[c]) / static_cast<double>(total);
      out.format("<rect x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" height=\"{:.1f}\" fill=\"{}\"/>",
                 at, bar_top, part, bar_height(), CATEGORIES[c].fill);
      at += part;
    }
    // The outline is drawn after the segments, so it frames them.
    out.format("<rect class=\"bar\" x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" height=\"{:.1f}\"/>",
               bar_left, bar_top, width, bar_height());
    // The strip under the bar: from the phase's first piece on the path, as
    // long as its time on the path (its pieces mostly follow one another).
    if (phase.critical_path_ns != 0) {
      const double strip_left = x(path_starts_[index]);
      // The strip starts where the path first enters the phase, lies in the gap below the bar, and
      // is at least one pixel wide.
      const double strip_width =
          std::max(x(path_starts_[index] + phase.critical_path_ns) - strip_left, 1.0);
      out.format("<rect x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" height=\"{:.1f}\" fill=\"{}\"/>",
                 strip_left, bar_top + bar_height(), strip_width, strip_height(), PATH_FILL);
    }
    out.append(std::string_view("</g>\n"));
  }

  // Between a bar and the next lane's: at most 3 pixels, at least 1.
  double strip_height() const { return std::clamp((pitch_ - bar_height()) / 2, 1.0, 3.0); }

  // Per phase, where the critical path first enters it.
  void find_path_starts() {
    const std::vector<PhaseSummary>& phases = summary_.phases;
    path_starts_.assign(phases.size(), 0);
    std::vector<bool> found(phases.size(), false);
    // Only the first piece of each phase, in path order, sets its start; later pieces leave it
    // alone.
    for (const CriticalPathPiece& piece : summary_.critical_path.pieces) {
      // The binary search needs summary_.phases ordered by ascending phase number. A piece whose
      // phase is not in the summary is skipped.
      const auto it = std::lower_bound(
          phases.begin(), phases.end(), piece.phase,
          [](const PhaseSummary& phase, uint32_t number) { return phase.phase < number; });
      if (it == phases.end() || it->phase != piece.phase) continue;
      const auto index = static_cast<size_t>(it - phases.begin());
      if (!found[index]) path_starts_[index] = piece.start_ns;
      found[index] = true;
    }
  }

  // Only the first `kept` entries get sorted: longest first, with equal durations ordered by
  // smaller phase number. The rest are dropped, so fewer than PHASE_CHART_LABELS phases are all
  // kept.
  void find_longest() {
    const std::vector<PhaseSummary>& phases = summary_.phases;
    longest_.resize(phases.size());
    std::iota(longest_.begin(), longest_.end(), size_t{0});
    const size_t kept = std::min(PHASE_CHART_LABELS, longest_.size());
    std::partial_sort(longest_.begin(), longest_.begin() + static_cast<std::ptrdiff_t>(kept),
                      longest_.end(), [&](size_t a, size_t b) {
                        if (phases[a].duration_ns != phases[b].duration_ns) {
                          return phases[a].duration_ns > phases[b].duration_ns;
                        }
                        return phases[a].phase < phases[b].phase;
                      });
    longest_.resize(kept);
  }

  // The longest phases carry their number beside their bar's end (before
  // its start when the end is near the right edge), longest first, each
  // where it covers no label already placed (lanes can be a few pixels
  // apart); the legend lists them all. Labels let the pointer through to
  // the bars' tooltips.
  void write_labels(TextSink& out) const {
    struct Box {
      double left, right, top, bottom;
    };
    std::vector<Box> placed;
    out.append(std::string_view("<g pointer-events=\"none\">\n"));
    for (size_t index : longest_) {
      const PhaseSummary& phase = summary_.phases[index];
      const std::string text = fmt::format("{}", phase.phase);
      // Label width is estimated at 7 px per character, since the text is never measured.
      const double width = 7.0 * static_cast<double>(text.size());
      const double middle = top(index) + bar_height() / 2;
      // The label goes after the bar only if it fits with a 6 px margin inside the picture's
      // width. Example: a bar ending at 1260 with label "42" (14 px) gives 1280, which is not
      // below 1280, so the label goes before the bar, right-aligned 3 px left of its start.
      const bool room_after = right(phase) + 6 + width < WIDTH;
      const double x = room_after ? right(phase) + 3 : left(phase) - 3;
      const Box box{room_after ? x : x - width, room_after ? x + width : x, middle - 5, middle + 5};
      // Strict comparisons mean boxes that merely touch do not count as overlapping.
      const bool covers = std::any_of(placed.begin(), placed.end(), [&](const Box& other) {
        return box.left < other.right && other.left < box.right && box.top < other.bottom &&
               other.top < box.bottom;
      });
      // A label that would overlap one already placed, belonging to a longer phase, is dropped
      // rather than moved.
      if (covers) continue;
      placed.push_back(box);
      // A baseline 3.5 px below the bar's middle roughly centres the 10 px text vertically.
      text_at(out, x, middle + 3.5, room_after ? "start" : "end", text, " class=\"label\"");
    }
    out.append(std::string_view("</g>\n"));
  }

  void write_legend(TextSink& out, double y) const {
    double at = PLOT_LEFT;
    for (const Category& category : CATEGORIES) {
      out.format(
          "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"14\" height=\"14\" fill=\"{}\" "
          "stroke=\"#555555\" stroke-width=\"0.5\"/>\n",
          at, y - 11, category.fill);
      text_at(out, at + 20, y, "start", category.name);
      // Each swatch moves right by 40 px plus 7 px per character of the name; the critical-path
      // swatch follows the last category.
      at += 40 + 7.0 * static_cast<double>(category.name.size());
    }
    constexpr std::string_view PATH_LEGEND =
        "critical path: the strip under a bar is the phase's time on it";
    out.format("<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"14\" height=\"3\" fill=\"{}\"/>\n", at,
               y - 5, PATH_FILL);
    text_at(out, at + 20, y, "start", PATH_LEGEND);
    // Lists every kept phase, including those whose labels were dropped for overlap.
    std::string longest = fmt::format("the {} longest phases:", longest_.size());
    for (size_t i = 0; i < longest_.size(); ++i) {
      const PhaseSummary& phase = summary_.phases[longest_[i]];
      longest += fmt::format("{} {} ({} us)", i == 0 ? "" : ",", phase.phase,
                             microseconds(phase.duration_ns));
    }
    text_at(out, PLOT_LEFT, y + 22, "start", longest, " class=\"small\"");
  }

  const RunSummary& summary_;
  // Indexed like summary_.phases.
  std::vector<size_t> lanes_;          // per phase
  std::vector<size_t> longest_;        // the phases to label, longest first
  std::vector<uint64_t> path_starts_;  // per phase: its first piece on the critical path
  // These defaults hold only until assign_lanes overwrites them in the constructor.
  size_t lane_count_ = 1;
  double pitch_ = MAX_PITCH;
};

}  // namespace

// The Chart lives only for this call. The sink's finish reports a failed stream as the result.
kelm_runtime::Result<void> write_phase_chart_svg(const RunSummary& summary, std::ostream& out) {
  TextSink sink(out);
  Chart(summary).write(sink);
  return sink.finish();
}

}  // namespace kelm_report
