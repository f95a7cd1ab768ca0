// kelm_device_report: the whole road of a device-scale program, from the
// compiled schedule to pictures a person can look at.
//
//   kelm_device_report --layers 12 --out out/
//
// builds the deterministic transformer-like workload for all 1472 tiles, then
// per tile places its code and static data, plans its static templates and
// run tables, builds the allocator memory profile, describes every tile for a
// profile at Step granularity in a compact device profile, fakes a host
// result with plausible (wrapping) cycle counters, decodes it, and writes
//
//   out/trace.pftrace       the profile as a Perfetto trace (one track per tile,
//                           then the run's critical path)
//   out/trace.json          the same as trace events, with --trace json or both
//   out/summary.txt         where the time went: the critical path, what to fix
//                           first, phases, kernels, imbalance, tiles
//   out/summary.json        the same summary, every figure
//   out/phases.svg          one bar per phase on a time axis, split by category
//   out/heatmap.png         compute time per tile (row) and phase (column)
//   out/heatmap.svg         the same with axes, colour scale and the busiest tiles
//   out/memory-device.svg   peak memory in use of every tile
//   out/memory-tile-0.svg   the memory map of logical tile 0 (--tile picks another)
//
// and, with --save FILE, the run and its memory profile in a profile file
// that kelm-report reads. --slow-tiles N makes every N-th logical tile run
// slow (0: none), a different run of the same program to compare with.
//
// printing one line per stage with its time and counts, the summary's top rows
// and the peak resident
// memory at the end. Each stage's input is freed as soon as no later stage
// needs it, so the peak stays near the largest stage rather than the sum.
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "CLI/CLI.hpp"
#include "fmt/format.h"
#include "kelm/report/memory_svg.h"
#include "kelm/report/perfetto_trace.h"
#include "kelm/report/phase_chart.h"
#include "kelm/report/profile_file.h"
#include "kelm/report/run_summary.h"
#include "kelm/report/tile_heatmap.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/placement/data_placement.h"
#include "kelm/runtime/placement/executable_placement.h"
#include "kelm/runtime/profiling/allocator_memory_profile.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/device_profile_report.h"
#include "kelm/runtime/static_codegen/plan.h"
#include "kelm/runtime/static_codegen/run_tables.h"
#include "testing/workload/device_workload.h"

namespace {

constexpr std::string_view PROGRAM = "kelm_device_report";
constexpr uint32_t MAX_LAYERS = 96;

struct Arguments {
  uint32_t layers = 0;
  std::filesystem::path out;
  uint16_t tile = 0;
  bool perfetto_trace = true;
  bool json_trace = false;
  std::optional<std::filesystem::path> save;  // the profile file, when asked for
  uint32_t slow_tiles = kelm_workload::SLOW_TILE_PERIOD;
};

// The arguments, or the exit status of a run that ends here: 0 after --help,
// 2 after a usage error (CLI11 prints either).
std::variant<Arguments, int> parse_arguments(int argc, char** argv) {
  CLI::App app{
      "The device-scale workload through every component, written out as a trace, a "
      "summary and pictures.",
      std::string(PROGRAM)};
  Arguments parsed;
  std::string trace = "perfetto";
  app.add_option("--layers", parsed.layers, "layer sections of the workload")
      ->required()
      ->check(CLI::Range(uint32_t{1}, MAX_LAYERS));
  app.add_option("--out", parsed.out,
                 "where the trace, the summary and the pictures go (created when missing)")
      ->required()
      ->check(CLI::Validator(
          [](std::string& value) {
            return value.empty() ? std::string("--out needs a directory") : std::string();
          },
          "DIR"));
  app.add_option("--tile", parsed.tile, "the logical tile of the single-tile memory map")
      ->check(CLI::Range(uint16_t{0}, static_cast<uint16_t>(kelm_workload::DEVICE_TILES - 1)));
  app.add_option("--trace", trace,
                 "trace.pftrace (perfetto, the default), trace.json (json) or both")
      ->check(CLI::IsMember({"perfetto", "json", "both"}));
  app.add_option("--save", parsed.save,
                 "also save the run (with its memory profile) into this profile file");
  app.add_option("--slow-tiles", parsed.slow_tiles,
                 fmt::format("every N-th logical tile runs slow; 0 means none (default {})",
                             kelm_workload::SLOW_TILE_PERIOD));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return error.get_exit_code() == 0 ? status : 2;
  }
  parsed.perfetto_trace = trace != "json";
  parsed.json_trace = trace != "perfetto";
  return parsed;
}

