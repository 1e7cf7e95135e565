#include "console.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kernels.h"
#include "records.h"
#include "trace.h"

namespace stridecipher {
namespace {

// A run without -a reads in blocks of this size: a whole record of a short
// number and a full line, where it is there.
constexpr std::size_t kSingleReadSize = 16384;

// Hands out a source's bytes after writing out the output gathered so far,
// since a read may wait for input, and whoever sends it may be waiting for
// the answers to what it sent before. After a failed write it reads nothing
// more: the input ends there. Counts the bytes it hands out.
class FlushingSource final : public ByteSource {
 public:
  FlushingSource(ByteSource& source, Output& out)
      : source_(source), out_(out) {}

  ssize_t read(char* buffer, std::size_t size) override {
    out_.flush();
    if (out_.error() != 0) return 0;
    const ssize_t count = source_.read(buffer, size);
    if (count > 0) read_ += static_cast<std::uint64_t>(count);
    return count;
  }

  bool unread(std::size_t count) override { return source_.unread(count); }
  bool ready() override { return source_.ready(); }

  // The bytes read so far.
  std::uint64_t count() const { return read_; }

 private:
  ByteSource& source_;
  Output& out_;
  std::uint64_t read_ = 0;
};

// Reads a file in turn from an offset, through its offsets.
class FileFrom final : public ByteSource {
 public:
  FileFrom(OffsetSource& file, std::int64_t offset)
      : file_(file), offset_(offset) {}

  ssize_t read(char* buffer, std::size_t size) override {
    const ssize_t count = file_.readAt(buffer, size, offset_);
    if (count > 0) offset_ += count;
    return count;
  }

  bool unread(std::size_t /*count*/) override { return true; }

  // Where the next read begins.
  std::int64_t offset() const { return offset_; }

 private:
  OffsetSource& file_;
  std::int64_t offset_;
};

// Takes every byte and keeps none, counting them.
class CountOnly final : public ByteSink {
 public:
  ssize_t write(const char* /*data*/, std::size_t size) override {
    written_ += size;
    return static_cast<ssize_t>(size);
  }

  std::uint64_t written() const { return written_; }

