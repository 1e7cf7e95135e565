// The C API: one record into the caller's buffer, and a stream of records
// over the caller's buffers, both through the records' own flow.
#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernels.h"
#include "output_counter.h"
#include "records.h"
#include "stridecipher.h"

namespace stridecipher {
namespace {

constexpr unsigned kKnownFlags = STRIDECIPHER_HEX | STRIDECIPHER_FIXED_STRIDE;

static_assert(STRIDECIPHER_RECORD_MAX == kTextCapacity - 1 + 1 + kAreaRoom,
              "the header's STRIDECIPHER_RECORD_MAX");
static_assert(STRIDECIPHER_LINE_MAX == kLineMax,
              "the header's STRIDECIPHER_LINE_MAX");

// The sink of an output block that a record's output always fits.
class NoSink final : public ByteSink {
 public:
  ssize_t write(const char* /*data*/, std::size_t /*size*/) override {
    errno = ENOSPC;
    return -1;
  }
};

}  // namespace
}  // namespace stridecipher

// The header names the stream's type in the global namespace, as C has it.
struct stridecipher_stream {
  stridecipher::RecordFormat format;
  const stridecipher::Kernels* kernels;
  // Without carried bytes: how many bytes at the start of the next input
  // are known to be whole records, as the last call found them.
  std::size_t whole;
  std::size_t carry_size;  // the start of a record, from earlier input
  std::size_t pending_at;  // the output not yet given, in pending
  std::size_t pending_size;
  bool ended;  // the input has ended, and every record is enciphered
  char carry[stridecipher::kMinChunkInput];
  char pending[stridecipher::kRecordRoom];
};

namespace stridecipher {
namespace {

// Enciphers the records of bytes[0, size), which hold them whole, straight
// into dst while it has room for a record's output; returns the bytes it
// took, and adds those it gave to *given.
std::size_t encipherInto(const stridecipher_stream& stream, const char* bytes,
                         std::size_t size, char* dst, std::size_t room,
                         std::size_t* given) {
  Input in(bytes, size);
  NoSink sink;
  Output out(sink, dst, room);
  std::size_t used = 0;
  while (room - used >= kRecordRoom && hasRecord(stream.format, in)) {
    encipherRecordInBlock(stream.format, *stream.kernels, in, out);
    (void)out.gathered(used);
  }
  *given += used;
  std::size_t rest = 0;
  (void)in.takeReadAhead(rest);
  return size - rest;
}

// Enciphers the first record of bytes[0, size), which hold it whole, into
// the stream's pending output, which holds one record's; returns the bytes
// it took, at least one.
std::size_t encipherFirst(stridecipher_stream& stream, const char* bytes,
                          std::size_t size) {
  static_assert(sizeof stream.pending == kRecordRoom, "one record's output");
  stream.pending_at = 0;
  stream.pending_size = 0;
  return encipherInto(stream, bytes, size, stream.pending,
                      sizeof stream.pending, &stream.pending_size);
}

// One call's buffers, as stridecipher_stream_feed was given them.
struct Feed {
  const char* in;
  std::size_t in_size;
  std::size_t* in_used;
  char* out;
  std::size_t out_size;
  std::size_t* out_used;
  bool last;
  // The carry's last bytes that are copies of input taken in this call.
  std::size_t lent;
};

// Gives what it can of the stream's pending output; whether all of it went.
bool givePending(stridecipher_stream& stream, Feed& call) {
  const std::size_t give = std::min(stream.pending_size - stream.pending_at,
                                    call.out_size - *call.out_used);
  if (give > 0) {
    std::memcpy(call.out + *call.out_used, stream.pending + stream.pending_at,
                give);
    stream.pending_at += give;
    *call.out_used += give;
  }
  return stream.pending_at == stream.pending_size;
}

// Enciphers the next record from the stream's carried bytes, topped up
// from the input; false where they need more input first. Once the carry
// holds no more than copies of input taken in this call, they go back to
// the input, to be enciphered where they lie.
bool encipherCarried(stridecipher_stream& stream, Feed& call) {
  const std::size_t take = std::min(call.in_size - *call.in_used,
                                    sizeof stream.carry - stream.carry_size);
  if (take > 0) {
    std::memcpy(stream.carry + stream.carry_size, call.in + *call.in_used,
                take);
  }
  stream.carry_size += take;
  *call.in_used += take;
  call.lent += take;
  const bool final = call.last && *call.in_used == call.in_size;
  std::size_t whole = final ? stream.carry_size
                            : findRecordsEnd(stream.carry, stream.carry_size,
                                             stream.format.fixed_stride);
  if (whole == 0) {
    if (stream.carry_size < sizeof stream.carry) return false;
    // A full carry without a whole record holds a number of many digits.
    const std::size_t saved = shortenNumber(stream.carry, stream.carry_size);
    stream.carry_size -= saved;
    if (saved > 0) return true;
    // Which it can always shorten; else the carry is taken as it is.
    whole = stream.carry_size;
  }
  const std::size_t used = encipherFirst(stream, stream.carry, whole);
  stream.carry_size -= used;
  if (stream.carry_size <= call.lent) {
    *call.in_used -= stream.carry_size;
    stream.carry_size = 0;
    call.lent = 0;
  } else {
    std::memmove(stream.carry, stream.carry + used, stream.carry_size);
  }
  return true;
}

// Enciphers whole records where they lie in the input, straight into the
// output while a record's output fits there, or carries the start of one
// until the rest of it comes; false where it wants more input.
bool encipherInPlace(stridecipher_stream& stream, Feed& call) {
  const char* const bytes = call.in + *call.in_used;
  const std::size_t size = call.in_size - *call.in_used;
  if (size == 0) {
    stream.ended = call.last;
    return call.last;
  }
  std::size_t whole = stream.whole <= size ? stream.whole : 0;
  if (whole == 0) {
    whole = call.last ? size
                      : findRecordsEnd(bytes, size, stream.format.fixed_stride);
  }
  if (whole == 0) {
    stream.whole = 0;
    return encipherCarried(stream, call);
  }
  const std::size_t room = call.out_size - *call.out_used;
  const std::size_t used =
      room >= kRecordRoom
          ? encipherInto(stream, bytes, whole, call.out + *call.out_used, room,
                         call.out_used)
          : encipherFirst(stream, bytes, whole);
  *call.in_used += used;
  stream.whole = whole - used;
  return true;
}

}  // namespace
}  // namespace stridecipher

