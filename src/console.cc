#include "console.h"

#include <cstdint>
#include <cstring>

namespace {

// A run without -a reads at most 10013 bytes for its record.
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

// Writes the kOutputLength bytes of area, raw or as hex digits and a
// newline.
void writeArea(const char* area, bool hex, Output& out) {
  if (!hex) {
    out.write(area, kOutputLength);
    return;
  }
  char digits[2 * kOutputLength + 1];
  formatHex(area, kOutputLength, digits);
  digits[2 * kOutputLength] = '\n';
  out.write(digits, sizeof digits);
}

// One record: read, compact, echo, scatter, write.
void encipherRecord(const Options& options, Input& in, Output& out,
                    CipherBuffers& buffers) {
  const std::int32_t stride = readStride(options, in);
  in.readLine(buffers.line, kTextCapacity);

  delSpaces(buffers.line, buffers.text);

  out.write(buffers.text, std::strlen(buffers.text));
  out.write("\n", 1);

  // Only the positions that go out need to start as zero bytes.
  std::memset(buffers.output, 0, kOutputLength);
  scatterText(stride, buffers.text, buffers.output);

  writeArea(buffers.output, options.hex, out);
}

// Whether a record follows: without a fixed stride, anything but white
// space; with one, any byte.
bool hasRecord(const Options& options, Input& in) {
  return options.fixed_stride ? in.hasByte() : in.skipWhiteSpace();
}

}  // namespace

RunErrors runFilter(const Options& options, ByteSource& source, ByteSink& sink,
                    CipherBuffers& buffers) {
  if (!options.all) {
    Input in(source, buffers.input_block, kSingleReadSize);
    Output out(sink);
    encipherRecord(options, in, out, buffers);
    in.returnUnread();
    return {in.error(), out.error()};
  }
  Output out(sink, buffers.output_block, sizeof buffers.output_block);
  FlushingSource flushing(source, out);
  Input in(flushing, buffers.input_block, sizeof buffers.input_block);
  while (out.error() == 0 && hasRecord(options, in))
    encipherRecord(options, in, out, buffers);
  out.flush();
  return {in.error(), out.error()};
}
