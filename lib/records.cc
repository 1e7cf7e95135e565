#include "records.h"

#include <cstring>

namespace stridecipher {

std::int32_t readStride(const RecordFormat& format, Input& in) {
  if (format.fixed_stride) return format.stride;
  const std::int32_t stride = in.readInt();
  in.skipByte();
  return stride;
}

std::size_t formatArea(const char* area, bool hex, char* dst) {
  if (!hex) {
    std::memcpy(dst, area, kOutputLength);
    return kOutputLength;
  }
  formatHex(area, kOutputLength, dst);
  dst[2 * kOutputLength] = '\n';
  return kAreaRoom;
}

bool hasRecord(const RecordFormat& format, Input& in) {
  return format.fixed_stride ? in.hasByte() : in.skipWhiteSpace();
}

namespace {

// encipherRecordInBlock's body, inlined into the records loop, where a call
// and its frame for each record cost some 35 instructions of about 400.
__attribute__((always_inline)) inline void encipherInBlock(
    const RecordFormat& format, const Kernels& kernels, Input& in,
    Output& out) {
  const std::int32_t stride = readStride(format, in);
  char* const text = out.reserve(kRecordRoom);
  const std::size_t length =
      in.readCompactLine(kernels.compact, text, kTextCapacity);
  // The raw area is scattered in place; hex digits are made from it. The
  // newline after the text comes after the scatter, which reads the text
  // as the compaction stored it.
  char* const after_text = text + length + 1;
  if (!format.hex) {
    scatterHead(kernels, stride, text, length, after_text);
    text[length] = '\n';
    out.commit(length + 1 + kOutputLength);
    return;
  }
  char area[kOutputLength];
  scatterHead(kernels, stride, text, length, area);
  text[length] = '\n';
  out.commit(length + 1 + formatArea(area, true, after_text));
}

}  // namespace

void encipherRecordInBlock(const RecordFormat& format, const Kernels& kernels,
                           Input& in, Output& out) {
  encipherInBlock(format, kernels, in, out);
}

void encipherRecords(const RecordFormat& format, const Kernels& kernels,
                     Input& in, Output& out) {
  while (out.error() == 0 && hasRecord(format, in))
    encipherInBlock(format, kernels, in, out);
}

namespace {

// The end of the record at bytes[at] as grammar.h states it, or 0
// where it does not end within size: a number and the byte after it unless
// the stride is fixed, then a line that ends at its newline, or after
// kLineMax bytes and the newline right after them, if there is one.
std::size_t endRecord(const char* bytes, std::size_t size, std::size_t at,
                      bool fixed_stride) {
  if (!fixed_stride) {
    if (at < size && isSign(bytes[at])) ++at;
    while (at < size && isDigit(bytes[at])) ++at;
    if (at >= size) return 0;
    ++at;  // the discarded byte
  }
  const std::size_t limit = std::min(size - at, kLineMax + 1);
  const void* newline = std::memchr(bytes + at, '\n', limit);
  if (newline != nullptr)
    return static_cast<std::size_t>(static_cast<const char*>(newline) - bytes) +
           1;
  return limit == kLineMax + 1 ? at + kLineMax : 0;
}

}  // namespace

std::size_t shortenNumber(char* bytes, std::size_t size) {
  const std::size_t start = isSign(bytes[0]) ? 1 : 0;
  std::size_t end = start;
  while (end < size && isDigit(bytes[end])) ++end;
  std::size_t first = start;
  while (first + 1 < end && bytes[first] == '0') ++first;
  const std::size_t count = end - first;
  const std::size_t kept = std::min<std::size_t>(count, 11);
  if (count > 10) std::memset(bytes + first, '9', kept);
  std::memmove(bytes + start, bytes + first, kept);
  std::memmove(bytes + start + kept, bytes + end, size - end);
  return end - (start + kept);
}

std::size_t findRecordsEnd(const char* bytes, std::size_t size,
                           bool fixed_stride) {
  // A newline ends a record, or is white space before one, unless it is the
  // byte discarded after a number, which only follows a digit or a sign.
  // So the last newline that follows neither is an end, found from the
  // back without reading the records.
  for (std::size_t end = size; end > 0;) {
    const void* newline = memrchr(bytes, '\n', end);
    if (newline == nullptr) break;
    end = static_cast<std::size_t>(static_cast<const char*>(newline) - bytes);
    if (fixed_stride || end == 0 ||
        !(isDigit(bytes[end - 1]) || isSign(bytes[end - 1])))
      return end + 1;
  }
  // Else the records are read from the start.
  std::size_t last = 0;
  for (std::size_t at = 0;;) {
    if (!fixed_stride) {
      while (at < size && isSpace(bytes[at])) ++at;
      last = at;
    }
    if (at == size) return at;
    const std::size_t end = endRecord(bytes, size, at, fixed_stride);
    if (end == 0) return last;
    at = end;
    last = at;
  }
}

std::size_t findChunkStart(const char* bytes, std::size_t size,
                           bool fixed_stride) {
  for (std::size_t at = 1; at < size;) {
    const void* newline = std::memchr(bytes + at, '\n', size - at);
    if (newline == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(newline) - bytes);
    if (fixed_stride || !(isDigit(bytes[at - 1]) || isSign(bytes[at - 1])))
      return at + 1;
    ++at;
  }
  return 0;
}

std::size_t RecordWalker::walk(const char* bytes, std::size_t size,
                               std::size_t from) {
  // The phases of a record as grammar.h states it: white space, the number
  // and the byte after it, the line.
  std::size_t at = 0;
  for (;;) {
    if (phase_ == Phase::kBetween) {
      if (at >= from) return at;
      if (at == size) return kNone;
      at = enterRecord(bytes, at);
    } else if (!walkRecord(bytes, size, at)) {
      return kNone;
    }
  }
}

std::size_t RecordWalker::enterRecord(const char* bytes, std::size_t at) {
  if (fixed_stride_) {
    phase_ = Phase::kLine;
    line_ = 0;
    return at;
  }
  if (isSpace(bytes[at])) return at + 1;
  phase_ = Phase::kNumber;
  return isSign(bytes[at]) ? at + 1 : at;
}

bool RecordWalker::walkRecord(const char* bytes, std::size_t size,
                              std::size_t& at) {
  if (phase_ == Phase::kNumber) {
    while (at < size && isDigit(bytes[at])) ++at;
    if (at == size) return false;
    ++at;  // the byte after the number
    phase_ = Phase::kLine;
    line_ = 0;
    return true;
  }
  // The line ends at its newline, or after kLineMax bytes and the newline
  // right after them, if there is one.
  const std::size_t look = std::min(size - at, kLineMax + 1 - line_);
  const void* newline = std::memchr(bytes + at, '\n', look);
  if (newline != nullptr) {
    at =
        static_cast<std::size_t>(static_cast<const char*>(newline) - bytes) + 1;
  } else if (line_ + look == kLineMax + 1) {
    at += kLineMax - line_;
  } else {
    line_ += look;
    return false;
  }
  phase_ = Phase::kBetween;
  return true;
}

}  // namespace stridecipher