// The library's own names that the API's functions use.
using stridecipher::chooseKernels;
using stridecipher::copyNonSpaces;
using stridecipher::countOutput;
using stridecipher::encipherCarried;
using stridecipher::encipherInPlace;
using stridecipher::Feed;
using stridecipher::formatArea;
using stridecipher::givePending;
using stridecipher::kAreaRoom;
using stridecipher::kKernels;
using stridecipher::kKnownFlags;
using stridecipher::kOutputLength;
using stridecipher::kScatterSlack;
using stridecipher::kTextCapacity;
using stridecipher::OutputCounter;
using stridecipher::RecordFormat;
using stridecipher::scatterHead;

extern "C" {

const char* stridecipher_version(void) { return STRIDECIPHER_VERSION; }

long stridecipher_encipher(int32_t stride, const char* line, size_t length,
                           unsigned flags, char* out, size_t capacity) {
  if ((line == nullptr && length > 0) || (out == nullptr && capacity > 0) ||
      (flags & ~kKnownFlags) != 0)
    return STRIDECIPHER_ERROR_ARGUMENT;
  length = std::min(length, kTextCapacity - 1);
  const void* zero = length > 0 ? std::memchr(line, '\0', length) : nullptr;
  if (zero != nullptr)
    length = static_cast<std::size_t>(static_cast<const char*>(zero) - line);
  char text[kTextCapacity + kScatterSlack];
  const std::size_t size = length > 0 ? copyNonSpaces(line, length, text) : 0;
  text[size] = '\0';
  const bool hex = (flags & STRIDECIPHER_HEX) != 0;
  const std::size_t total = size + 1 + (hex ? kAreaRoom : kOutputLength);
  if (total > capacity) return STRIDECIPHER_ERROR_CAPACITY;
  std::memcpy(out, text, size);
  out[size] = '\n';
  // The portable passes: asking the processor for faster ones costs more
  // than one record's scatter, and the library keeps no answer.
  char area[kOutputLength];
  scatterHead(kKernels[0], stride, text, size, area);
  formatArea(area, hex, out + size + 1);
  return static_cast<long>(total);
}

stridecipher_stream* stridecipher_stream_new(unsigned flags, int32_t stride) {
  if ((flags & ~kKnownFlags) != 0) return nullptr;
  void* memory = std::malloc(sizeof(stridecipher_stream));
  if (memory == nullptr) return nullptr;
  auto* stream = new (memory) stridecipher_stream;
  stream->format.fixed_stride = (flags & STRIDECIPHER_FIXED_STRIDE) != 0;
  stream->format.stride = stream->format.fixed_stride ? stride : 0;
  stream->format.hex = (flags & STRIDECIPHER_HEX) != 0;
  stream->kernels = &chooseKernels();
  stream->whole = 0;
  stream->carry_size = 0;
  stream->pending_at = 0;
  stream->pending_size = 0;
  stream->ended = false;
  return stream;
}

void stridecipher_stream_free(stridecipher_stream* stream) {
  std::free(stream);
}

// out is written through the Feed it is handed to.
// NOLINTBEGIN(readability-non-const-parameter)
int stridecipher_stream_feed(stridecipher_stream* stream, const char* in,
                             size_t in_size, size_t* in_used, char* out,
                             size_t out_size, size_t* out_used, int last) {
  // NOLINTEND(readability-non-const-parameter)
  if (stream == nullptr || in_used == nullptr || out_used == nullptr ||
      (in == nullptr && in_size > 0) || (out == nullptr && out_size > 0))
    return STRIDECIPHER_ERROR_ARGUMENT;
  *in_used = 0;
  *out_used = 0;
  if (stream->ended && in_size > 0) return STRIDECIPHER_ERROR_ENDED;
  Feed call{in, in_size, in_used, out, out_size, out_used, last != 0, 0};
  for (;;) {
    if (!givePending(*stream, call)) return 0;
    if (stream->ended) return 1;
    const bool going = stream->carry_size > 0 ? encipherCarried(*stream, call)
                                              : encipherInPlace(*stream, call);
    if (!going) return 0;
  }
}

int64_t stridecipher_output_size(const char* in, size_t size, unsigned flags) {
  if ((in == nullptr && size > 0) || (flags & ~kKnownFlags) != 0)
    return STRIDECIPHER_ERROR_ARGUMENT;
  RecordFormat format;
  format.fixed_stride = (flags & STRIDECIPHER_FIXED_STRIDE) != 0;
  format.hex = (flags & STRIDECIPHER_HEX) != 0;
  return static_cast<int64_t>(countOutput(format, in, size));
}

int64_t stridecipher_stream_output_size(const stridecipher_stream* stream,
                                        const char* in, size_t in_size,
                                        int last) {
  if (stream == nullptr || (in == nullptr && in_size > 0))
    return STRIDECIPHER_ERROR_ARGUMENT;
  if (stream->ended && in_size > 0) return STRIDECIPHER_ERROR_ENDED;
  // The carry is the start of a record, so counting from it counts what
  // the stream has yet to encipher.
  OutputCounter counter(stream->format);
  counter.add(stream->carry, stream->carry_size);
  counter.add(in, in_size);
  const std::uint64_t records =
      last != 0 ? counter.ended() : counter.complete();
  return static_cast<int64_t>(stream->pending_size - stream->pending_at +
                              records);
}

const char* stridecipher_strerror(int code) {
  switch (code) {
    case STRIDECIPHER_ERROR_ARGUMENT:
      return "invalid argument";
    case STRIDECIPHER_ERROR_CAPACITY:
      return "output buffer too small";
    case STRIDECIPHER_ERROR_ENDED:
      return "input after the end of input";
    default:
      // 0 and 1 are a feed's results; nothing else is the library's.
      return code == 0 || code == 1 ? "no error" : "unknown error";
  }
}

}  // extern "C"
