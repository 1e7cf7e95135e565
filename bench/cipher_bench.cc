// Benchmarks of the core at the largest text, L = 10000. The scatter's cost
// must not grow with the stride: compare the rows of scatterText.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "cipher.h"

namespace {

// 10000 bytes: the letters a to h, every fifth byte a space.
std::string sampleLine() {
  std::string line;
  for (std::size_t i = 0; i < kTextCapacity - 1; ++i) {
    line += i % 5 == 4 ? ' ' : static_cast<char>('a' + i % 8);
  }
  return line;
}

void benchmarkDelSpaces(benchmark::State& state) {
  const std::string line = sampleLine();
  std::string text(kTextCapacity, '\0');
  for (auto _ : state) {
    delSpaces(line.c_str(), text.data());
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(line.size()));
}
BENCHMARK(benchmarkDelSpaces);

void benchmarkScatterText(benchmark::State& state) {
  const auto stride = static_cast<std::int32_t>(state.range(0));
  std::string text(kTextCapacity, '\0');
  for (std::size_t i = 0; i < kTextCapacity - 1; ++i)
    text[i] = static_cast<char>('a' + i % 26);
  std::string output(kTextCapacity, '\0');
  for (auto _ : state) {
    scatterText(stride, text.c_str(), output.data());
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(kTextCapacity - 1));
}
BENCHMARK(benchmarkScatterText)
    ->Arg(1)
    ->Arg(3)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(INT32_MAX);

}  // namespace
