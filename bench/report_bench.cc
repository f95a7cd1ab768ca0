// Writing a device-scale profile as traces and a summary, measured against
// decoding it and against write_trace_json.
//
// All benchmarks share one workload, one host result and one decoded report,
// built once (and, for the Compact benchmarks, the compact DeviceProfileReport
// of the same run: device_profile, decoded against itself).
//
//   cmake --preset release && cmake --build build/release --target kelm_report_bench
//   build/release/bench/kelm_report_bench --benchmark_repetitions=3
//   build/release/bench/kelm_report_bench --benchmark_filter='Discarding|Compact|Summarize'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_out=run1.json --benchmark_out_format=json      (one command line)
//   scripts/bench_report_table.py run1.json run2.json run3.json   # ratios to the JSON writer
//
// BM_Decode                   the copying decode (`layout.decode(...)`)
// BM_DecodeConsuming          the consuming decode (`std::move(layout).decode(...)`),
//                             on a fresh copy of the layout made outside the timing
// BM_WriteTraceDiscarding     write_trace_json into a stream that only counts bytes
// BM_WriteTraceToString       write_trace_json into a std::ostringstream
// BM_WritePerfettoDiscarding  write_perfetto_trace of the ProfileReport, counting bytes
// BM_ProfileOfSamples         what that spends before it writes: the records
//                             taken into a compact profile (device_profile_of_samples)
// BM_WriteTraceWithPath       write_trace_json with the critical path's track
// BM_WritePerfettoWithPath    write_perfetto_trace with the critical path's track
// BM_WriteTraceCompact        write_trace_json of the compact DeviceProfileReport
// BM_WritePerfettoCompact     write_perfetto_trace of the compact DeviceProfileReport
// BM_Annotated...              the two writers over both report types (as
//                             BM_WriteTraceDiscarding, BM_WritePerfettoDiscarding,
//                             BM_WriteTraceCompact, BM_WritePerfettoCompact) on
//                             the annotated workload (with_instance_annotations);
//                             `distinct` is the share of distinct step descriptions
// BM_WritePerfettoCompactFloor  the same writer writing that report a second
//                             time: every description and value already encoded
// BM_SummarizeAndWrite        summarize, then write_summary_text and write_summary_json
// BM_TileHeatmap              tile_heatmap: the matrix, from one pass over the samples
// BM_TileHeatmapPng           write_tile_heatmap of that matrix (the PNG alone)
// BM_TileHeatmapSvg           write_tile_heatmap_svg of that matrix (the PNG inside)
// BM_SummarizeAndHeatmap      summarize, tile_heatmap, then the PNG and the SVG (by
//                             write_tile_heatmap_files, one encoding): what
//                             kelm_device_report pays for its summary and heat map
// Each reports `samples` per second and, for the writers, the bytes written.
//
// Decode against write_trace_json, CPU times on the shared 2-core development
// machine (load 10 to 15, several runs of 3 to 5 repetitions; ranges are over
// runs and repetitions):
//
//   layers  samples    trace     BM_Decode  BM_DecodeConsuming  Discarding  ToString
//   12        276,736  112 MB    118-130 ms   6 ms                56-69 ms    86 ms
//   48      1,070,000  437 MB    265-341 ms  17-24 ms            307-537 ms  593-614 ms
//
// At 12 layers the trace is written in half the time the copying decode
// takes; at 48 layers the writer's time per sample doubles while decode's
// does not, so it is slower than decode there. The writer's own work per
// sample does not grow with the report, so the likely cause is the cost of
// reaching the report's scattered strings in a heap of several GB.
//
// The Perfetto writer against write_trace_json over the same report, both
// report types, three runs of three repetitions interleaved at random
// (README.md, "The trace writers", has the table at 12, 48 and 96 layers):
// at 48 layers 0.259x (0.254-0.264) over the compact report and 0.821x
// (0.820-0.838) over the records. The writer reads every report by the
// compact profile's ids; a record report is taken into a compact profile
// first (BM_ProfileOfSamples, 0.485x), which is more than half of its time
// there. It encodes each step description that it has not met lately (about
// a third of the samples) and copies the code for the others; what it costs
// is a hash of the step's entry codes and a comparison in the profile, and,
// for the new third, encoding a dozen arguments. Without that encoding (the
// floor, BM_WritePerfettoCompactFloor) it takes 0.210x (0.206-0.211).
//
// The annotated workload (BM_Annotated..., `distinct` 0.52 at 12 layers: over
// half of the step descriptions occur once) at 48 layers, before and after
// the writer became a class over one field encoder, one run of three
// repetitions each, side by side on a machine loaded by other builds (load
// 9 to 13 on 2 cores, so the spread is wide): Perfetto/JSON over the compact
// report 0.563x (repetitions 0.524-0.765) before and 0.347x (0.342-0.374)
// after, fastest against fastest 0.693x and 0.509x; over the records 1.359x
// (1.067-1.705) before and 1.413x (0.863-1.705) after. On the example
// workload in the same runs 0.559x (0.314-0.788) and 0.215x (0.185-0.316)
// over the compact report, 0.751x (0.725-1.300) and 0.767x (0.647-1.075)
// over the records. The writer runs 5% more instructions than the template
// did (callgrind, 2 layers: 91.7M against 87.1M, annotated 115.9M against
// 111.4M); the machine's noise hides that.
//
// The summary and the heat map against write_trace_json over the same record
// report at 48 layers, three runs of three repetitions interleaved at random:
// BM_SummarizeAndHeatmap 0.183x (0.176-0.183), BM_SummarizeAndWrite 0.111x
// (0.109-0.114). With the critical path, the efficiency figures and the
// imbalance cost (one run of three repetitions interleaved at random, on a
// machine at load 11 on 2 cores): BM_SummarizeAndHeatmap 0.226x of the
// median (0.142-0.242 by repetition), 0.185x fastest to fastest.
//
// The critical path's track (259 slices at 12 layers, about 1000 at 48)
// against the same writer without it, same run, per repetition: JSON
// 0.948x, 1.069x and 1.031x, Perfetto 0.976x, 0.885x and 0.983x at 48
// layers. The noise of the loaded machine (a writer's repetitions differ by
// up to 26%) hides what it adds: 41 KB to 111.7 MB of JSON and 14 KB to
// 41.6 MB of Perfetto at 12 layers, about 0.04%.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "bench/counting_buffer.h"
#include "kelm/report/internal/perfetto_writer.h"
#include "kelm/report/internal/report_source.h"
#include "kelm/report/internal/string_interner.h"
#include "kelm/report/internal/text_output.h"
#include "kelm/report/internal/trace_time.h"
#include "kelm/report/perfetto_trace.h"
#include "kelm/report/run_summary.h"
#include "kelm/report/tile_heatmap.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/device_profile_report.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "kelm/runtime/profiling/profile_steps.h"
#include "testing/workload/device_workload.h"

