// kelm-report: look at a profiled run kept in a profile file, or at two.
//
//   kelm-report info run.kelm
//   kelm-report summary run.kelm [--json] [--top N]
//   kelm-report trace run.kelm -o trace.pftrace [--format perfetto|json] [--tiles A-B]
//                                                [--phases A-B]
//   kelm-report phases run.kelm -o phases.svg
//   kelm-report heatmap run.kelm -o heatmap.png      (or .svg)
//   kelm-report memory run.kelm [--tile T] -o memory.svg
//   kelm-report compare before.kelm after.kelm [--json] [--svg OUT] [--fail-if-slower PCT]
//
// Output goes to stdout unless -o names a file. Exit status: 0 done, 1 a bad
// file or a failed write (the library's message on stderr), 2 a usage error,
// 3 when compare's after run is slower than --fail-if-slower allows.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CLI/CLI.hpp"
#include "fmt/format.h"
#include "kelm/report/memory_svg.h"
#include "kelm/report/perfetto_trace.h"
#include "kelm/report/phase_chart.h"
#include "kelm/report/profile_file.h"
#include "kelm/report/run_compare.h"
#include "kelm/report/run_summary.h"
#include "kelm/report/tile_heatmap.h"
#include "kelm/report/trace_json.h"
#include "kelm/version.h"

