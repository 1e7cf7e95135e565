// Fuzz target: runs the whole filter in-process on the fuzz bytes as
// standard input, with options chosen by the first two bytes, and holds
// every byte it writes and every byte it consumes to the model of a run,
// drawings of --trace included; and holds every kernel set this processor
// runs to the model's compaction and to scatterText, and the drawing to that
// scatter; and runs the records on threads, from a stream and from a file,
// held to one thread.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "cipher.h"
#include "console.h"
#include "kernels.h"
#include "memory_stream.h"
#include "model.h"
#include "stridecipher.h"
#include "trace.h"

namespace stridecipher {
namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  (void)std::fprintf(stderr, "stridecipher_fuzz: %s\n", what);
  std::abort();
}

CipherBuffers buffers;

// What a run writes, as the model has it: with --trace, the text as a line
// safe to print and the drawing in place of the echo and the 100 bytes.
std::string expectedOutput(const Options& options, const RunModel& run) {
  if (!options.trace) return run.out;
  static char drawing[kTextLineRoom + kTraceRoom];
  std::string out(drawing, drawText(run.text.data(), run.text.size(), drawing));
  out += '\n';
  out.append(drawing,
             drawTrace(static_cast<std::int32_t>(run.stride), run.text.data(),
                       run.text.size(), {options.color, options.hex}, drawing));
  return out;
}

// Holds what --trace wrote to its promise, whatever the input: printable
// ASCII, newlines and colour sequences, at most 80 columns a line.
void checkSafeToPrint(const std::string& out) {
  std::size_t column = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\x1b') {
      // ESC [ digits m
      std::size_t end = i + 2;
      while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
      check(i + 1 < out.size() && out[i + 1] == '[' && end > i + 2 &&
                end < out.size() && out[end] == 'm',
            "--trace wrote an escape other than a colour");
      i = end;
      continue;
    }
    column = out[i] == '\n' ? 0 : column + 1;
    check(out[i] == '\n' || (out[i] >= ' ' && out[i] < 0x7f),
          "--trace wrote a byte that is not printable");
    check(column <= 80, "--trace wrote a line past 80 columns");
  }
}

// Two runs without -a, one after the other, on one input read `chunk` bytes
// at a time, as `{ stridecipher; stridecipher; } < file` makes them; what
// the model says of each.
void checkTwoRuns(const Options& options, const std::string& input,
                  std::size_t chunk, const RunModel (&models)[2]) {
  MemorySource source(input, chunk);
  for (const RunModel& model : models) {
    MemorySink sink;
    const RunReport errors = runFilter(options, source, sink, buffers);
    check(errors.read == 0 && errors.write == 0, "an I/O failure in memory");
    check(sink.bytes().size() <=
              10000 + 1 + (options.trace ? kTraceRoom : 2 * kOutputLength + 1),
          "the echo is longer than 10000 bytes");
    check(sink.bytes() == expectedOutput(options, model),
          "the output differs from the model");
    if (options.trace) checkSafeToPrint(sink.bytes());
    check(source.rest() == input.substr(model.end),
          "the run consumed other bytes than the model");
  }
}

// One run with -a over the whole input, read `chunk` bytes at a time.
void checkRecords(const Options& options, const std::string& input,
                  std::size_t chunk, const std::string& model) {
  MemorySource source(input, chunk);
  MemorySink sink;
  const RunReport errors = runFilter(options, source, sink, buffers);
  check(errors.read == 0 && errors.write == 0, "an I/O failure in memory");
  check(sink.bytes() == model, "the records differ from the model");
  if (options.trace) checkSafeToPrint(sink.bytes());
  check(source.rest().empty(), "the records left input unread");
}

// Keeps a hash of what is written (FNV-1a), and its size: records may write
// a hundred times what they read, more than is worth keeping.
class HashSink final : public ByteSink {
 public:
  ssize_t write(const char* data, std::size_t size) override {
    for (std::size_t i = 0; i < size; ++i)
      hash_ = (hash_ ^ static_cast<unsigned char>(data[i])) * 1099511628211U;
    size_ += size;
    return static_cast<ssize_t>(size);
  }
  bool operator==(const HashSink& other) const {
    return hash_ == other.hash_ && size_ == other.size_;
  }

 private:
  std::uint64_t hash_ = 14695981039346656037U;
  std::size_t size_ = 0;
};