namespace {

// KELM_REPORT_BENCH_LAYERS overrides the layer count, for quick looks.
uint32_t layers() {
  const char* text = std::getenv("KELM_REPORT_BENCH_LAYERS");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 48;
}

// The example workload, and the same with per-instance annotations
// (with_instance_annotations: labels naming the tile's block, each tile's
// own input addresses), where most step descriptions are distinct.
enum class Workload { Example, Annotated };

kelm_workload::DeviceWorkload make_workload(Workload kind) {
  kelm_workload::DeviceWorkload workload = kelm_workload::make_device_workload(layers());
  if (kind == Workload::Example) return workload;
  return kelm_workload::with_instance_annotations(workload);
}

struct Fixture {
  kelm_workload::DeviceProfileRun run;
  kelm_package::ProfileReport report;
  uint64_t samples = 0;
};

std::unique_ptr<Fixture> make_fixture(Workload kind) {
  auto f = std::make_unique<Fixture>();
  const kelm_workload::DeviceWorkload workload = make_workload(kind);
  const std::vector<kelm_runtime::ProfileSteps> steps = kelm_runtime::device_profile_steps(
      workload.graph.schedule, workload.programs, kelm_runtime::ProfileGranularity::Step);
  f->run = kelm_workload::make_profile_run(workload, steps);
  auto report = f->run.layout.decode(f->run.host_result, f->run.clock_hz);
  if (!report) std::abort();
  f->report = std::move(*report);
  for (const kelm_package::TileProfile& tile : f->report.tiles) f->samples += tile.samples.size();
  return f;
}

const Fixture& fixture(Workload kind = Workload::Example) {
  if (kind == Workload::Annotated) {
    static const std::unique_ptr<Fixture> annotated = make_fixture(kind);
    return *annotated;
  }
  static const std::unique_ptr<Fixture> example = make_fixture(kind);
  return *example;
}

using kelm_bench::CountingBuffer;

void report_rate(benchmark::State& state, uint64_t bytes = 0, uint64_t samples = 0) {
  if (samples == 0) samples = fixture().samples;
  state.counters["samples"] = benchmark::Counter(static_cast<double>(samples),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  if (bytes != 0) state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Decode(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto report = f.run.layout.decode(f.run.host_result, f.run.clock_hz);
    benchmark::DoNotOptimize(report);
  }
  report_rate(state);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_DecodeConsuming(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    kelm_runtime::ProfileLayout layout = f.run.layout;
    state.ResumeTiming();
    auto report = std::move(layout).decode(f.run.host_result, f.run.clock_hz);
    benchmark::DoNotOptimize(report);
    state.PauseTiming();
    report = {};  // freeing the report is not part of decoding
    layout = {};
    state.ResumeTiming();
  }
  report_rate(state);
}
BENCHMARK(BM_DecodeConsuming)->Unit(benchmark::kMillisecond);

template <bool Perfetto, Workload Kind = Workload::Example>
void BM_WriteRecords(benchmark::State& state) {
  const Fixture& f = fixture(Kind);
  uint64_t bytes = 0;
  for (auto _ : state) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    const kelm_runtime::Result<void> written =
        Perfetto ? kelm_report::write_perfetto_trace(f.report, out)
                 : kelm_report::write_trace_json(f.report, out);
    if (!written) state.SkipWithError(written.error().message.c_str());
    bytes = buffer.bytes;
  }
  report_rate(state, bytes, f.samples);
}
void BM_WriteTraceDiscarding(benchmark::State& state) { BM_WriteRecords<false>(state); }
BENCHMARK(BM_WriteTraceDiscarding)->Unit(benchmark::kMillisecond);

void BM_WriteTraceToString(benchmark::State& state) {
  const Fixture& f = fixture();
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    const kelm_runtime::Result<void> written = kelm_report::write_trace_json(f.report, out);
    if (!written) state.SkipWithError(written.error().message.c_str());
    bytes = out.view().size();
    benchmark::DoNotOptimize(out);
  }
  report_rate(state, bytes);
}
BENCHMARK(BM_WriteTraceToString)->Unit(benchmark::kMillisecond);

