// The C API: one record into the caller's buffer, and a stream of records
// over the caller's buffers, both through the records' own flow.
#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernels.h"
#include "records.h"
#include "stridecipher.h"

namespace {

constexpr unsigned kKnownFlags = STRIDECIPHER_HEX | STRIDECIPHER_FIXED_STRIDE;

static_assert(STRIDECIPHER_RECORD_MAX == kTextCapacity - 1 + 1 + kAreaRoom,
              "the header's STRIDECIPHER_RECORD_MAX");

// The sink of an output block that a record's output always fits.
class NoSink final : public ByteSink {
 public:
  ssize_t write(const char* /*data*/, std::size_t /*size*/) override {
    errno = ENOSPC;
    return -1;
  }
};

}  // namespace

struct stridecipher_stream {
  RecordFormat format;
  const Kernels* kernels;
  // Without carried bytes: how many bytes at the start of the next input
  // are known to be whole records, as the last call found them.
  std::size_t whole;
  std::size_t carry_size;  // the start of a record, from earlier input
  std::size_t pending_at;  // the output not yet given, in pending
  std::size_t pending_size;
  bool ended;  // the input has ended, and every record is enciphered
  char carry[kMinChunkInput];
  char pending[kRecordRoom];
};

namespace {

// Enciphers the first record of bytes[0, size), which hold it whole, into
// the stream's pending output; returns the bytes it took, at least one.
std::size_t encipherFirst(stridecipher_stream& stream, const char* bytes,
                          std::size_t size) {
  Input in(bytes, size);
  NoSink sink;
  Output out(sink, stream.pending, sizeof stream.pending);
  if (hasRecord(stream.format, in))
    encipherRecordInBlock(stream.format, *stream.kernels, in, out);
  stream.pending_at = 0;
  (void)out.gathered(stream.pending_size);
  std::size_t rest = 0;
  (void)in.takeReadAhead(rest);
  return size - rest;
}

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

// Enciphers the next record from the stream's carried bytes, topped up
// from in[*in_used, in_size); false where they need more input first. Of
// the carry, the last `lent` bytes are copies of the input taken in this
// call: once the carry holds no more than those, they go back to the
// input, to be enciphered where they lie.
bool encipherCarried(stridecipher_stream& stream, const char* in,
                     std::size_t in_size, std::size_t* in_used, bool last,
                     std::size_t& lent) {
  const std::size_t take =
      std::min(in_size - *in_used, sizeof stream.carry - stream.carry_size);
  if (take > 0)
    std::memcpy(stream.carry + stream.carry_size, in + *in_used, take);
  stream.carry_size += take;
  *in_used += take;
  lent += take;
  const bool final = last && *in_used == in_size;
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
  if (stream.carry_size <= lent) {
    *in_used -= stream.carry_size;
    stream.carry_size = 0;
    lent = 0;
  } else {
    std::memmove(stream.carry, stream.carry + used, stream.carry_size);
  }
  return true;
}

}  // namespace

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
  char text[kTextCapacity];
  const std::size_t size = length > 0 ? copyNonSpaces(line, length, text) : 0;
  const bool hex = (flags & STRIDECIPHER_HEX) != 0;
  const std::size_t total = size + 1 + (hex ? kAreaRoom : kOutputLength);
  if (total > capacity) return STRIDECIPHER_ERROR_CAPACITY;
  std::memcpy(out, text, size);
  out[size] = '\n';
  char area[kOutputLength];
  scatterHead(fastestKernels().scatterPasses, stride, text, size, area);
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
  stream->kernels = &fastestKernels();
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

int stridecipher_stream_feed(stridecipher_stream* stream, const char* in,
                             size_t in_size, size_t* in_used, char* out,
                             size_t out_size, size_t* out_used, int last) {
  if (stream == nullptr || in_used == nullptr || out_used == nullptr ||
      (in == nullptr && in_size > 0) || (out == nullptr && out_size > 0))
    return STRIDECIPHER_ERROR_ARGUMENT;
  *in_used = 0;
  *out_used = 0;
  if (stream->ended && in_size > 0) return STRIDECIPHER_ERROR_ENDED;
  std::size_t lent = 0;
  for (;;) {
    const std::size_t give = std::min(stream->pending_size - stream->pending_at,
                                      out_size - *out_used);
    if (give > 0) {
      std::memcpy(out + *out_used, stream->pending + stream->pending_at, give);
      stream->pending_at += give;
      *out_used += give;
    }
    if (stream->pending_at < stream->pending_size) return 0;
    if (stream->ended) return 1;
    if (stream->carry_size > 0) {
      if (!encipherCarried(*stream, in, in_size, in_used, last != 0, lent))
        return 0;
      continue;
    }
    const char* const bytes = in + *in_used;
    const std::size_t size = in_size - *in_used;
    if (size == 0) {
      if (last == 0) return 0;
      stream->ended = true;
      continue;
    }
    // Whole records are enciphered where they lie; the start of one is
    // carried until the rest of it comes.
    std::size_t whole = stream->whole <= size ? stream->whole : 0;
    if (whole == 0)
      whole = last != 0
                  ? size
                  : findRecordsEnd(bytes, size, stream->format.fixed_stride);
    if (whole == 0) {
      stream->whole = 0;
      if (!encipherCarried(*stream, in, in_size, in_used, false, lent))
        return 0;
      continue;
    }
    // With room for a record's output, records go straight into out.
    const std::size_t used =
        out_size - *out_used >= kRecordRoom
            ? encipherInto(*stream, bytes, whole, out + *out_used,
                           out_size - *out_used, out_used)
            : encipherFirst(*stream, bytes, whole);
    *in_used += used;
    stream->whole = whole - used;
  }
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
      return code >= 0 ? "no error" : "unknown error";
  }
}

}  // extern "C"