// What runFilter writes for input, read in pieces of the given size, where
// it runs without error.
HashSink runInMemory(const Options& options, const std::string& input,
                     std::size_t piece, const PipelineSizes& sizes = {}) {
  MemorySource source(input, piece);
  HashSink sink;
  const RunReport errors = runFilter(options, source, sink, buffers, sizes);
  check(errors.read == 0 && errors.write == 0, "an I/O failure in memory");
  return sink;
}

// Records on 2 to 4 threads, through chunks of the least size, against
// records on one: the input repeated until it makes a few chunks, read in
// pieces; the sizes vary with seed. Those runs write megabytes where the
// others write kilobytes, so they are made for one input in eight, to keep
// the fuzzer's pace.
void checkThreads(Options options, const std::string& input, std::size_t seed) {
  if (input.empty() || input.size() % 8 != 0) return;
  std::string many;
  while (many.size() < 5 * kMinChunkInput / 2) many += input;
  options.all = true;
  options.jobs = static_cast<int>(2 + seed % 3);
  PipelineSizes sizes;
  sizes.input = kMinChunkInput + seed % 4096;
  sizes.output = 0;
  sizes.bulk_read = 1;
  sizes.long_line = SIZE_MAX;
  sizes.fit_output = false;
  sizes.cut_spacing = SIZE_MAX;
  const std::size_t piece = 1 + seed % 40000;
  const HashSink threaded = runInMemory(options, many, piece, sizes);
  // And from a file, each thread reading its chunks at their offsets.
  MemoryFile file(many);
  HashSink from_file;
  const RunReport errors =
      runFilter(options, file, from_file, buffers, sizes, &file);
  check(errors.read == 0 && errors.write == 0, "an I/O failure in memory");
  check(file.offset() == many.size(), "the records left a file unread");
  options.jobs = 1;
  const HashSink one = runInMemory(options, many, piece);
  check(threaded == one, "the records on threads differ from those on one");
  check(from_file == one,
        "the records of a file on threads differ from those on one");
}

// The drawing of the scatter of text at stride, in colour and with the hex
// lines, against the 100 bytes that scatterText left in output: whole, and
// spelling those bytes.
void checkTrace(std::int32_t stride, const char* text, std::size_t length,
                const char* output) {
  static char drawing[kTraceRoom];
  const std::string drawn(
      drawing, drawTrace(stride, text, length, {true, true}, drawing));
  check(drawn.size() < kTraceRoom && drawn.size() >= 2 &&
            drawn.compare(drawn.size() - 2, 2, "\n\n") == 0,
        "the drawing is cut short");
  std::string hex;
  for (std::size_t at = 0;
       (at = drawn.find("\nhex ", at)) != std::string::npos;) {
    at = drawn.find_first_of("0123456789abcdef", drawn.find(' ', at + 5));
    hex += drawn.substr(at, drawn.find('\n', at) - at);
  }
  check(hex == hexModel(std::string(output, kOutputLength)),
        "the drawing's hex differs from the scatter");
}

// Every kernel set this processor runs, on the input: its compaction
// against the model's of the bytes before the first newline or zero byte, and
// its scatter of the head at stride against scatterText; and the drawing of
// that scatter.
void checkKernels(const std::string& input, std::int32_t stride) {
  const std::string line = input.substr(0, kTextCapacity - 1);
  const std::size_t stop =
      std::min({line.find('\n'), line.find('\0'), line.size()});
  const std::string model = compactModel(line.substr(0, stop));
  const std::size_t length = model.size();
  static char compacted[kTextCapacity];
  std::memcpy(compacted, model.c_str(), length + 1);
  static char output[kTextCapacity];
  std::memset(output, 0, sizeof output);
  scatterText(stride, compacted, output);
  checkTrace(stride, compacted, length, output);
  const std::vector<char> source(line.begin(), line.end());
  std::vector<char> text(line.size() + std::max(kCompactSlack, kScatterSlack));
  for (std::size_t i = 0; i < kKernelCount; ++i) {
    const Kernels& kernels = kKernels[i];
    if (!kernels.supported()) continue;
    std::size_t stopped = 0;
    check(kernels.compact(source.data(), source.size(), text.data(), stopped) ==
                  length &&
              stopped == stop &&
              std::memcmp(text.data(), compacted, length) == 0,
          kernels.name);
    char head[kOutputLength];
    text[length] = 'Z';  // no zero after the text, which the scatter needs not
    scatterHead(kernels, stride, text.data(), length, head);
    check(std::memcmp(head, output, kOutputLength) == 0, kernels.name);
  }
}

