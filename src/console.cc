#include "console.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels.h"
#include "trace.h"

namespace {

// A run without -a reads in blocks of this size: a whole record of a short
// number and a full line, where it is there.
constexpr std::size_t kSingleReadSize = 16384;

// Hands out a source's bytes after writing out the output gathered so far,
// since a read may wait for input, and whoever sends it may be waiting for
// the answers to what it sent before. After a failed write it reads nothing
// more: the input ends there.
class FlushingSource final : public ByteSource {
 public:
  FlushingSource(ByteSource& source, Output& out)
      : source_(source), out_(out) {}

  ssize_t read(char* buffer, std::size_t size) override {
    out_.flush();
    return out_.error() == 0 ? source_.read(buffer, size) : 0;
  }

  void unread(std::size_t count) override { source_.unread(count); }

 private:
  ByteSource& source_;
  Output& out_;
};

std::int32_t readStride(const Options& options, Input& in) {
  if (options.fixed_stride) return options.stride;
  const std::int32_t stride = in.readInt();
  in.skipByte();
  return stride;
}

// The most that formatArea writes.
constexpr std::size_t kAreaRoom = 2 * kOutputLength + 1;

// Puts the kOutputLength bytes of area into dst, raw or as hex digits and a
// newline; returns how many bytes that is.
std::size_t formatArea(const char* area, bool hex, char* dst) {
  if (!hex) {
    std::memcpy(dst, area, kOutputLength);
    return kOutputLength;
  }
  formatHex(area, kOutputLength, dst);
  dst[2 * kOutputLength] = '\n';
  return kAreaRoom;
}

// The most that drawRecord writes.
constexpr std::size_t kDrawnRecordRoom = kTextLineRoom + 1 + kTraceRoom;

// Puts what --trace shows of a record in place of its echo and its 100
// bytes into dst: the text as a line safe to print, and the drawing of its
// passes; returns how many bytes that is.
std::size_t drawRecord(const Options& options, std::int32_t stride,
                       const char* text, std::size_t length, char* dst) {
  std::size_t size = drawText(text, length, dst);
  dst[size++] = '\n';
  return size + drawTrace(stride, text, length, {options.color, options.hex},
                          dst + size);
}

// Writes what --trace shows of a record; apart from encipherRecord, whose
// own frame stays small.
__attribute__((noinline)) void writeTrace(const Options& options,
                                          std::int32_t stride, const char* text,
                                          Output& out) {
  char drawing[kDrawnRecordRoom];
  out.write(drawing,
            drawRecord(options, stride, text, std::strlen(text), drawing));
}

// A run's one record, through the buffers: read, compact, echo, scatter,
// write. What it does not use of the input goes back before anything is
// written, so that the next reader gets it even if this run ends writing.
// A named input that fails at once gives no record.
void encipherRecord(const Options& options, Input& in, Output& out,
                    CipherBuffers& buffers) {
  const std::int32_t stride = readStride(options, in);
  in.readLine(buffers.line, kTextCapacity);
  in.returnUnread();
  if (options.named_input && in.failedAtStart()) return;

  delSpaces(buffers.line, buffers.text);

  if (options.trace) {
    writeTrace(options, stride, buffers.text, out);
    return;
  }
  out.write(buffers.text, std::strlen(buffers.text));
  out.write("\n", 1);

  // Only the positions that go out need to start as zero bytes.
  std::memset(buffers.output, 0, kOutputLength);
  scatterText(stride, buffers.text, buffers.output);

  char area[kAreaRoom];
  out.write(area, formatArea(buffers.output, options.hex, area));
}

// The most room a record's output takes in the output block: the compacted
// line, with what the compaction may write past it, or with the newline
// and the area, or the drawing after it.
constexpr std::size_t kRecordRoom =
    kTextCapacity - 1 + std::max(kCompactSlack, 1 + kAreaRoom);
constexpr std::size_t kTraceRecordRoom =
    kTextCapacity - 1 + std::max(kCompactSlack, kDrawnRecordRoom);

// One record, as encipherRecord makes it, straight into the output block:
// the line is compacted from the input block as it is read, and only the
// positions of the output area that go out are scattered.
void encipherRecordInBlock(const Options& options, const Kernels& kernels,
                           Input& in, Output& out) {
  const std::int32_t stride = readStride(options, in);
  char* const text =
      out.reserve(options.trace ? kTraceRecordRoom : kRecordRoom);
  const std::size_t length =
      in.readCompactLine(kernels.compact, text, kTextCapacity);

  if (options.trace) {
    // Drawn after the text, which it reads, then moved into its place.
    const std::size_t size =
        drawRecord(options, stride, text, length, text + length);
    std::memmove(text, text + length, size);
    out.commit(size);
    return;
  }
  text[length] = '\n';

  char area[kOutputLength];
  scatterHead(kernels.scatterPasses, stride, text, length, area);

  out.commit(length + 1 + formatArea(area, options.hex, text + length + 1));
}

// Whether a record follows: without a fixed stride, anything but white
// space; with one, any byte.
bool hasRecord(const Options& options, Input& in) {
  return options.fixed_stride ? in.hasByte() : in.skipWhiteSpace();
}

void encipherRecords(const Options& options, const Kernels& kernels, Input& in,
                     Output& out) {
  while (out.error() == 0 && hasRecord(options, in))
    encipherRecordInBlock(options, kernels, in, out);
}

static_assert(kTraceRecordRoom <= kMinChunkOutput,
              "a pipeline's output block holds a record's output");

// Enciphers the records of in, the output written so far, and then the rest
// of source on threads; false, with nothing done, where a pipeline cannot be
// had. Apart from runFilter, whose frame stays small without threads.
__attribute__((noinline)) bool runOnThreads(const Options& options,
                                            const Kernels& kernels, Input& in,
                                            ByteSource& source, ByteSink& sink,
                                            const PipelineSizes& sizes,
                                            RunReport& report) {
  Pipeline pipeline(options, kernels, &encipherRecords, sizes);
  if (!pipeline.started()) return false;
  // The records from here on, the bytes read ahead first.
  std::size_t count = 0;
  const char* ahead = in.takeReadAhead(count);
  PrefixedSource rest(ahead, count, source);
  report = pipeline.run(rest, sink);
  return true;
}

}  // namespace

RunReport runFilter(const Options& options, ByteSource& source, ByteSink& sink,
                    CipherBuffers& buffers, const PipelineSizes& sizes) {
  if (!options.all) {
    Input in(source, buffers.input_block, kSingleReadSize);
    Output out(sink);
    encipherRecord(options, in, out, buffers);
    return {in.error(), out.error()};
  }
  Output out(sink, buffers.output_block, sizeof buffers.output_block);
  FlushingSource flushing(source, out);
  Input in(flushing, buffers.input_block, sizeof buffers.input_block);
  const Kernels& kernels = fastestKernels();
  // Threads are worth starting once, where the input comes in bulk.
  bool may_thread = options.jobs > 1;
  while (out.error() == 0 && hasRecord(options, in)) {
    std::size_t size = 0;
    const char* last = in.lastRead(size);
    if (may_thread && size >= sizes.bulk_read) {
      may_thread = false;
      out.flush();
      RunReport report;
      if (out.error() == 0 && areLinesShort(last, size, sizes) &&
          runOnThreads(options, kernels, in, source, sink, sizes, report))
        return report;
    }
    encipherRecordInBlock(options, kernels, in, out);
  }
  out.flush();
  return {in.error(), out.error()};
}
