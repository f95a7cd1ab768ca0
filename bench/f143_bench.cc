// Throughput of the f143 host data path over 16 Mi values, with memcpy of the
// same float bytes as the bandwidth baseline, all in one run. Every benchmark
// reports `per_value`, the wall time per value; the goals, as ratios to
// BM_MemcpyFloats, are at most 1.2 for BM_F143Encode, 1.0 for BM_F143Decode,
// 1.5 for BM_F143EncodeBlocked/1024, 2.5 for BM_F143EncodeBlocked/32 and 0.8
// for BM_F143Scale. These use the path the library picks for the processor,
// which the context line `f143_path` names; BM_F143OnPath/<path>/... run the
// same conversions on every path the processor supports, for comparison.
// From the repository root:
//
//   cmake --preset release && cmake --build --preset release --target kelm_bench
//   build/release/bench/kelm_bench --benchmark_filter=-OnPath --benchmark_repetitions=7
//       --benchmark_enable_random_interleaving=true            (all on one line)
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kelm/runtime/blocked_data/f143.h"
#include "kelm/runtime/blocked_data/internal/f143_paths.h"

namespace {

using namespace kelm_runtime::blocked_data;
using internal::F143Path;

constexpr std::size_t VALUE_COUNT = std::size_t{16} << 20;
constexpr std::size_t BLOCK_SIZE = 32;

// Tensor-like data: normally distributed values whose spread moves over
// several binades from one block of 32 to the next, with about 1% zeros and
// 0.5% float subnormals. Fixed seed, so every run sees the same values.
const std::vector<float>& input_values() {
  static const std::vector<float> values = [] {
    std::mt19937 random(143);
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> binade(-12, 12);
    std::uniform_int_distribution<int> kind(0, 199);
    std::uniform_int_distribution<uint32_t> subnormal_mantissa(1, 0x7FFFFF);
    std::bernoulli_distribution negative;
    std::vector<float> result(VALUE_COUNT);
    int exponent = 0;
    for (std::size_t i = 0; i < result.size(); ++i) {
      if (i % BLOCK_SIZE == 0) exponent = binade(random);
      const int k = kind(random);
      if (k < 2) {
        result[i] = 0.0f;
      } else if (k == 2) {
        const uint32_t sign = negative(random) ? 0x80000000 : 0;
        result[i] = std::bit_cast<float>(sign | subnormal_mantissa(random));
      } else {
        result[i] = std::ldexp(normal(random), exponent);
      }
    }
    return result;
  }();
  return values;
}

struct Blocked {
  std::vector<uint8_t> codes;
  std::vector<int8_t> scales;
};

const Blocked& blocked_input() {
  static const Blocked blocked = [] {
    Blocked result{std::vector<uint8_t>(VALUE_COUNT),
                   std::vector<int8_t>(VALUE_COUNT / BLOCK_SIZE)};
    if (!f143_encode_blocked(input_values(), BLOCK_SIZE, result.codes, result.scales)) std::abort();
    return result;
  }();
  return blocked;
}

void report(benchmark::State& state) {
  state.counters["per_value"] = benchmark::Counter(
      static_cast<double>(VALUE_COUNT),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MemcpyFloats(benchmark::State& state) {
  const std::vector<float>& in = input_values();
  std::vector<float> out(VALUE_COUNT);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), VALUE_COUNT * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

void BM_F143Encode(benchmark::State& state) {
  const std::vector<float>& in = input_values();
  std::vector<uint8_t> out(VALUE_COUNT);
  for (auto _ : state) {
    if (!f143_encode(in, -3, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

void BM_F143Decode(benchmark::State& state) {
  const std::vector<uint8_t>& in = blocked_input().codes;
  std::vector<float> out(VALUE_COUNT);
  for (auto _ : state) {
    if (!f143_decode(in, -3, out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

void BM_F143Scale(benchmark::State& state) {
  const std::vector<float>& in = input_values();
  for (auto _ : state) benchmark::DoNotOptimize(f143_scale(in));
  report(state);
}

void BM_F143EncodeBlocked(benchmark::State& state) {
  const std::vector<float>& in = input_values();
  const auto block_size = static_cast<std::size_t>(state.range(0));
  std::vector<uint8_t> codes(VALUE_COUNT);
  std::vector<int8_t> scales(f143_block_count(VALUE_COUNT, block_size).value());
  for (auto _ : state) {
    if (!f143_encode_blocked(in, block_size, codes, scales)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(codes.data());
    benchmark::DoNotOptimize(scales.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

void BM_F143DecodeBlocked(benchmark::State& state) {
  const Blocked& in = blocked_input();
  std::vector<float> out(VALUE_COUNT);
  for (auto _ : state) {
    if (!f143_decode_blocked(in.codes, in.scales, BLOCK_SIZE, out))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

// The straightforward loops over the single-value functions.
void BM_F143EncodePerValue(benchmark::State& state) {
  const std::vector<float>& in = input_values();
  std::vector<uint8_t> out(VALUE_COUNT);
  for (auto _ : state) {
    for (std::size_t i = 0; i < VALUE_COUNT; ++i) out[i] = f143_from_f32(in[i], -3);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

void BM_F143DecodePerValue(benchmark::State& state) {
  const std::vector<uint8_t>& in = blocked_input().codes;
  std::vector<float> out(VALUE_COUNT);
  for (auto _ : state) {
    for (std::size_t i = 0; i < VALUE_COUNT; ++i) out[i] = f143_to_f32(in[i], -3);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

BENCHMARK(BM_MemcpyFloats)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F143Encode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F143Decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F143Scale)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F143EncodeBlocked)->Arg(32)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F143DecodeBlocked)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F143EncodePerValue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F143DecodePerValue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The buffer conversions on a forced path.
void register_path_benchmarks(F143Path path) {
  const std::string prefix = "BM_F143OnPath/" + std::string(internal::f143_path_name(path)) + "/";
  const auto add = [&](const std::string& name, auto run) {
    benchmark::RegisterBenchmark((prefix + name).c_str(),
                                 [run](benchmark::State& state) {
                                   for (auto _ : state) {
                                     if (!run()) state.SkipWithError("conversion failed");
                                     benchmark::ClobberMemory();
                                   }
                                   report(state);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  // Buffers shared by the registered closures, which outlive this function.
  static std::vector<uint8_t> codes(VALUE_COUNT);
  static std::vector<float> decoded(VALUE_COUNT);
  static std::vector<int8_t> scales_32(VALUE_COUNT / 32);
  static std::vector<int8_t> scales_1024(VALUE_COUNT / 1024);
  add("Encode",
      [path] { return internal::f143_encode(path, input_values(), -3, codes).has_value(); });
  add("Decode", [path] {
    return internal::f143_decode(path, blocked_input().codes, -3, decoded).has_value();
  });
  add("Scale", [path] {
    benchmark::DoNotOptimize(internal::f143_scale(path, input_values()));
    return true;
  });
  add("EncodeBlocked/32", [path] {
    return internal::f143_encode_blocked(path, input_values(), 32, codes, scales_32).has_value();
  });
  add("EncodeBlocked/1024", [path] {
    return internal::f143_encode_blocked(path, input_values(), 1024, codes, scales_1024)
        .has_value();
  });
  add("DecodeBlocked", [path] {
    const Blocked& in = blocked_input();
    return internal::f143_decode_blocked(path, in.codes, in.scales, BLOCK_SIZE, decoded)
        .has_value();
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext(
      "f143_path", std::string(internal::f143_path_name(internal::f143_dispatched_path())));
  for (F143Path path : internal::f143_supported_paths()) register_path_benchmarks(path);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
