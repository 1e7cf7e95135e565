// Fuzz target: runs the whole filter in-process on the fuzz bytes as
// standard input, with options chosen by the first byte, and holds every byte
// it writes and every byte it consumes to the model of a run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "memory_stream.h"
#include "model.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  (void)std::fprintf(stderr, "stridecipher_fuzz: %s\n", what);
  std::abort();
}

CipherBuffers buffers;

// Two runs without -a, one after the other, on one input read `chunk` bytes
// at a time, as `{ stridecipher; stridecipher; } < file` makes them; what
// the model says of each.
void checkTwoRuns(const Options& options, const std::string& input,
                  std::size_t chunk, const RunModel (&models)[2]) {
  MemorySource source(input, chunk);
  for (const RunModel& model : models) {
    MemorySink sink;
    const RunErrors errors = runFilter(options, source, sink, buffers);
    check(errors.read == 0 && errors.write == 0, "an I/O failure in memory");
    check(sink.bytes().size() <= 10000 + 202,
          "the echo is longer than 10000 bytes");
    check(sink.bytes() == model.out, "the output differs from the model");
    check(source.rest() == input.substr(model.end),
          "the run consumed other bytes than the model");
  }
}

// One run with -a over the whole input, read `chunk` bytes at a time.
void checkRecords(const Options& options, const std::string& input,
                  std::size_t chunk, const std::string& model) {
  MemorySource source(input, chunk);
  MemorySink sink;
  const RunErrors errors = runFilter(options, source, sink, buffers);
  check(errors.read == 0 && errors.write == 0, "an I/O failure in memory");
  check(sink.bytes() == model, "the records differ from the model");
  check(source.rest().empty(), "the records left input unread");
}

// Strides for -s: around every boundary of the scatter, and the extremes.
constexpr std::int32_t kStrides[] = {
    INT32_MIN, -1,   0,     1,     2,     3,     4,       5,
    7,         9,    10,    11,    31,    32,    33,      63,
    64,        65,   99,    100,   101,   255,   1000,    4999,
    5000,      9999, 10000, 10001, 10002, 65536, 1 << 30, INT32_MAX};
static_assert(sizeof kStrides / sizeof kStrides[0] == 256 >> 3,
              "one stride for each value of the upper five bits");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The first byte chooses the options: bit 0 -a, bit 1 -x, bit 2 -s with
  // the stride its upper bits pick.
  Options options;
  if (size > 0) {
    options.all = (data[0] & 1) != 0;
    options.hex = (data[0] & 2) != 0;
    options.fixed_stride = (data[0] & 4) != 0;
    if (options.fixed_stride) options.stride = kStrides[data[0] >> 3];
    ++data;
    --size;
  }
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Read whole, and in small chunks at boundaries that vary with the input.
  const std::size_t chunks[] = {std::string::npos, 1 + size % 7};
  if (options.all) {
    const std::string model = recordsModel(input, options);
    for (std::size_t chunk : chunks) checkRecords(options, input, chunk, model);
  } else {
    const RunModel first = runModel(input, 0, options);
    const RunModel models[] = {first, runModel(input, first.end, options)};
    for (std::size_t chunk : chunks)
      checkTwoRuns(options, input, chunk, models);
  }
  return 0;
}