void BM_WritePerfettoDiscarding(benchmark::State& state) { BM_WriteRecords<true>(state); }
BENCHMARK(BM_WritePerfettoDiscarding)->Unit(benchmark::kMillisecond);

// What BM_WritePerfettoDiscarding spends before it writes: the record
// report's steps taken into a compact profile.
void BM_ProfileOfSamples(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    const kelm_runtime::DeviceProfile profile =
        kelm_runtime::device_profile_of_samples(f.report.tiles);
    benchmark::DoNotOptimize(profile.step_count());
    state.counters["texts"] = static_cast<double>(profile.text_count());
  }
  report_rate(state);
}
BENCHMARK(BM_ProfileOfSamples)->Unit(benchmark::kMillisecond);

// The summary's critical path of the record report, for the writers' track.
const kelm_report::CriticalPath& critical_path() {
  static const kelm_report::CriticalPath path = [] {
    kelm_runtime::Result<kelm_report::RunSummary> summary =
        kelm_report::summarize(fixture().report);
    if (!summary) std::abort();
    return std::move(summary->critical_path);
  }();
  return path;
}

// Both writers of the record report with the critical path's track, against
// BM_WriteTraceDiscarding and BM_WritePerfettoDiscarding without it.
template <bool Perfetto>
void BM_WriteWithPath(benchmark::State& state) {
  const Fixture& f = fixture();
  const kelm_report::TraceOptions options{.critical_path = &critical_path()};
  uint64_t bytes = 0;
  for (auto _ : state) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    const kelm_runtime::Result<void> written =
        Perfetto ? kelm_report::write_perfetto_trace(f.report, out, options)
                 : kelm_report::write_trace_json(f.report, out, options);
    if (!written) state.SkipWithError(written.error().message.c_str());
    bytes = buffer.bytes;
  }
  report_rate(state, bytes);
  state.counters["pieces"] = static_cast<double>(critical_path().pieces.size());
}
void BM_WriteTraceWithPath(benchmark::State& state) { BM_WriteWithPath<false>(state); }
void BM_WritePerfettoWithPath(benchmark::State& state) { BM_WriteWithPath<true>(state); }
BENCHMARK(BM_WriteTraceWithPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePerfettoWithPath)->Unit(benchmark::kMillisecond);

