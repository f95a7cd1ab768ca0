// kelm_report_files: writes every report file of the device workload's
// profile at one layer count, for their sizes (the writers' speed is
// measured by kelm_report_bench).
//
//   build/release/bench/kelm_report_files 48 /tmp/report-48
//
// prints one line per file: its name, its size in bytes and its size as a
// share of trace.json.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "kelm/report/perfetto_trace.h"
#include "kelm/report/phase_chart.h"
#include "kelm/report/run_summary.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "testing/workload/device_workload.h"

namespace {

// Opens the file with truncation, lets the writer fill the stream, then closes it. If the writer
// returned an error, or the stream failed, it prints the path and a message and ends the whole
// process with status 1. The message is the writer's own error when there is one, and a generic
// one when only the stream failed. On success it returns the file's size as the filesystem reports
// it.
template <typename Writer>
uintmax_t write_file(const std::filesystem::path& path, Writer writer) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const kelm_runtime::Result<void> written = writer(out);
  // Closing before the check flushes the buffer, so a failed flush shows up in the stream state,
  // and file_size then counts every byte written.
  out.close();
  if (!written || !out) {
    fmt::print(stderr, "{}: {}\n", path.string(),
               written ? std::string("writing the file failed") : written.error().message);
    std::exit(1);
  }
  return std::filesystem::file_size(path);
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 marks a usage error, kept apart from the status 1 used for decode, summary and write
  // failures.
  if (argc != 3) {
    fmt::print(stderr, "usage: kelm_report_files LAYERS DIR\n");
    return 2;
  }
  // strtoul with no end pointer accepts any prefix, so an argument that is not a number becomes 0
  // layers.
  const auto layers = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const std::filesystem::path directory = argv[2];
  std::filesystem::create_directories(directory);

  // The block below limits the workload, its steps and the profile run to this scope, so only the
  // decoded report stays alive while the files are written.
  kelm_package::ProfileReport report;
  {
    const kelm_workload::DeviceWorkload workload = kelm_workload::make_device_workload(layers);
    const std::vector<kelm_runtime::ProfileSteps> steps = kelm_runtime::device_profile_steps(
        workload.graph.schedule, workload.programs, kelm_runtime::ProfileGranularity::Step);
    kelm_workload::DeviceProfileRun run = kelm_workload::make_profile_run(workload, steps);
    // decode is called on the moved-from layout, so run.layout must not be used after this line.
    auto decoded = std::move(run.layout).decode(run.host_result, run.clock_hz);
    if (!decoded) {
      fmt::print(stderr, "decode: {}\n", decoded.error().message);
      return 1;
    }
    report = std::move(*decoded);
  }
  // Total samples over all tiles; it is the divisor for the bytes-per-sample column.
  uint64_t samples = 0;
  for (const kelm_package::TileProfile& tile : report.tiles) samples += tile.samples.size();

  // Keeps the files in the order written, and trace.json must stay first because the size shares
  // below divide by sizes.front().
  std::vector<std::pair<std::string, uintmax_t>> sizes;
  sizes.emplace_back("trace.json", write_file(directory / "trace.json", [&](std::ostream& out) {
                       return kelm_report::write_trace_json(report, out);
                     }));
  sizes.emplace_back("trace.pftrace",
                     write_file(directory / "trace.pftrace", [&](std::ostream& out) {
                       return kelm_report::write_perfetto_trace(report, out);
                     }));
  // One summary feeds the three writers that follow. If summarizing fails, the program stops after
  // both trace files are already on disk.
  kelm_runtime::Result<kelm_report::RunSummary> summary = kelm_report::summarize(report);
  if (!summary) {
    fmt::print(stderr, "summary: {}\n", summary.error().message);
    return 1;
  }
  sizes.emplace_back("summary.txt", write_file(directory / "summary.txt", [&](std::ostream& out) {
                       return kelm_report::write_summary_text(*summary, out);
                     }));
  sizes.emplace_back("summary.json", write_file(directory / "summary.json", [&](std::ostream& out) {
                       return kelm_report::write_summary_json(*summary, out);
                     }));
  sizes.emplace_back("phases.svg", write_file(directory / "phases.svg", [&](std::ostream& out) {
                       return kelm_report::write_phase_chart_svg(*summary, out);
                     }));
  fmt::print("{} layers, {} samples on {} tiles\n", layers, samples, report.tiles.size());
  const double json = static_cast<double>(sizes.front().second);
  for (const auto& [name, size] : sizes) {
    // For example, a 2,000,000-byte trace.json and a 50,000-byte summary.json over 10,000 samples
    // print 2.5% and 5.0 bytes per sample for the summary.
    fmt::print("{:<16} {:>12} bytes  {:>6.1f}% of trace.json  {:>7.1f} bytes per sample\n", name,
               size, 100.0 * static_cast<double>(size) / json,
               static_cast<double>(size) / static_cast<double>(samples));
  }
  return 0;
}
