// A separate program that uses the installed library the way the rest of the
// runtime does: one short function per component, each checking what it got.
// The README quotes these functions.
#include <cstdio>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "kelm/exchange/topology.h"
#include "kelm/report/memory_svg.h"
#include "kelm/report/tile_heatmap.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/blocked_data/f143.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/host_transfer.h"
#include "kelm/runtime/placement/data_placement.h"
#include "kelm/runtime/placement/executable_placement.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/device_profile_report.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "kelm/runtime/static_codegen/template_records.h"
#include "kelm/version.h"

namespace {

// Records and topology: logical tiles map to physical ones; exchange errors
// become the runtime's Error values.
bool topology_example() {
  const kelm_exchange::Topology topology = kelm_exchange::Topology::w240();
  const auto physical = topology.physical(46);  // 1409
  const auto beyond = topology.physical(1472);  // ExchangeError::Tile{1472}
  return physical == 1409 && !beyond &&
         kelm_runtime::to_error(beyond.error()).message == "logical tile 1472 is out of range";
}

// Placement: code goes in whole free 16 KiB elements, data byte-exact.
bool placement_example() {
  const std::vector<kelm_runtime::AddressRange> allocations = {{0x60000, 0x60004}};
  const kelm_runtime::Result<uint32_t> code = kelm_runtime::executable_region_base_for_tile(
      allocations, /*tile=*/0, /*runtime_end=*/0x5A000, /*required_size=*/16385, {});
  const kelm_runtime::Result<uint32_t> data = kelm_runtime::data_region_base_for_tile(
      allocations, /*tile=*/0, /*runtime_end=*/0x58000, /*required_size=*/16, /*alignment=*/4, {});
  return code == 0x64000u && data == 0x4C018u;
}

// Static templates: per-instance operand values are interned into record
// slots, offset slots, immediates and shared words.
bool static_template_example() {
  using namespace kelm_runtime::static_codegen;
  TemplateRecords records = TemplateRecords::create(3);
  const auto first = records.values({10, 20, 30});    // a new record slot
  const auto shifted = records.values({11, 21, 31});  // the same slot plus 1
  const auto constant = records.values({7, 7, 7});    // an immediate
  return first == TemplateValue{TemplateValue::Record{0}} &&
         shifted == TemplateValue{TemplateValue::RecordOffset{0, 1}} &&
         constant == TemplateValue{TemplateValue::Constant{7}};
}

// Profiling: a tile's steps become profile steps, and the counters the device
// wrote back decode into a report.
bool profiling_example() {
  kelm_compiler::Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases.push_back({kelm_compiler::Phase::Compute{.op = {0}, .commands = {}}});
  kelm_compiler::LoweredTileProgram program{.tile = 0, .steps = {}};
  program.steps.push_back({kelm_compiler::LoweredTileStep::IdleCompute{.op = {0}, .phase = 0}});

  const kelm_runtime::ProfileSteps profiled =
      kelm_runtime::profile_steps(schedule, program, kelm_runtime::ProfileGranularity::Step);
  const kelm_runtime::ProfileLayout layout{.tiles = {{.steps = profiled.steps,
                                                      .file_offset = 0,
                                                      .physical_tile = 0,
                                                      .boundary_samples = false}},
                                           .output_offset = 0};
  const std::vector<uint8_t> host_result = {100, 0, 0, 0, 250, 0, 0, 0};  // start 100, end 250
  const kelm_runtime::Result<kelm_package::ProfileReport> report =
      layout.decode(host_result, /*clock_hz=*/1'000'000'000);
  if (!report || report->tiles.size() != 1 || report->tiles[0].samples.size() != 1 ||
      report->tiles[0].samples[0].end_cycle != 250) {
    return false;
  }

  // The same for a whole device, compact: texts once per device, steps read in place.
  const kelm_runtime::DeviceProfile profile = kelm_runtime::device_profile(
      schedule, std::span(&program, 1), kelm_runtime::ProfileGranularity::Step);
  bool idle = false;
  for (const kelm_runtime::ProfileStepView step : profile.steps(0)) {
    for (const kelm_runtime::ProfileEntryView entry : step.metadata()) {
      idle = idle || (entry.name == "active" && entry.value.view() == "false");
    }
  }
  const kelm_runtime::DeviceProfileLayout compact_layout{
      .tiles = {{.tile = 0, .file_offset = 0, .physical_tile = 0, .boundary_samples = false}},
      .output_offset = 0};
  const kelm_runtime::Result<kelm_runtime::DeviceProfileReport> compact =
      compact_layout.decode(profile, host_result, /*clock_hz=*/1'000'000'000);
  return idle && compact && compact->start_cycles(0)[0] == 100 &&
         profile.to_profile_steps(0) == profiled;
}

// Host data path: one scale per block, eight bits per value.
bool host_data_example() {
  using namespace kelm_runtime::blocked_data;
  const std::vector<float> values = {0.5f, -3.0f, 480.0f, 0.0f};
  std::vector<uint8_t> codes(values.size());
  std::vector<float> decoded(values.size());
  const int8_t scale = f143_scale(values);  // 1: brings 480 down to 240
  if (!f143_encode(values, scale, codes) || !f143_decode(codes, scale, decoded)) return false;
  const kelm_runtime::Result<uint32_t> phases = kelm_runtime::host_transfer_phase_count(4);
  return scale == 1 && decoded == values && phases == 7u;
}

// Version: the macros give the headers' version at compile time, version()
// the version of the library the program runs with.
bool version_example() {
  static_assert(KELM_VERSION >= KELM_VERSION_OF(0, 1, 0));
  return kelm_runtime::version() == KELM_VERSION_STRING;
}

// Reports: a profile as trace events and a heat map, a memory profile as
// pictures.
bool report_example() {
  kelm_package::ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {}};
  report.tiles.push_back({.physical_tile = 64, .samples = {}});
  report.tiles[0].samples.push_back({.step = {.local_index = 0,
                                              .phase = 1,
                                              .epoch = 0,
                                              .operation = "add",
                                              .kind = kelm_package::ProfileStepKind::Compute,
                                              .kernel = "add_u32",
                                              .metadata = {}},
                                     .start_cycle = 100,
                                     .end_cycle = 1600});
  std::ostringstream trace;
  const kelm_runtime::Result<void> written = kelm_report::write_trace_json(report, trace);
  // {"traceEvents":[ ... {"ph":"X","name":"add_u32","cat":"compute",...,"ts":0.000,"dur":1.500,...

  kelm_package::memory_profile::MemoryProfile memory{
      .memory_base = 0x4C000, .memory_size = 0x9C000, .tiles = {{0, 0, {}}}};
  std::ostringstream svg;
  const kelm_runtime::Result<void> pictured = kelm_report::write_tile_memory_svg(memory, 0, svg);
  const kelm_runtime::Result<void> missing = kelm_report::write_tile_memory_svg(memory, 7, svg);
  // A heat map of compute time per tile and phase: a PNG of a row per tile.
  const kelm_runtime::Result<kelm_report::TileHeatmap> heatmap = kelm_report::tile_heatmap(report);
  std::ostringstream png;
  const bool drawn = heatmap && heatmap->cell(64, 0) == 1500u &&
                     kelm_report::write_tile_heatmap(*heatmap, png) &&
                     png.str().starts_with("\x89PNG");
  return written && trace.str().find("\"dur\":1.500") != std::string::npos && pictured &&
         !missing && missing.error().message == "logical tile 7 is not in the memory profile" &&
         drawn;
}

}  // namespace

int main() {
  struct Example {
    const char* name;
    bool (*run)();
  };
  const Example examples[] = {
      {"topology", &topology_example},
      {"placement", &placement_example},
      {"static templates", &static_template_example},
      {"profiling", &profiling_example},
      {"host data path", &host_data_example},
      {"version", &version_example},
      {"reports", &report_example},
  };
  int failed = 0;
  for (const Example& example : examples) {
    const bool ok = example.run();
    std::printf("%-18s %s\n", example.name, ok ? "ok" : "FAILED");
    failed += ok ? 0 : 1;
  }
  return failed == 0 ? 0 : 1;
}