// The compact road of the same run: the profile, and its report decoded
// against it (the profile stays where it is).
struct CompactFixture {
  kelm_runtime::DeviceProfile profile;
  kelm_runtime::DeviceProfileReport report;
  double distinct_share = 0;  // distinct step descriptions over steps
};

// The share of a profile's steps whose description (kind, names, metadata
// texts) no earlier step has, by a 64-bit hash of the description.
double distinct_description_share(const kelm_runtime::DeviceProfile& profile) {
  absl::flat_hash_set<uint64_t> seen;
  std::string key;
  for (size_t tile = 0; tile < profile.tile_count(); ++tile) {
    for (const kelm_runtime::ProfileStepView step : profile.steps(tile)) {
      key.assign(1, static_cast<char>(step.kind()));
      for (std::string_view text : {step.operation(), step.kernel()}) key.append(text) += '\0';
      for (const kelm_runtime::ProfileEntryView entry : step.metadata()) {
        key.append(entry.name) += '\0';
        key.append(entry.value.view()) += '\0';
      }
      seen.insert(kelm_report::internal::hash_bytes(key));
    }
  }
  return static_cast<double>(seen.size()) / static_cast<double>(profile.step_count());
}

std::unique_ptr<CompactFixture> make_compact(Workload kind) {
  auto f = std::make_unique<CompactFixture>();
  const kelm_workload::DeviceWorkload workload = make_workload(kind);
  f->profile = kelm_runtime::device_profile(workload.graph.schedule, workload.programs,
                                            kelm_runtime::ProfileGranularity::Step);
  const kelm_workload::DeviceCompactProfileRun run =
      kelm_workload::make_profile_run(workload, f->profile);
  auto report = run.layout.decode(f->profile, run.host_result, run.clock_hz);
  if (!report) std::abort();
  f->report = std::move(*report);
  f->distinct_share = distinct_description_share(f->profile);
  return f;
}

const CompactFixture& compact(Workload kind = Workload::Example) {
  if (kind == Workload::Annotated) {
    static const std::unique_ptr<CompactFixture> annotated = make_compact(kind);
    return *annotated;
  }
  static const std::unique_ptr<CompactFixture> example = make_compact(kind);
  return *example;
}

template <bool Perfetto, Workload Kind = Workload::Example>
void BM_WriteCompact(benchmark::State& state) {
  const CompactFixture& f = compact(Kind);
  const kelm_runtime::DeviceProfileReport& report = f.report;
  uint64_t bytes = 0;
  for (auto _ : state) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    const kelm_runtime::Result<void> written = Perfetto
                                                   ? kelm_report::write_perfetto_trace(report, out)
                                                   : kelm_report::write_trace_json(report, out);
    if (!written) state.SkipWithError(written.error().message.c_str());
    bytes = buffer.bytes;
  }
  report_rate(state, bytes, report.profile().step_count());
  state.counters["texts"] = static_cast<double>(report.profile().text_count());
  state.counters["distinct"] = f.distinct_share;
}
void BM_WriteTraceCompact(benchmark::State& state) { BM_WriteCompact<false>(state); }
void BM_WritePerfettoCompact(benchmark::State& state) { BM_WriteCompact<true>(state); }
BENCHMARK(BM_WriteTraceCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePerfettoCompact)->Unit(benchmark::kMillisecond);

// The same four writers on the annotated workload.
constexpr Workload ANNOTATED = Workload::Annotated;
void BM_AnnotatedWriteTraceDiscarding(benchmark::State& state) {
  BM_WriteRecords<false, ANNOTATED>(state);
}
void BM_AnnotatedWritePerfettoDiscarding(benchmark::State& state) {
  BM_WriteRecords<true, ANNOTATED>(state);
}
void BM_AnnotatedWriteTraceCompact(benchmark::State& state) {
  BM_WriteCompact<false, ANNOTATED>(state);
}
void BM_AnnotatedWritePerfettoCompact(benchmark::State& state) {
  BM_WriteCompact<true, ANNOTATED>(state);
}
BENCHMARK(BM_AnnotatedWriteTraceDiscarding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnnotatedWritePerfettoDiscarding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnnotatedWriteTraceCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnnotatedWritePerfettoCompact)->Unit(benchmark::kMillisecond);