// Times one stage and prints its line: name, milliseconds, what it made.
class Stages {
 public:
  template <typename Work>
  auto run(std::string_view name, Work work) {
    const auto start = std::chrono::steady_clock::now();
    auto result = work();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    total_ += took.count();
    fmt::print("{:<18} {:>9.1f} ms  {}\n", name, took.count(), result.second);
    std::fflush(stdout);
    return std::move(result.first);
  }
  double total() const { return total_; }

 private:
  double total_ = 0;
};

[[noreturn]] void fail(std::string_view stage, std::string_view message) {
  fmt::print(stderr, "{}: {}: {}\n", PROGRAM, stage, message);
  std::exit(1);
}

// An output file opened before any work, so that an unwritable directory is
// reported at once rather than after the whole run.
struct Output {
  std::filesystem::path path;
  std::ofstream stream;
};

Output open_output(const std::filesystem::path& directory, const std::string& name) {
  Output output{directory / name, {}};
  output.stream.open(output.path, std::ios::binary | std::ios::trunc);
  if (!output.stream) {
    fail("output",
         fmt::format("cannot open {} for writing: {}", output.path.string(), std::strerror(errno)));
  }
  return output;
}

// Closes a written file and checks that everything reached it. Returns the
// file's size.
uintmax_t close_output(Output& output) {
  output.stream.close();
  if (!output.stream) fail(output.path.filename().string(), "writing the file failed");
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(output.path, error);
  return error ? 0 : size;
}

// Writes with `writer`, then closes the file and checks that everything
// reached it. Returns the file's size.
template <typename Writer>
uintmax_t write_output(Output& output, Writer writer) {
  const kelm_runtime::Result<void> result = writer(output.stream);
  if (!result) fail(output.path.filename().string(), result.error().message);
  return close_output(output);
}

// The peak resident set of this process so far, in bytes.
uint64_t peak_resident_bytes() {
  struct rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // reported in KiB
}

template <typename T>
void free_now(T& value) {
  T discarded = std::move(value);
  value = T{};
}

struct Outputs {
  std::optional<Output> perfetto_trace;
  std::optional<Output> json_trace;
  Output summary_text;
  Output summary_json;
  Output phase_chart;
  Output heatmap_png;
  Output heatmap_svg;
  Output device_memory;
  Output tile_memory;
};

Outputs open_outputs(const Arguments& arguments) {
  std::error_code error;
  std::filesystem::create_directories(arguments.out, error);
  if (error) {
    fail("output", fmt::format("cannot create the directory {}: {}", arguments.out.string(),
                               error.message()));
  }
  Outputs outputs{
      .perfetto_trace = std::nullopt,
      .json_trace = std::nullopt,
      .summary_text = open_output(arguments.out, "summary.txt"),
      .summary_json = open_output(arguments.out, "summary.json"),
      .phase_chart = open_output(arguments.out, "phases.svg"),
      .heatmap_png = open_output(arguments.out, "heatmap.png"),
      .heatmap_svg = open_output(arguments.out, "heatmap.svg"),
      .device_memory = open_output(arguments.out, "memory-device.svg"),
      .tile_memory = open_output(arguments.out, fmt::format("memory-tile-{}.svg", arguments.tile)),
  };
  if (arguments.perfetto_trace)
    outputs.perfetto_trace = open_output(arguments.out, "trace.pftrace");
  if (arguments.json_trace) outputs.json_trace = open_output(arguments.out, "trace.json");
  return outputs;
}

