// Benchmarks of the core: delSpaces and scatterText at the largest text,
// L = 10000, whose scatter's cost must not grow with the stride (compare the
// rows of scatterText); the records path's kernels, each set this
// processor runs, at a short text (L = 40) and the largest; and the C API:
// one record, a stream of short lines fed in pieces into reused room, and
// the count of the output's size over short.txt.
//
// STRIDECIPHER_INPUTS names the directory that bench/make_inputs.py
// filled; without it, the short lines are made here the same way.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "cipher.h"
#include "kernels.h"
#include "stridecipher.h"

namespace stridecipher {
namespace {

// length bytes: the letters a to h, every fifth byte a space.
std::string sampleLine(std::size_t length = kTextCapacity - 1) {
  std::string line;
  for (std::size_t i = 0; i < length; ++i) {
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

// The records path's compaction of a line of state.range(0) bytes.
void benchmarkCompact(benchmark::State& state, const Kernels* kernels) {
  const std::string line = sampleLine(static_cast<std::size_t>(state.range(0)));
  std::string text(line.size() + kCompactSlack, '\0');
  for (auto _ : state) {
    std::size_t stop = 0;
    benchmark::DoNotOptimize(
        kernels->compact(line.data(), line.size(), text.data(), stop));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(line.size()));
}

// The records path's scatter of the 100 positions that go out, for a text
// of state.range(0) bytes at stride state.range(1).
void benchmarkScatterHead(benchmark::State& state, const Kernels* kernels) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::string text(length + kScatterSlack, '\0');
  for (std::size_t i = 0; i < length; ++i)
    text[i] = static_cast<char>('a' + i % 26);
  const auto stride = static_cast<std::int32_t>(state.range(1));
  char head[kOutputLength];
  for (auto _ : state) {
    scatterHead(*kernels, stride, text.data(), length, head);
    benchmark::DoNotOptimize(head);
    benchmark::ClobberMemory();
  }
}

// Compacts the lines of input one after another, as the records path does:
// each call given the rest of the input, and stopping at a newline.
void benchmarkCompactLines(benchmark::State& state, const Kernels* kernels,
                           const std::string* input) {
  std::string text(input->size() + kCompactSlack, '\0');
  for (auto _ : state) {
    std::size_t kept = 0;
    for (std::size_t at = 0; at < input->size();) {
      std::size_t stop = 0;
      kept += kernels->compact(input->data() + at, input->size() - at,
                               text.data() + kept % 4096, stop);
      at += stop + 1;
    }
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(input->size()));
}

// A set this processor does not run, skipped by name.
void benchmarkNotRun(benchmark::State& state) {
  for (auto _ : state) {
  }
  state.SkipWithError("this processor does not run this kernel set");
}

const std::string& shortRecords();

// The lines of short.txt without their strides, and 200 lines of 10,000
// bytes.
const std::string& shortLines() {
  static const std::string lines = [] {
    const std::string& records = shortRecords();
    std::string kept;
    bool text = false;
    for (std::size_t at = 0; at < records.size();) {
      const std::size_t end = records.find('\n', at);
      if (text) kept.append(records, at, end + 1 - at);
      text = !text;
      at = end + 1;
    }
    return kept;
  }();
  return lines;
}

const std::string& longLines() {
  static const std::string lines = [] {
    std::string made;
    for (int i = 0; i < 200; ++i) made += sampleLine() + "\n";
    return made;
  }();
  return lines;
}

// Registers the kernels' benchmarks for each set, skipping by name those
// that this processor does not run.
const bool kKernelBenchmarks = [] {
  for (std::size_t i = 0; i < kKernelCount; ++i) {
    const Kernels* kernels = &kKernels[i];
    const std::string name = kernels->name;
    if (!kernels->supported()) {
      benchmark::RegisterBenchmark(("kernels/" + name).c_str(),
                                   benchmarkNotRun);
      continue;
    }
    benchmark::RegisterBenchmark(("compact/" + name).c_str(), benchmarkCompact,
                                 kernels)
        ->Arg(40)
        ->Arg(10000);
    benchmark::RegisterBenchmark(("compactLines/" + name + "/short").c_str(),
                                 benchmarkCompactLines, kernels, &shortLines());
    benchmark::RegisterBenchmark(("compactLines/" + name + "/10000").c_str(),
                                 benchmarkCompactLines, kernels, &longLines());
    benchmark::RegisterBenchmark(("scatterHead/" + name).c_str(),
                                 benchmarkScatterHead, kernels)
        ->ArgsProduct({{40, 10000}, {1, 3, 9, 100, 4000, INT32_MAX}});
  }
  return true;
}();

void benchmarkEncipher(benchmark::State& state) {
  const std::string line = sampleLine(40);
  char out[STRIDECIPHER_RECORD_MAX];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        stridecipher_encipher(3, line.data(), line.size(), 0, out, sizeof out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(benchmarkEncipher);

// 1 MB of lines of 5 to 80 bytes at stride 3, fed in pieces of
// state.range(0) bytes, the output given 1 MB of room again and again.
void benchmarkStreamLines(benchmark::State& state) {
  std::string input;
  for (std::size_t i = 0; input.size() < (1 << 20); ++i)
    input += sampleLine(5 + i * 7919 % 76) + "\n";
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::string room(1 << 20, '\0');
  for (auto _ : state) {
    stridecipher_stream* stream =
        stridecipher_stream_new(STRIDECIPHER_FIXED_STRIDE, 3);
    std::size_t at = 0;
    int done = 0;
    while (done == 0) {
      const std::size_t size = std::min(piece, input.size() - at);
      std::size_t in_used = 0;
      std::size_t out_used = 0;
      done = stridecipher_stream_feed(stream, input.data() + at, size, &in_used,
                                      room.data(), room.size(), &out_used,
                                      at + size == input.size());
      at += in_used;
    }
    stridecipher_stream_free(stream);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(input.size()));
}
BENCHMARK(benchmarkStreamLines)->Arg(4096)->Arg(1 << 16)->Arg(1 << 20);

// short.txt of make_inputs.py, or 2,000,000 records like its own: a stride
// of 1 to 9 on a line, then a line of 5 to 80 bytes of a to h, one in five
// a space.
const std::string& shortRecords() {
  static const std::string records = [] {
    if (const char* inputs = std::getenv("STRIDECIPHER_INPUTS")) {
      std::ifstream file(std::string(inputs) + "/short.txt", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(file), {});
    }
    std::string made;
    std::uint32_t seed = 5;
    const auto next = [&seed] {
      return (seed = seed * 1103515245 + 12345) >> 8;
    };
    for (int i = 0; i < 2000000; ++i) {
      made += static_cast<char>('1' + next() % 9);
      made += '\n';
      for (std::size_t n = 5 + next() % 76; n > 0; --n)
        made += "abcdefgh  "[next() % 10];
      made += '\n';
    }
    return made;
  }();
  return records;
}

// stridecipher_output_size over short.txt, flags state.range(0).
void benchmarkOutputSize(benchmark::State& state) {
  const std::string& input = shortRecords();
  const auto flags = static_cast<unsigned>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        stridecipher_output_size(input.data(), input.size(), flags));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(input.size()));
}
BENCHMARK(benchmarkOutputSize)
    ->Arg(0)
    ->Arg(STRIDECIPHER_FIXED_STRIDE)
    ->Arg(STRIDECIPHER_FIXED_STRIDE | STRIDECIPHER_HEX)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stridecipher