// The records through the library's stream, as -a [-s] [-x]: the input
// cut into pieces whose sizes its own bytes choose, the output given room
// of a size that its length chooses; against the model. The output's size,
// counted for the whole input and, before a call, for the rest of it, is
// held to the model's too.
void checkStream(const Options& options, const std::string& input,
                 const std::string& model) {
  const unsigned flags =
      (options.hex ? unsigned{STRIDECIPHER_HEX} : 0U) |
      (options.fixed_stride ? unsigned{STRIDECIPHER_FIXED_STRIDE} : 0U);
  check(stridecipher_output_size(input.data(), input.size(), flags) ==
            static_cast<std::int64_t>(model.size()),
        "the output's size differs from the model's");
  stridecipher_stream* stream = stridecipher_stream_new(flags, options.stride);
  check(stream != nullptr, "no stream");
  static char room[4096];
  const std::size_t room_size = 1 + input.size() % sizeof room;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t call = 0;; ++call) {
    const std::size_t piece =
        input.empty()
            ? 0
            : std::min<std::size_t>(
                  1 + static_cast<unsigned char>(input[call % input.size()]),
                  input.size() - pos);
    const int last = pos + piece == input.size() ? 1 : 0;
    // The rest's size is counted over the rest, so not before every one of
    // many small pieces.
    if (call < 64 || call % 64 == 0) {
      check(out.size() +
                    static_cast<std::size_t>(stridecipher_stream_output_size(
                        stream, input.data() + pos, input.size() - pos, 1)) ==
                model.size(),
            "the stream's size to come differs from the model's");
    }
    std::size_t in_used = 0;
    std::size_t out_used = 0;
    const int done =
        stridecipher_stream_feed(stream, input.data() + pos, piece, &in_used,
                                 room, room_size, &out_used, last);
    check(done >= 0 && in_used <= piece && out_used <= room_size,
          "the stream failed");
    pos += in_used;
    out.append(room, out_used);
    if (done == 1) break;
  }
  stridecipher_stream_free(stream);
  check(pos == input.size(), "the stream left input");
  check(out == model, "the stream differs from the model");
}

// Strides for -s: around every boundary of the scatter, and the extremes.
constexpr std::int32_t kStrides[] = {
    INT32_MIN, -1,   0,     1,     2,     3,     4,       5,
    7,         9,    10,    11,    31,    32,    33,      63,
    64,        65,   99,    100,   101,   255,   1000,    4999,
    5000,      9999, 10000, 10001, 10002, 65536, 1 << 30, INT32_MAX};

// Runs one input of the fuzzer.
int fuzzOne(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses the options: bit 0 -a, bit 1 -x, bit 2 -s, bit 3
  // -t, bit 4 its colour, bits 5 to 7 the kernel set of the runs, where this
  // processor runs it; the second picks the stride, for -s and for the
  // kernels.
  Options options;
  if (size > 0) {
    options.all = (data[0] & 1) != 0;
    options.hex = (data[0] & 2) != 0;
    options.fixed_stride = (data[0] & 4) != 0;
    options.trace = (data[0] & 8) != 0;
    options.color = (data[0] & 16) != 0;
    const Kernels& kernels = kKernels[(data[0] >> 5) % kKernelCount];
    if (kernels.supported()) {
      setenv(kKernelsVariable, kernels.name, 1);
    } else {
      unsetenv(kKernelsVariable);
    }
    ++data;
    --size;
  }
  if (size > 0) {
    options.stride = kStrides[data[0] % std::size(kStrides)];
    ++data;
    --size;
  }
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkKernels(input, options.stride);
  checkThreads(options, input, size * 7919);
  // Read whole, and in small chunks at boundaries that vary with the input.
  const std::size_t chunks[] = {std::string::npos, 1 + size % 7};
  if (!options.trace) {
    Options records = options;
    records.all = true;
    checkStream(options, input, recordsModel(input, records));
  }
  if (options.all) {
    std::string model;
    for (const RunModel& run : recordRunsModel(input, options))
      model += expectedOutput(options, run);
    for (std::size_t chunk : chunks) checkRecords(options, input, chunk, model);
  } else {
    const RunModel first = runModel(input, 0, options);
    const RunModel models[] = {first, runModel(input, first.end, options)};
    for (std::size_t chunk : chunks)
      checkTwoRuns(options, input, chunk, models);
  }
  return 0;
}

}  // namespace
}  // namespace stridecipher

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  return stridecipher::fuzzOne(data, size);
}