 private:
  std::uint64_t written_ = 0;
};

// How options read and write records.
RecordFormat formatOf(const Options& options) {
  return {options.fixed_stride, options.stride, options.hex};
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
  const std::int32_t stride = readStride(formatOf(options), in);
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

// The most room a drawn record takes in an output block: the compacted
// line, with what the compaction may write past it, or with the drawing.
constexpr std::size_t kTraceRecordRoom =
    kTextCapacity - 1 + std::max(kCompactSlack, kDrawnRecordRoom);

static_assert(kTraceRecordRoom <= kMinChunkOutput,
              "a pipeline's output block holds a record's output");

// What encipherRecordInBlock does, drawn as --trace shows it.
void drawRecordInBlock(const Options& options, const RecordFormat& format,
                       const Kernels& kernels, Input& in, Output& out) {
  const std::int32_t stride = readStride(format, in);
  char* const text = out.reserve(kTraceRecordRoom);
  const std::size_t length =
      in.readCompactLine(kernels.compact, text, kTextCapacity);
  // Drawn after the text, which it reads, then moved into its place.
  const std::size_t size =
      drawRecord(options, stride, text, length, text + length);
  std::memmove(text, text + length, size);
  out.commit(size);
}

// Enciphers the next record of in into out's block, or draws it.
void encipherNext(const Options& options, const RecordFormat& format,
                  const Kernels& kernels, Input& in, Output& out) {
  if (options.trace) {
    drawRecordInBlock(options, format, kernels, in, out);
  } else {
    encipherRecordInBlock(format, kernels, in, out);
  }
}

// Enciphers the records of in into out's block, or draws them, until in
// ends or a write fails.
void encipherChunk(const Options& options, const Kernels& kernels, Input& in,
                   Output& out) {
  const RecordFormat format = formatOf(options);
  if (!options.trace) return encipherRecords(format, kernels, in, out);
  while (out.error() == 0 && hasRecord(format, in))
    drawRecordInBlock(options, format, kernels, in, out);
}

// Where the records of file from start, where a record begins, end whose
// output is whole within the first `written` bytes of theirs: found again by
// enciphering them anew into nothing, in buffers' blocks. start where none
// is, or the file cannot be read.
std::int64_t endOfRecordsWithin(const Options& options, const Kernels& kernels,
                                OffsetSource& file, std::int64_t start,
                                std::uint64_t written, CipherBuffers& buffers) {
  FileFrom source(file, start);
  CountOnly sink;
  Output out(sink, buffers.output_block, sizeof buffers.output_block);
  Input in(source, buffers.input_block, sizeof buffers.input_block);
  const RecordFormat format = formatOf(options);
  std::int64_t end = start;
  while (hasRecord(format, in)) {
    encipherNext(options, format, kernels, in, out);
    std::size_t gathered = 0;
    out.gathered(gathered);
    if (sink.written() + gathered > written) break;
    end = source.offset() - static_cast<std::int64_t>(in.readAhead());
  }
  return end;
}

// Where the records from here on begin in file, past the bytes that in read
// ahead, and the size of file, where file can be read at offsets.
bool locateRecords(OffsetSource* file, const Input& in, std::int64_t& start,
                   std::int64_t& size) {
  if (file == nullptr || !file->locate(start, size)) return false;
  start -= static_cast<std::int64_t>(in.readAhead());
  return start >= 0 && size > start;
}

// Enciphers the records of in, the output written so far, and then the rest
// of source on threads; false, with nothing done, where a pipeline cannot be
// had. Where the threads read file at offsets, sets taken to the end of the
// records of the last chunk whose output was written whole (where none was,
// before the white bytes of white space that hasRecord took before their
// first record), and past to the bytes of output written after theirs.
// Chunks take chunk bytes at most. Each thread reads its chunks of file
// itself where it has one, with room past each for the gap that records
// like the first read's leave between places to cut; else one reads them for
// all. Apart from runFilter, whose frame stays small without threads.
__attribute__((noinline)) bool runOnThreads(
    const Options& options, const Kernels& kernels, Input& in,
    ByteSource& source, OffsetSource* file, ByteSink& sink,
    const PipelineSizes& sizes, std::size_t chunk, std::size_t gap,
    std::int64_t white, RunReport& report, std::int64_t& taken,
    std::uint64_t& past) {
  Pipeline pipeline(options, kernels, &encipherChunk, sizes);
  if (!pipeline.started()) return false;
  pipeline.limitChunks(chunk);
  pipeline.leaveRoomPast(gap);
  std::int64_t start = 0;
  std::int64_t size = 0;
  if (locateRecords(file, in, start, size)) {
    report = pipeline.runFile(*file, start, size, sink, taken);
    past = pipeline.writtenPast();
    // No chunk went out whole: the white space before the first record is
    // not taken either, as one thread leaves it.
    if (report.write != 0 && taken == start) taken = start - white;
    return true;
  }
  // The records from here on, the bytes read ahead first.
  std::size_t count = 0;
  const char* ahead = in.takeReadAhead(count);
  PrefixedSource rest(ahead, count, source);
  report = pipeline.run(rest, sink);
  return true;
}

// runFilter with options.all; apart from it, whose frame stays small
// without it.
__attribute__((noinline)) RunReport runAll(const Options& options,
                                           ByteSource& source, ByteSink& sink,
                                           CipherBuffers& buffers,
                                           const PipelineSizes& sizes,
                                           OffsetSource* file) {
  CountingSink counted_out(sink);
  Output out(counted_out, buffers.output_block, sizeof buffers.output_block);
  // Read through it, the threads' reads too, which come once out is
  // flushed.
  FlushingSource flushing(source, out);
  Input in(flushing, buffers.input_block, sizeof buffers.input_block);
  const Kernels& kernels = chooseKernels();
  const RecordFormat format = formatOf(options);
  // Where the records taken end, whose output was written whole, and the
  // bytes of output written after theirs; -1 for the run's start, where
  // the output of the run is counted from.
  std::int64_t taken = -1;
  std::uint64_t past = 0;
  RunReport report;
  bool threaded = false;
  // The bytes read up to the end of the last record enciphered here.
  std::uint64_t records_read = 0;
  // Threads are worth starting once, where the input comes in bulk.
  const bool may_thread = options.jobs > 1;
  while (may_thread && out.error() == 0 && hasRecord(format, in)) {
    std::size_t size = 0;
    const char* last = in.lastRead(size);
    if (size >= sizes.bulk_read) {
      out.flush();
      // Long lines are worth threads where each reads for itself, if its
      // records show often enough where they may be cut; and records whose
      // output swells too far are not, as its writing is their work.
      std::int64_t start = 0;
      std::int64_t file_size = 0;
      OffsetSource* const at_offsets =
          locateRecords(file, in, start, file_size) &&
                  areCutsNear(last, size, format.fixed_stride, sizes)
              ? file
              : nullptr;
      const std::size_t chunk = chunkInputFor(format, last, size, sizes);
      const std::size_t gap =
          at_offsets != nullptr ? longestCutGap(last, size, format.fixed_stride)
                                : 0;
      // The white space that hasRecord took after the last record.
      const auto white = static_cast<std::int64_t>(
          flushing.count() - in.readAhead() - records_read);
      threaded =
          out.error() == 0 && chunk != 0 &&
          (at_offsets != nullptr || areLinesShort(last, size, sizes)) &&
          runOnThreads(options, kernels, in, flushing, at_offsets, counted_out,
                       sizes, chunk, gap, white, report, taken, past);
      break;
    }
    encipherNext(options, format, kernels, in, out);
    records_read = flushing.count() - in.readAhead();
  }
  if (!threaded) {
    encipherChunk(options, kernels, in, out);
    out.flush();
    report = {in.error(), out.error()};
  }
  if (taken < 0 && report.write == 0) return report;
  // The input is taken up to where the records end whose output was
  // written whole, as a reader of them in turn, writing each, would leave
  // it. The threads that read at offsets know where the chunk whose write
  // failed begins; else the run's output is counted from its start, which
  // lies as far back as the run read.
  std::int64_t offset = 0;
  std::int64_t size = 0;
  if (taken < 0) {
    if (file == nullptr || !file->passesOn() || !file->locate(offset, size))
      return report;
    taken = offset - static_cast<std::int64_t>(flushing.count());
    past = counted_out.written();
  }
  if (past > 0 && file->passesOn())
    taken = endOfRecordsWithin(options, kernels, *file, taken, past, buffers);
  if (!file->seekTo(taken) && report.read == 0) report.read = errno;
  return report;
}

}  // namespace

RunReport runFilter(const Options& options, ByteSource& source, ByteSink& sink,
                    CipherBuffers& buffers, const PipelineSizes& sizes,
                    OffsetSource* file) {
  if (options.all) return runAll(options, source, sink, buffers, sizes, file);
  Input in(source, buffers.input_block, kSingleReadSize);
  Output out(sink);
  encipherRecord(options, in, out, buffers);
  return {in.error(), out.error()};
}

}  // namespace stridecipher
