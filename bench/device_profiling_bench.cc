// The device-wide profiling entry points on the device-scale workload, beside
// the per-tile families of device_bench.cc and read, like them, as ratios to
// BM_DeviceDeepCopy of the same run:
//
//   build/release/bench/kelm_device_bench --benchmark_filter='ProfileSteps|Decode|DeepCopy'
//
// BM_DeviceDecodeConsuming times only `std::move(layout).decode(...)`: the
// copy of the layout it consumes is made, and the report it returns dropped,
// with the timer paused. One iteration decodes the whole device (tens of
// milliseconds and more), so the pauses cost nothing that shows.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/device_bench_common.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/internal/profile_schedule_index.h"
#include "kelm/runtime/profiling/internal/profile_sink.h"
#include "kelm/runtime/profiling/internal/profile_walk.h"
#include "kelm/runtime/profiling/profile_layout.h"
#include "kelm/runtime/profiling/profile_steps.h"

namespace {

using kelm_bench::device_workload;
using kelm_bench::layers_of;

void profile_device(benchmark::State& state, kelm_runtime::ProfileGranularity granularity) {
  const kelm_workload::DeviceWorkload& workload = device_workload(layers_of(state));
  std::vector<kelm_runtime::ProfileSteps> steps;
  for (auto _ : state) {
    steps =
        kelm_runtime::device_profile_steps(workload.graph.schedule, workload.programs, granularity);
    benchmark::DoNotOptimize(steps.data());
    kelm_bench::drop_untimed(state, steps);
  }
}

void BM_DeviceProfileStepsPhaseDevice(benchmark::State& state) {
  profile_device(state, kelm_runtime::ProfileGranularity::Phase);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileStepsPhaseDevice);

void BM_DeviceProfileStepsStepDevice(benchmark::State& state) {
  profile_device(state, kelm_runtime::ProfileGranularity::Step);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileStepsStepDevice);

// The bytes the allocator has handed out and not taken back, mapped blocks
// included.
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// device_profile, with the heap it keeps per step as the counter
// "heap_bytes_per_step" (measured by the allocator, so the interning table
// it frees before returning does not count).
void compact_profile(benchmark::State& state, kelm_runtime::ProfileGranularity granularity) {
  const kelm_workload::DeviceWorkload& workload = device_workload(layers_of(state));
  kelm_runtime::DeviceProfile profile;
  double bytes_per_step = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    profile = kelm_runtime::device_profile(workload.graph.schedule, workload.programs, granularity);
    benchmark::DoNotOptimize(profile);
    state.PauseTiming();
    bytes_per_step = static_cast<double>(heap_in_use() - before) /
                     static_cast<double>(std::max<uint64_t>(1, profile.step_count()));
    state.ResumeTiming();
    kelm_bench::drop_untimed(state, profile);
  }
  state.counters["heap_bytes_per_step"] = bytes_per_step;
}

void BM_DeviceProfileCompactPhase(benchmark::State& state) {
  compact_profile(state, kelm_runtime::ProfileGranularity::Phase);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileCompactPhase);

void BM_DeviceProfileCompactStep(benchmark::State& state) {
  compact_profile(state, kelm_runtime::ProfileGranularity::Step);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileCompactStep);

// Not a family: the walk of device_profile with a sink that keeps nothing and
// only reads every text and number it is handed, so the floor of any builder
// that walks the input this way, whatever it stores.
class ReadingSink {
 public:
  size_t size() const { return size_; }
  void begin_step(kelm_package::ProfileStepKind kind, uint64_t, uint64_t phase, uint64_t epoch,
                  size_t) {
    ++size_;
    sum_ += static_cast<uint64_t>(kind) + phase + epoch;
  }
  void set_operation(std::initializer_list<std::string_view> parts) {
    for (const std::string_view part : parts) read(part);
  }
  void set_kernel(std::string_view kernel) { read(kernel); }
  template <typename Name, typename Value>
  void add(const Name& name, const Value& value) {
    read_value(name);
    read_value(value);
  }
  void add_copy(size_t k) { sum_ += k; }
  void prefetch_output() const {}
  void repeat_previous_pair(uint64_t epoch, bool active) {
    size_ += 2;
    sum_ += epoch + active;
  }
  uint64_t sum() const { return sum_; }