// The floor under the Perfetto writer over the compact report: a writer that
// has written the whole report once writes it again, so every step
// description and every value is already encoded and interned. What is left
// is finding each sample's description and putting out its packets.
void BM_WritePerfettoCompactFloor(benchmark::State& state) {
  namespace internal = kelm_report::internal;
  const kelm_runtime::DeviceProfileReport& report = compact().report;
  const internal::CompactProfileSource source = internal::compact_source_of(report);
  const kelm_runtime::Result<internal::Clock> clock = internal::report_clock(source.clock_hz());
  if (!clock) {
    state.SkipWithError(clock.error().message.c_str());
    return;
  }
  CountingBuffer buffer;
  std::ostream out(&buffer);
  internal::TextSink sink(out);
  const kelm_report::TraceOptions options;
  internal::PerfettoWriter writer(source, options, *clock, internal::counter_origin(source), sink);
  writer.write();  // every description encoded once, outside the timing
  const uint64_t first = buffer.bytes;
  for (auto _ : state) writer.write();
  if (!sink.finish()) state.SkipWithError("writing the trace failed");
  const uint64_t again = (buffer.bytes - first) / static_cast<uint64_t>(state.iterations());
  report_rate(state, again, report.profile().step_count());
}
BENCHMARK(BM_WritePerfettoCompactFloor)->Unit(benchmark::kMillisecond);

void BM_SummarizeAndWrite(benchmark::State& state) {
  const Fixture& f = fixture();
  uint64_t bytes = 0;
  for (auto _ : state) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    const kelm_runtime::Result<kelm_report::RunSummary> summary = kelm_report::summarize(f.report);
    if (!summary) state.SkipWithError(summary.error().message.c_str());
    if (!kelm_report::write_summary_text(*summary, out) ||
        !kelm_report::write_summary_json(*summary, out)) {
      state.SkipWithError("writing the summary failed");
    }
    bytes = buffer.bytes;
  }
  report_rate(state, bytes);
}
BENCHMARK(BM_SummarizeAndWrite)->Unit(benchmark::kMillisecond);

void BM_TileHeatmap(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    kelm_runtime::Result<kelm_report::TileHeatmap> heatmap = kelm_report::tile_heatmap(f.report);
    if (!heatmap) state.SkipWithError(heatmap.error().message.c_str());
    benchmark::DoNotOptimize(heatmap);
  }
  report_rate(state);
}
BENCHMARK(BM_TileHeatmap)->Unit(benchmark::kMillisecond);

const kelm_report::TileHeatmap& heatmap() {
  static const kelm_report::TileHeatmap built = [] {
    kelm_runtime::Result<kelm_report::TileHeatmap> made =
        kelm_report::tile_heatmap(fixture().report);
    if (!made) std::abort();
    return std::move(*made);
  }();
  return built;
}

template <bool Svg>
void BM_TileHeatmapWrite(benchmark::State& state) {
  const kelm_report::TileHeatmap& map = heatmap();
  uint64_t bytes = 0;
  for (auto _ : state) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    const kelm_runtime::Result<void> written = Svg ? kelm_report::write_tile_heatmap_svg(map, out)
                                                   : kelm_report::write_tile_heatmap(map, out);
    if (!written) state.SkipWithError(written.error().message.c_str());
    bytes = buffer.bytes;
  }
  report_rate(state, bytes);
}
void BM_TileHeatmapPng(benchmark::State& state) { BM_TileHeatmapWrite<false>(state); }
void BM_TileHeatmapSvg(benchmark::State& state) { BM_TileHeatmapWrite<true>(state); }
BENCHMARK(BM_TileHeatmapPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileHeatmapSvg)->Unit(benchmark::kMillisecond);

void BM_SummarizeAndHeatmap(benchmark::State& state) {
  const Fixture& f = fixture();
  uint64_t bytes = 0;
  for (auto _ : state) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    const kelm_runtime::Result<kelm_report::RunSummary> summary = kelm_report::summarize(f.report);
    const kelm_runtime::Result<kelm_report::TileHeatmap> map = kelm_report::tile_heatmap(f.report);
    if (!summary || !map || !kelm_report::write_tile_heatmap_files(*map, out, out)) {
      state.SkipWithError("the summary or the heat map failed");
    }
    benchmark::DoNotOptimize(summary);
    bytes = buffer.bytes;
  }
  report_rate(state, bytes);
}
BENCHMARK(BM_SummarizeAndHeatmap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