namespace {

// The exit statuses listed at the top of the file; 0 is returned directly.
constexpr std::string_view PROGRAM = "kelm-report";
constexpr int BAD_FILE = 1;
constexpr int USAGE = 2;
constexpr int SLOWER = 3;

// A failure that ends the program with `status` after printing `message`.
struct Exit {
  // main's catch uses this as the process exit status and prints the message on stderr.
  int status;
  std::string message;
};

// Shows progress on stderr once the work has taken more than a second, and
// only on a terminal: a pipe or a log gets none.
class Progress {
 public:
  // Time counts from construction. The \r and \x1b[K return to the line's start and erase the
  // rest, so each stage overwrites the last on one line; at 2.34 s it prints "kelm-report: opening
  // run.kelm (2.3 s)".
  void stage(std::string_view what) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    if (!terminal_ || took.count() < 1.0) return;
    fmt::print(stderr, "\r{}: {} ({:.1f} s)\x1b[K", PROGRAM, what, took.count());
    std::fflush(stderr);
    shown_ = true;
  }
  // Erases the progress line, if one was drawn, so later output starts on a clean line.
  ~Progress() {
    if (shown_) fmt::print(stderr, "\r\x1b[K");
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool terminal_ = isatty(STDERR_FILENO) != 0;
  bool shown_ = false;
};

// Failing to open raises Exit with status 1 and the library's message.
kelm_report::ProfileFile open_file(const std::string& path, Progress& progress) {
  progress.stage(fmt::format("opening {}", path));
  kelm_runtime::Result<kelm_report::ProfileFile> file = kelm_report::open_profile(path);
  if (!file) throw Exit{BAD_FILE, file.error().message};
  progress.stage(fmt::format("opened {}", path));
  return std::move(*file);
}

kelm_report::RunSummary summary_of(const kelm_report::ProfileFile& file) {
  kelm_runtime::Result<kelm_report::RunSummary> summary = kelm_report::summarize(file.report());
  if (!summary) throw Exit{BAD_FILE, summary.error().message};
  return std::move(*summary);
}

// Runs `write(stream)` into the file `path`, or into stdout when it is empty.
template <typename Write>
void write_to(const std::string& path, Write write) {
  // An empty path means stdout. The flush comes before the check so that a failed buffered write
  // sets the stream's error state in time.
  if (path.empty()) {
    const kelm_runtime::Result<void> written = write(std::cout);
    std::cout.flush();
    if (!written || !std::cout) throw Exit{BAD_FILE, "writing to stdout failed"};
    return;
  }
  // trunc replaces any existing file completely.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Exit{BAD_FILE, fmt::format("cannot open {} for writing", path)};
  const kelm_runtime::Result<void> written = write(out);
  // Closing flushes the stream, so a late write failure sets its state. A failure from the writer
  // is reported before a failure from the stream.
  out.close();
  if (!written) throw Exit{BAD_FILE, fmt::format("{}: {}", path, written.error().message)};
  if (!out) throw Exit{BAD_FILE, fmt::format("{}: writing the file failed", path)};
}

// An inclusive range "A-B" (or a single "A").
struct Range {
  uint32_t first = 0;
  // The default range holds every uint32 value, so a missing --tiles or --phases keeps everything.
  uint32_t last = std::numeric_limits<uint32_t>::max();
  bool contains(uint32_t value) const { return value >= first && value <= last; }
};

std::optional<Range> parse_range(const std::string& text) {
  const auto number = [](std::string_view digits) -> std::optional<uint32_t> {
    // uint32 values have at most 10 digits, and 10 digits cannot overflow uint64. The check below
    // then rejects values such as "4294967296".
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(value);
  };
  // Only the first dash splits the text. "7" gives {7, 7}, and "3-5-7" fails on the second dash.
  // "-5", "5-" and "5-3" all return nullopt.
  const size_t dash = text.find('-');
  const std::optional<uint32_t> first = number(std::string_view(text).substr(0, dash));
  const std::optional<uint32_t> last =
      dash == std::string::npos ? first : number(std::string_view(text).substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  return Range{*first, *last};
}

// CLI11 counts an empty string as valid and any other string as the error message, so every
// accepted value also parses in main.
const CLI::Validator RANGE(
    [](std::string& text) {
      return parse_range(text)
                 ? std::string()
                 : fmt::format("\"{}\" is not a range A-B of whole numbers, A <= B", text);
    },
    "A-B", "RANGE");

int info(const std::string& path, Progress& progress) {
  const kelm_report::ProfileFile file = open_file(path, progress);
  // The summary is required only for the duration, but a file that cannot be summarized makes info
  // fail with status 1.
  const kelm_report::RunSummary summary = summary_of(file);
  const kelm_report::ProfileRunInfo& run = file.run();
  fmt::print("file:        {}\n", path);
  fmt::print("label:       {}\n", run.label ? *run.label : std::string("(none)"));
  fmt::print("saved:       {} by kelm {}\n", run.saved_at, run.library_version);
  fmt::print("fingerprint: {}\n", run.fingerprint);
  fmt::print("tiles:       {} (clock {} Hz)\n", run.tile_count, run.clock_hz);
  fmt::print("samples:     {}\n", run.samples);
  // Nanoseconds are shown as microseconds with three decimals: 1234567 ns prints "1234.567 us".
  fmt::print("duration:    {}.{:03} us\n", summary.duration_ns / 1000, summary.duration_ns % 1000);
  fmt::print("memory:      {}\n",
             run.has_memory_profile ? "memory profile saved" : "no memory profile");
  return 0;
}

// The samples of the chosen tiles and phases, as records.
kelm_package::ProfileReport subset(const kelm_runtime::DeviceProfileReport& report, Range tiles,
                                   Range phases) {
  kelm_package::ProfileReport records{.clock_hz = report.clock_hz(), .tiles = {}};
  for (size_t tile = 0; tile < report.tile_count(); ++tile) {
    // Tiles are filtered by physical tile number, not by index. A kept tile may end with no
    // samples if none of its phases pass.
    if (!tiles.contains(report.physical_tile(tile))) continue;
    kelm_package::TileProfile& kept =
        records.tiles.emplace_back(kelm_package::TileProfile{report.physical_tile(tile), {}});
    const kelm_runtime::ProfileTileSteps steps = report.steps(tile);
    for (size_t sample = 0; sample < steps.size(); ++sample) {
      const kelm_runtime::ProfileStepView step = steps[sample];
      if (!phases.contains(step.phase())) continue;
      // Start and end counters are read at the same index as the step.
      kept.samples.push_back({step.to_profile_step(), report.start_cycles(tile)[sample],
                              report.end_cycles(tile)[sample]});
    }
  }
  return records;
}

// The path's pieces within `phases`, on the time axis of the subset
// `records`: its origin is the first counter of its own tiles, so the pieces
// move by the time between the two origins.
kelm_report::CriticalPath path_within(const kelm_report::RunSummary& whole,
                                      const kelm_package::ProfileReport& records, Range phases) {
  kelm_report::CriticalPath path;
  const kelm_runtime::Result<kelm_report::RunSummary> part = kelm_report::summarize(records);
  // If the subset cannot be summarized or has no samples, the path is empty.
  if (!part || part->samples == 0) return path;
  // Unsigned 32-bit subtraction wraps, so a counter that wrapped between the two origins still
  // gives the forward distance.
  const uint32_t cycles = part->origin_cycle - whole.origin_cycle;  // modulo 2^32
  // Cycles are converted to nanoseconds rounded to the nearest: 1500 cycles at 1.5 GHz gives 1000
  // ns. A clock of 0 is divided as 1.
  const uint64_t shift = (uint64_t{cycles} * 1'000'000'000 + whole.clock_hz / 2) /
                         std::max<uint64_t>(1, whole.clock_hz);
  for (const kelm_report::CriticalPathPiece& piece : whole.critical_path.pieces) {
    // Pieces that start before the subset's origin are dropped, so their shifted start cannot go
    // below zero. The total counts only the pieces that are kept.
    if (!phases.contains(piece.phase) || piece.start_ns < shift) continue;
    kelm_report::CriticalPathPiece moved = piece;
    moved.start_ns -= shift;
    moved.end_ns -= shift;
    path.total_ns += moved.duration_ns();
    path.pieces.push_back(std::move(moved));
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Look at profiled runs kept in profile files, or compare two.",
               std::string(PROGRAM)};
  app.set_version_flag("--version", fmt::format("{} {}", PROGRAM, kelm_runtime::version()));
  // Exactly one subcommand is required, so only one branch below runs.
  app.require_subcommand(1);

  // One FILE and one -o variable serve every subcommand; summary and compare also share --json and
  // --top.
  std::string file;
  std::string output;
  const auto file_argument = [&](CLI::App* command) {
    command->add_option("FILE", file, "the profile file")->required();
  };
  const auto output_option = [&](CLI::App* command, const char* what) {
    command->add_option("-o,--output", output, what);
  };

  CLI::App* info_command = app.add_subcommand("info", "the run in a few lines");
  file_argument(info_command);

  CLI::App* summary_command = app.add_subcommand("summary", "where the time went");
  file_argument(summary_command);
  bool json = false;
  size_t top = 10;
  summary_command->add_flag("--json", json, "the whole summary as JSON");
  summary_command->add_option("--top", top, "rows of each table of the text (default 10)")
      ->check(CLI::NonNegativeNumber);
  output_option(summary_command, "write here instead of stdout");

  CLI::App* trace_command = app.add_subcommand("trace", "the run as a trace for a viewer");
  file_argument(trace_command);
  output_option(trace_command, "the trace file (stdout when absent)");
  std::string format = "perfetto";
  std::string tiles_text;
  std::string phases_text;
  trace_command->add_option("--format", format, "perfetto (the default) or json")
      ->check(CLI::IsMember({"perfetto", "json"}));
  trace_command->add_option("--tiles", tiles_text, "only the physical tiles A to B")->check(RANGE);
  trace_command->add_option("--phases", phases_text, "only the phases A to B")->check(RANGE);

  CLI::App* phases_command = app.add_subcommand("phases", "the phase chart (SVG)");
  file_argument(phases_command);
  output_option(phases_command, "the SVG file (stdout when absent)");

  CLI::App* heatmap_command =
      app.add_subcommand("heatmap", "compute time per tile and phase (SVG, or PNG for .png)");
  file_argument(heatmap_command);
  output_option(heatmap_command, "OUT.svg or OUT.png (SVG on stdout when absent)");

  CLI::App* memory_command = app.add_subcommand("memory", "the memory pictures (SVG)");
  file_argument(memory_command);
  // Optional, so a missing --tile can be told apart from tile 0.
  std::optional<uint16_t> memory_tile;
  memory_command->add_option("--tile", memory_tile,
                             "the memory map of this logical tile (else every tile's peak)");
  output_option(memory_command, "the SVG file (stdout when absent)");

  CLI::App* compare_command = app.add_subcommand("compare", "two runs compared");
  std::string before;
  std::string after;
  compare_command->add_option("BEFORE", before, "the profile file of the earlier run")->required();
  compare_command->add_option("AFTER", after, "the profile file of the later run")->required();
  compare_command->add_flag("--json", json, "the comparison as JSON");
  compare_command->add_option("--top", top, "rows of each table of the text (default 10)")
      ->check(CLI::NonNegativeNumber);
  std::string svg;
  compare_command->add_option("--svg", svg, "also draw each phase's change into this SVG file");
  std::optional<double> fail_if_slower;
  compare_command
      ->add_option("--fail-if-slower", fail_if_slower,
                   "exit with status 3 when AFTER is slower than BEFORE by more than PCT percent")
      ->check(CLI::NonNegativeNumber);
  output_option(compare_command, "write here instead of stdout");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version end well; every other parse error is a usage error.
    const int status = app.exit(error);
    // app.exit prints the help, the version or the error. Only help and version carry exit code 0.
    return error.get_exit_code() == 0 ? status : USAGE;
  }

  // Created after parsing, so the one-second delay counts from the start of the work and not from
  // the start of parsing.
  Progress progress;
  try {
    if (info_command->parsed()) return info(file, progress);
    if (summary_command->parsed()) {
      const kelm_report::RunSummary summary = summary_of(open_file(file, progress));
      write_to(output, [&](std::ostream& out) {
        return json ? kelm_report::write_summary_json(summary, out)
                    : kelm_report::write_summary_text(summary, out, {.top_rows = top});
      });
      return 0;
    }
    if (trace_command->parsed()) {
      const kelm_report::ProfileFile opened = open_file(file, progress);
      // With neither filter, the full report and the full critical path are written unchanged.
      const bool whole = tiles_text.empty() && phases_text.empty();
      // The critical-path track, as the example draws it.
      const kelm_report::RunSummary summary = summary_of(opened);
      progress.stage("writing the trace");
      if (whole) {
        const kelm_report::TraceOptions options{.critical_path = &summary.critical_path};
        write_to(output, [&](std::ostream& out) {
          return format == "json"
                     ? kelm_report::write_trace_json(opened.report(), out, options)
                     : kelm_report::write_perfetto_trace(opened.report(), out, options);
        });
        return 0;
      }
      // The RANGE check already rejected any text that parse_range refuses, so the optional holds
      // a value here.
      const Range phases = phases_text.empty() ? Range{} : *parse_range(phases_text);
      const kelm_package::ProfileReport records =
          subset(opened.report(), tiles_text.empty() ? Range{} : *parse_range(tiles_text), phases);
      // The path is moved onto the subset's own time axis so it lines up with the filtered
      // samples.
      const kelm_report::CriticalPath path = path_within(summary, records, phases);
      const kelm_report::TraceOptions options{.critical_path = &path};
      write_to(output, [&](std::ostream& out) {
        return format == "json" ? kelm_report::write_trace_json(records, out, options)
                                : kelm_report::write_perfetto_trace(records, out, options);
      });
      return 0;
    }
    if (phases_command->parsed()) {
      const kelm_report::RunSummary summary = summary_of(open_file(file, progress));
      write_to(output,
               [&](std::ostream& out) { return kelm_report::write_phase_chart_svg(summary, out); });
      return 0;
    }
    if (heatmap_command->parsed()) {
      const kelm_report::ProfileFile opened = open_file(file, progress);
      kelm_runtime::Result<kelm_report::TileHeatmap> heatmap =
          kelm_report::tile_heatmap(opened.report());
      if (!heatmap) throw Exit{BAD_FILE, heatmap.error().message};
      // PNG only for a ".png" suffix, matched case-sensitively. An empty output always gives SVG
      // on stdout.
      const bool png = output.size() >= 4 && output.compare(output.size() - 4, 4, ".png") == 0;
      write_to(output, [&](std::ostream& out) {
        return png ? kelm_report::write_tile_heatmap(*heatmap, out)
                   : kelm_report::write_tile_heatmap_svg(*heatmap, out);
      });
      return 0;
    }
    if (memory_command->parsed()) {
      const kelm_report::ProfileFile opened = open_file(file, progress);
      // A run saved without a memory profile ends with status 1.
      if (!opened.memory()) {
        throw Exit{BAD_FILE, fmt::format("{}: the run was saved without a memory profile", file)};
      }
      write_to(output, [&](std::ostream& out) {
        return memory_tile ? kelm_report::write_tile_memory_svg(*opened.memory(), *memory_tile, out)
                           : kelm_report::write_device_memory_svg(*opened.memory(), out);
      });
      return 0;
    }
    // compare
    const kelm_report::ProfileFile first = open_file(before, progress);
    const kelm_report::RunSummary before_summary = summary_of(first);
    const kelm_report::ProfileFile second = open_file(after, progress);
    const kelm_report::RunSummary after_summary = summary_of(second);
    const kelm_report::RunComparison comparison = kelm_report::compare_runs(
        before_summary, after_summary,
        {.same_program = first.run().fingerprint == second.run().fingerprint,
         .before_name = before,
         .after_name = after});
    write_to(output, [&](std::ostream& out) {
      return json ? kelm_report::write_comparison_json(comparison, out)
                  : kelm_report::write_comparison_text(comparison, out, top);
    });
    // The SVG is written after the main output, so a failing SVG write ends with status 1 after
    // that output is already out.
    if (!svg.empty()) {
      write_to(svg, [&](std::ostream& out) {
        return kelm_report::write_comparison_svg(comparison, out);
      });
    }
    // Fails only above the limit: with 1000 ns before and 5%, an after of 1050 ns passes and 1051
    // ns returns status 3.
    if (fail_if_slower &&
        static_cast<double>(comparison.after_duration_ns) >
            static_cast<double>(comparison.before_duration_ns) * (1.0 + *fail_if_slower / 100.0)) {
      fmt::print(stderr, "{}: {} is slower than {} by {:.1f}%, more than {}%\n", PROGRAM, after,
                 before, comparison.duration_change_percent(), *fail_if_slower);
      return SLOWER;
    }
    return 0;
  } catch (const Exit& exit) {
    fmt::print(stderr, "{}: {}\n", PROGRAM, exit.message);
    return exit.status;
  }
}
