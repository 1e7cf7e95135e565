// Fuzz target: runs the whole console flow in-process on the fuzz bytes as
// standard input and holds every byte it writes to the model of a run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Two runs, one after the other, on one input read `chunk` bytes at a time,
// as `{ stridecipher; stridecipher; } < file` makes them.
void checkTwoRuns(const std::string& input, std::size_t chunk) {
  MemorySource source(input, chunk);
  Input in(source);
  std::size_t start = 0;
  for (int run = 0; run < 2; ++run) {
    MemorySink sink;
    Output out(sink);
    CipherBuffers buffers{};
    runCipher(in, out, buffers);
    const RunModel model = runModel(input, start);
    check(in.error() == 0 && out.error() == 0, "an I/O failure in memory");
    check(sink.bytes().size() == sink.bytes().find('\n') + 101,
          "the output is not the echo, a newline and 100 bytes");
    check(sink.bytes().size() <= 10000 + 101,
          "the echo is longer than 10000 bytes");
    check(sink.bytes() == model.out, "the output differs from the model");
    check(source.rest() == input.substr(model.end),
          "the run consumed other bytes than the model");
    start = model.end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Whole, and in small chunks at boundaries that vary with the input.
  checkTwoRuns(input, std::string::npos);
  checkTwoRuns(input, 1 + size % 7);
  return 0;
}