 private:
  void read(std::string_view text) { sum_ += text.size() + (text.empty() ? 0 : text.front()); }
  void read_value(std::string_view text) { read(text); }
  void read_value(bool value) { sum_ += value; }
  void read_value(kelm_runtime::internal::FixedName name) { sum_ += static_cast<uint64_t>(name); }
  void read_value(kelm_runtime::internal::TextKey key) { read(key.text); }
  void read_value(kelm_runtime::internal::NextKey key) { read(key.key); }
  void read_value(kelm_runtime::internal::IndexedKey key) { sum_ += key.index; }
  void read_value(kelm_runtime::internal::Decimal number) { sum_ += number.value; }
  void read_value(kelm_runtime::internal::Address address) { sum_ += address.value; }
  void read_value(kelm_runtime::internal::ShapeValue shape) {
    for (const uint64_t size : shape.sizes) sum_ += size;
  }
  void read_value(const kelm_runtime::internal::TransferValue& transfer) {
    sum_ += transfer.tensor + transfer.tile + transfer.bytes;
  }

  size_t size_ = 0;
  uint64_t sum_ = 0;
};
static_assert(kelm_runtime::internal::ProfileSink<ReadingSink>);

void read_device(benchmark::State& state, kelm_runtime::ProfileGranularity granularity) {
  const kelm_workload::DeviceWorkload& workload = device_workload(layers_of(state));
  for (auto _ : state) {
    std::vector<uint16_t> tiles;
    for (const auto& program : workload.programs) tiles.push_back(program.tile);
    kelm_runtime::internal::ProfileScheduleIndex index(workload.graph.schedule, tiles);
    uint64_t sum = 0;
    std::vector<kelm_runtime::ProfileBoundary> boundaries;
    for (const auto& program : workload.programs) {
      ReadingSink sink;
      boundaries.assign(program.steps.size(), {});
      kelm_runtime::internal::walk_program(index, program, granularity, sink, boundaries);
      sum += sink.sum();
    }
    benchmark::DoNotOptimize(sum);
  }
}

void BM_DeviceProfileCompactStepWalkFloor(benchmark::State& state) {
  read_device(state, kelm_runtime::ProfileGranularity::Step);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileCompactStepWalkFloor);

// Not a family: copies the steps device_profile_steps returns, to show the
// least any builder of this output pays for allocating and writing it (its
// strings and metadata lists are the output types' own).
void copy_device_steps(benchmark::State& state, kelm_runtime::ProfileGranularity granularity) {
  const kelm_workload::DeviceWorkload& workload = device_workload(layers_of(state));
  const std::vector<kelm_runtime::ProfileSteps> built =
      kelm_runtime::device_profile_steps(workload.graph.schedule, workload.programs, granularity);
  std::vector<kelm_runtime::ProfileSteps> steps;
  for (auto _ : state) {
    steps = built;
    benchmark::DoNotOptimize(steps.data());
    kelm_bench::drop_untimed(state, steps);
  }
}

void BM_DeviceProfileStepsPhaseOutputCopy(benchmark::State& state) {
  copy_device_steps(state, kelm_runtime::ProfileGranularity::Phase);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileStepsPhaseOutputCopy);

void BM_DeviceProfileStepsStepOutputCopy(benchmark::State& state) {
  copy_device_steps(state, kelm_runtime::ProfileGranularity::Step);
}
KELM_DEVICE_BENCHMARK(BM_DeviceProfileStepsStepOutputCopy);

void BM_DeviceDecodeConsuming(benchmark::State& state) {
  const kelm_workload::DeviceProfileRun& run = kelm_bench::device_profile_run(layers_of(state));
  for (auto _ : state) {
    state.PauseTiming();
    kelm_runtime::ProfileLayout layout = run.layout;
    state.ResumeTiming();
    auto report = std::move(layout).decode(run.host_result, run.clock_hz);
    state.PauseTiming();
    if (!report) return state.SkipWithError(report.error().message.c_str());
    benchmark::DoNotOptimize(report);
    report = {};
    layout = {};
    state.ResumeTiming();
  }
}
KELM_DEVICE_BENCHMARK(BM_DeviceDecodeConsuming);

}  // namespace