kelm_workload::DeviceWorkload build_workload(Stages& stages, uint32_t layers) {
  return stages.run("workload", [&] {
    kelm_workload::DeviceWorkload built = kelm_workload::make_device_workload(layers);
    const kelm_workload::WorkloadCounts counts = kelm_workload::count(built);
    std::string line = fmt::format(
        "{} layers on {} tiles: {} phases, {} allocations, {} lowered steps, {} transfers", layers,
        built.programs.size(), counts.phases, counts.allocations, counts.lowered_steps,
        counts.transfers);
    return std::pair(std::move(built), std::move(line));
  });
}

// Code first, then static data around the code and everything reserved.
void place(Stages& stages, const kelm_workload::DeviceWorkload& workload) {
  stages.run("placement", [&] {
    uint64_t code_objects = 0;
    uint64_t data_objects = 0;
    uint64_t code_bytes = 0;
    for (const kelm_workload::TilePlacementInput& place : workload.placement) {
      const auto code = kelm_runtime::pack_executable_objects_for_tile(
          place.allocations, place.tile, place.runtime_end, place.code_objects, place.reserved, {});
      if (!code) fail("placement", fmt::format("tile {}: {}", place.tile, code.error().message));
      std::vector<kelm_runtime::AddressRange> reserved = place.reserved;
      reserved.insert(reserved.end(), code->elements.begin(), code->elements.end());
      const auto data = kelm_runtime::pack_data_objects_for_tile(
          place.allocations, place.tile, place.runtime_end, place.data_objects, false, reserved);
      if (!data) fail("placement", fmt::format("tile {}: {}", place.tile, data.error().message));
      code_objects += code->relocations.size();
      data_objects += data->relocations.size();
      for (const kelm_runtime::AddressRange& element : code->elements) {
        code_bytes += element.end - element.start;
      }
    }
    return std::pair(
        0, fmt::format("{} tiles: {} code objects in {} KiB of elements, {} data objects",
                       workload.placement.size(), code_objects, code_bytes / 1024, data_objects));
  });
}

// Templates take memory from each tile's cursor; the run tables follow them.
void plan_templates(Stages& stages, const kelm_workload::DeviceWorkload& workload) {
  stages.run("templates, runs", [&] {
    uint64_t templates = 0;
    uint64_t records = 0;
    uint64_t runs = 0;
    for (size_t t = 0; t < workload.programs.size(); ++t) {
      const kelm_workload::TileCodegenInput& codegen = workload.codegen[t];
      const auto plans = kelm_runtime::static_codegen::plan_static_templates(
          workload.programs[t], codegen.plan_addresses, codegen.plan_rows, codegen.plan_patches,
          workload.template_regions, codegen.cursor);
      if (!plans) fail("templates", fmt::format("tile {}: {}", t, plans.error().message));
      const auto tables = kelm_runtime::static_codegen::plan_exchange_compute_runs(
          workload.programs[t], codegen.plan_addresses, plans->cursor, true);
      if (!tables) fail("run tables", fmt::format("tile {}: {}", t, tables.error().message));
      templates += plans->plans.size();
      for (const auto& plan : plans->plans) records += plan.records.size();
      runs += tables->runs.size();
    }
    return std::pair(0, fmt::format("{} templates with {} records, {} exchange-compute runs",
                                    templates, records, runs));
  });
}

kelm_package::memory_profile::MemoryProfile profile_memory(
    Stages& stages, const kelm_workload::DeviceWorkload& workload) {
  return stages.run("memory profile", [&] {
    auto profiled = kelm_runtime::allocator_memory_profile(workload.graph);
    if (!profiled) fail("memory profile", profiled.error().message);
    uint64_t regions = 0;
    for (const auto& tile : profiled->tiles) regions += tile.regions.size();
    std::string line = fmt::format("{} regions on {} tiles", regions, profiled->tiles.size());
    return std::pair(std::move(*profiled), std::move(line));
  });
}

