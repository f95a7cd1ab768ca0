// Saving a device-scale run into a profile file and opening it back,
// measured against write_trace_json over the same compact report.
//
//   cmake --preset release -DKELM_BUILD_BENCHMARKS=ON
//   cmake --build build/release --target kelm_profile_file_bench
//   KELM_PROFILE_FILE_BENCH_LAYERS=48 build/release/bench/kelm_profile_file_bench
//     --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
//
// BM_WriteTraceJson        write_trace_json of the compact report, bytes counted
// BM_SaveProfile           save_profile of that report (no memory profile) into /tmp
// BM_OpenProfile           open_profile of that file: the profile and report back
// BM_AllocatorMemoryProfile  allocator_memory_profile of the workload
// BM_SaveMemoryProfile     save_profile with the memory profile, minus nothing: compare
//                          it with BM_SaveProfile for the memory profile's part
// Counters: `bytes` is the trace's or the file's size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>

#include "bench/counting_buffer.h"
#include "kelm/report/profile_file.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/profiling/allocator_memory_profile.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/device_profile_report.h"
#include "testing/workload/device_workload.h"

namespace {

uint32_t layers() {
  const char* text = std::getenv("KELM_PROFILE_FILE_BENCH_LAYERS");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 12;
}

struct Fixture {
  kelm_workload::DeviceWorkload workload;
  kelm_runtime::DeviceProfile profile;
  kelm_runtime::DeviceProfileReport report;
  kelm_package::memory_profile::MemoryProfile memory;
  std::filesystem::path file;
  uint64_t samples = 0;
};

const Fixture& fixture() {
  static const Fixture* built = [] {
    auto* f = new Fixture;
    f->workload = kelm_workload::make_device_workload(layers());
    f->profile = kelm_runtime::device_profile(f->workload.graph.schedule, f->workload.programs,
                                              kelm_runtime::ProfileGranularity::Step);
    const auto run = kelm_workload::make_profile_run(f->workload, f->profile);
    auto report = run.layout.decode(f->profile, run.host_result, run.clock_hz);
    auto memory = kelm_runtime::allocator_memory_profile(f->workload.graph);
    if (!report || !memory) std::abort();
    f->report = std::move(*report);
    f->memory = std::move(*memory);
    f->samples = f->profile.step_count();
    f->file = std::filesystem::temp_directory_path() /
              ("kelm_profile_file_bench_" + std::to_string(layers()) + ".kelm");
    if (!kelm_report::save_profile(f->file, f->report)) std::abort();
    return f;
  }();
  return *built;
}

using kelm_bench::CountingBuffer;

void report_rate(benchmark::State& state, uint64_t bytes) {
  state.counters["samples"] = benchmark::Counter(static_cast<double>(fixture().samples),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  if (bytes != 0) state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_WriteTraceJson(benchmark::State& state) {
  const Fixture& f = fixture();
  uint64_t bytes = 0;
  for (auto _ : state) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    if (!kelm_report::write_trace_json(f.report, out)) state.SkipWithError("trace failed");
    bytes = buffer.bytes;
  }
  report_rate(state, bytes);
}
BENCHMARK(BM_WriteTraceJson)->Unit(benchmark::kMillisecond);

void BM_SaveProfile(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::filesystem::path path = f.file.string() + ".save";
  for (auto _ : state) {
    if (!kelm_report::save_profile(path, f.report)) state.SkipWithError("save failed");
  }
  report_rate(state, std::filesystem::file_size(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_SaveProfile)->Unit(benchmark::kMillisecond);

void BM_OpenProfile(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto opened = kelm_report::open_profile(f.file);
    if (!opened) state.SkipWithError(opened.error().message.c_str());
    benchmark::DoNotOptimize(opened);
  }
  report_rate(state, std::filesystem::file_size(f.file));
}
BENCHMARK(BM_OpenProfile)->Unit(benchmark::kMillisecond);

void BM_AllocatorMemoryProfile(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto memory = kelm_runtime::allocator_memory_profile(f.workload.graph);
    benchmark::DoNotOptimize(memory);
  }
}
BENCHMARK(BM_AllocatorMemoryProfile)->Unit(benchmark::kMillisecond);

void BM_SaveMemoryProfile(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::filesystem::path path = f.file.string() + ".memory";
  for (auto _ : state) {
    if (!kelm_report::save_profile(path, f.report, f.memory)) state.SkipWithError("save failed");
  }
  report_rate(state, std::filesystem::file_size(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_SaveMemoryProfile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