std::pair<int, std::string> written(const Output& output, uintmax_t size) {
  return std::pair(0, fmt::format("{} ({} bytes)", output.path.string(), size));
}

void write_memory_pictures(Stages& stages, Outputs& outputs,
                           const kelm_package::memory_profile::MemoryProfile& memory,
                           uint16_t tile) {
  stages.run("device memory", [&] {
    return written(outputs.device_memory,
                   write_output(outputs.device_memory, [&](std::ostream& out) {
                     return kelm_report::write_device_memory_svg(memory, out);
                   }));
  });
  stages.run("tile memory", [&] {
    return written(outputs.tile_memory, write_output(outputs.tile_memory, [&](std::ostream& out) {
                     return kelm_report::write_tile_memory_svg(memory, tile, out);
                   }));
  });
}

kelm_runtime::DeviceProfile describe_steps(Stages& stages,
                                           const kelm_workload::DeviceWorkload& workload) {
  return stages.run("profile steps", [&] {
    kelm_runtime::DeviceProfile built = kelm_runtime::device_profile(
        workload.graph.schedule, workload.programs, kelm_runtime::ProfileGranularity::Step);
    std::string line = fmt::format("Step granularity: {} profile steps in {} MB",
                                   built.step_count(), (built.heap_bytes() + (1 << 19)) >> 20);
    return std::pair(std::move(built), std::move(line));
  });
}

kelm_workload::DeviceCompactProfileRun run_profile(Stages& stages,
                                                   const kelm_workload::DeviceWorkload& workload,
                                                   const kelm_runtime::DeviceProfile& profile,
                                                   uint32_t slow_tiles) {
  return stages.run("profile run", [&] {
    kelm_workload::DeviceCompactProfileRun made =
        kelm_workload::make_profile_run(workload, profile, slow_tiles);
    std::string line =
        fmt::format("host result of {} bytes, clock {} Hz", made.host_result.size(), made.clock_hz);
    return std::pair(std::move(made), std::move(line));
  });
}

kelm_runtime::DeviceProfileReport decode(Stages& stages, const kelm_runtime::DeviceProfile& profile,
                                         const kelm_workload::DeviceCompactProfileRun& run) {
  return stages.run("decode", [&] {
    auto decoded = run.layout.decode(profile, run.host_result, run.clock_hz);
    if (!decoded) fail("decode", decoded.error().message);
    std::string line =
        fmt::format("{} samples on {} tiles", profile.step_count(), decoded->tile_count());
    return std::pair(std::move(*decoded), std::move(line));
  });
}

// The traces carry the summary's critical path as a track after the tiles.
void write_traces(Stages& stages, Outputs& outputs, const kelm_runtime::DeviceProfileReport& report,
                  const kelm_report::CriticalPath& path) {
  const kelm_report::TraceOptions options{.critical_path = &path};
  if (outputs.perfetto_trace) {
    Output& file = *outputs.perfetto_trace;
    stages.run("trace", [&] {
      return written(file, write_output(file, [&](std::ostream& out) {
                       return kelm_report::write_perfetto_trace(report, out, options);
                     }));
    });
  }
  if (outputs.json_trace) {
    Output& file = *outputs.json_trace;
    stages.run("trace (json)", [&] {
      return written(file, write_output(file, [&](std::ostream& out) {
                       return kelm_report::write_trace_json(report, out, options);
                     }));
    });
  }
}

void save_run(Stages& stages, const std::filesystem::path& path,
              const kelm_runtime::DeviceProfileReport& report,
              const kelm_package::memory_profile::MemoryProfile& memory) {
  stages.run("save", [&] {
    const kelm_runtime::Result<void> saved = kelm_report::save_profile(path, report, memory);
    if (!saved) fail("save", saved.error().message);
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    return std::pair(0, fmt::format("{} ({} bytes)", path.string(), error ? 0 : size));
  });
}

kelm_report::RunSummary summarize(Stages& stages, Outputs& outputs,
                                  const kelm_runtime::DeviceProfileReport& report) {
  kelm_report::RunSummary summary = stages.run("summary", [&] {
    kelm_runtime::Result<kelm_report::RunSummary> made = kelm_report::summarize(report);
    if (!made) fail("summary", made.error().message);
    std::string line = fmt::format("{} phases, {} kernels, {} tiles", made->phases.size(),
                                   made->kernels.size(), made->tiles.size());
    return std::pair(std::move(*made), std::move(line));
  });
  stages.run("summary files", [&] {
    const uintmax_t text = write_output(outputs.summary_text, [&](std::ostream& out) {
      return kelm_report::write_summary_text(summary, out);
    });
    const uintmax_t json = write_output(outputs.summary_json, [&](std::ostream& out) {
      return kelm_report::write_summary_json(summary, out);
    });
    const uintmax_t chart = write_output(outputs.phase_chart, [&](std::ostream& out) {
      return kelm_report::write_phase_chart_svg(summary, out);
    });
    return std::pair(
        0, fmt::format("{} ({} bytes), {} ({} bytes), {} ({} bytes)",
                       outputs.summary_text.path.string(), text, outputs.summary_json.path.string(),
                       json, outputs.phase_chart.path.string(), chart));
  });
  return summary;
}

void write_heatmap(Stages& stages, Outputs& outputs,
                   const kelm_runtime::DeviceProfileReport& report) {
  stages.run("heat map", [&] {
    kelm_runtime::Result<kelm_report::TileHeatmap> heatmap = kelm_report::tile_heatmap(report);
    if (!heatmap) fail("heat map", heatmap.error().message);
    const kelm_runtime::Result<void> written = kelm_report::write_tile_heatmap_files(
        *heatmap, outputs.heatmap_png.stream, outputs.heatmap_svg.stream);
    if (!written) fail("heat map", written.error().message);
    const uintmax_t png = close_output(outputs.heatmap_png);
    const uintmax_t svg = close_output(outputs.heatmap_svg);
    return std::pair(
        0, fmt::format("{} ({} bytes), {} ({} bytes)", outputs.heatmap_png.path.string(), png,
                       outputs.heatmap_svg.path.string(), svg));
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::variant<Arguments, int> parsed = parse_arguments(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Arguments& arguments = std::get<Arguments>(parsed);
  Outputs outputs = open_outputs(arguments);

  Stages stages;
  kelm_workload::DeviceWorkload workload = build_workload(stages, arguments.layers);
  place(stages, workload);
  free_now(workload.placement);
  plan_templates(stages, workload);
  free_now(workload.codegen);
  // The memory profile is kept only when the run is saved with it.
  std::optional<kelm_package::memory_profile::MemoryProfile> memory =
      profile_memory(stages, workload);
  write_memory_pictures(stages, outputs, *memory, arguments.tile);
  if (!arguments.save) memory.reset();
  const kelm_runtime::DeviceProfile profile = describe_steps(stages, workload);
  kelm_workload::DeviceCompactProfileRun run =
      run_profile(stages, workload, profile, arguments.slow_tiles);
  free_now(workload);
  const kelm_runtime::DeviceProfileReport report = decode(stages, profile, run);
  free_now(run);
  const kelm_report::RunSummary summary = summarize(stages, outputs, report);
  write_traces(stages, outputs, report, summary.critical_path);
  if (arguments.save) save_run(stages, *arguments.save, report, *memory);
  write_heatmap(stages, outputs, report);
  fmt::print("{:<18} {:>9.1f} ms\n", "total", stages.total());
  fmt::print("{:<18} {:>9} MB\n\n", "peak resident", (peak_resident_bytes() + (1 << 19)) >> 20);
  std::fflush(stdout);
  std::ostringstream head;
  if (!kelm_report::write_summary_text(summary, head, {.top_rows = 5}))
    fail("summary", "cannot print");
  std::fputs(head.str().c_str(), stdout);
  return 0;
}
