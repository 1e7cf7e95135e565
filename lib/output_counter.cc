#include "output_counter.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace stridecipher {

namespace {

// The bytes before the newline in bytes[0, size), or size.
std::size_t countBeforeNewline(const char* bytes, std::size_t size) {
  const void* newline = std::memchr(bytes, '\n', size);
  return newline != nullptr ? static_cast<std::size_t>(
                                  static_cast<const char*>(newline) - bytes)
                            : size;
}

std::size_t countSpaces(const char* bytes, std::size_t size) {
  std::size_t spaces = 0;
  for (std::size_t i = 0; i < size; ++i) spaces += bytes[i] == ' ' ? 1 : 0;
  return spaces;
}

// What a text reads up to: the index of the first newline or zero byte in
// bytes[0, size), or size; spaces is set to the spaces before it.
std::size_t scanText(const char* bytes, std::size_t size, std::size_t& spaces);

#if defined(__SSE2__)

// The set bits of a 16-bit mask, without the popcnt instruction, which not
// every x86-64 has.
unsigned countBits16(unsigned x) {
  x -= (x >> 1) & 0x5555;
  x = (x & 0x3333) + ((x >> 2) & 0x3333);
  x = (x + (x >> 4)) & 0x0f0f;
  return (x + (x >> 8)) & 0x1f;
}

std::size_t scanText(const char* bytes, std::size_t size, std::size_t& spaces) {
  const __m128i newlines = _mm_set1_epi8('\n');
  const __m128i blanks = _mm_set1_epi8(' ');
  const __m128i zeros = _mm_setzero_si128();
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const __m128i chunk =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(chunk, newlines), _mm_cmpeq_epi8(chunk, zeros))));
    auto found =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, blanks)));
    if (stops != 0) {
      found &= (stops & (0U - stops)) - 1;  // before the stop
      spaces = count + countBits16(found);
      return i + static_cast<std::size_t>(__builtin_ctz(stops));
    }
    count += countBits16(found);
  }
  for (; i < size && bytes[i] != '\n' && bytes[i] != '\0'; ++i)
    count += bytes[i] == ' ' ? 1 : 0;
  spaces = count;
  return i;
}

// The counts of a block of whole lines' bytes.
struct BlockCount {
  std::size_t spaces;
  std::size_t newlines;
  bool zero;  // whether it holds a zero byte
};

// Counts bytes[0, size), size at most 2,048, sixteen bytes a step: each
// lane's count stays below 256.
BlockCount countBlock(const char* bytes, std::size_t size) {
  const __m128i newlines = _mm_set1_epi8('\n');
  const __m128i blanks = _mm_set1_epi8(' ');
  const __m128i zeros = _mm_setzero_si128();
  __m128i blank_counts = zeros;
  __m128i newline_counts = zeros;
  __m128i zero_seen = zeros;
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const __m128i chunk =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    // A match is -1 in its lane, so subtracting it counts it.
    blank_counts = _mm_sub_epi8(blank_counts, _mm_cmpeq_epi8(chunk, blanks));
    newline_counts =
        _mm_sub_epi8(newline_counts, _mm_cmpeq_epi8(chunk, newlines));
    zero_seen = _mm_or_si128(zero_seen, _mm_cmpeq_epi8(chunk, zeros));
  }
  const auto sum = [](__m128i counts) {
    const __m128i halves = _mm_sad_epu8(counts, _mm_setzero_si128());
    return static_cast<std::size_t>(_mm_cvtsi128_si32(halves)) +
           static_cast<std::size_t>(
               _mm_cvtsi128_si32(_mm_unpackhi_epi64(halves, halves)));
  };
  BlockCount count{sum(blank_counts), sum(newline_counts),
                   _mm_movemask_epi8(zero_seen) != 0};
  for (; i < size; ++i) {
    count.spaces += bytes[i] == ' ' ? 1 : 0;
    count.newlines += bytes[i] == '\n' ? 1 : 0;
    count.zero = count.zero || bytes[i] == '\0';
  }
  return count;
}

#else

std::size_t scanText(const char* bytes, std::size_t size, std::size_t& spaces) {
  std::size_t stop = countBeforeNewline(bytes, size);
  if (const void* zero = std::memchr(bytes, '\0', stop))
    stop = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes);
  spaces = countSpaces(bytes, stop);
  return stop;
}

struct BlockCount {
  std::size_t spaces;
  std::size_t newlines;
  bool zero;
};

BlockCount countBlock(const char* bytes, std::size_t size) {
  BlockCount count{0, 0, false};
  for (std::size_t i = 0; i < size; ++i) {
    count.spaces += bytes[i] == ' ' ? 1 : 0;
    count.newlines += bytes[i] == '\n' ? 1 : 0;
    count.zero = count.zero || bytes[i] == '\0';
  }
  return count;
}

#endif

// Lines are counted in blocks of this size. Where each block holds a
// newline, no line is longer than two blocks, so none is long enough to make
// more than one record.
constexpr std::size_t kBlockSize = 2048;
static_assert(2 * kBlockSize <= kLineMax, "a line of two blocks is short");

// What countWholeLines or countWholeRecords counted.
struct BulkCount {
  std::size_t end;     // the end of the lines counted
  std::size_t stuck;   // the end of the block where it stopped, or 0
  std::uint64_t text;  // their texts' bytes
  std::uint64_t records;
};

// Counts the records of lines at a fixed stride in bytes[0, size), which
// begin a record and end with a newline, as long as each block holds a
// newline and no zero byte: a record a newline, its text the bytes
// between that are not spaces. It stops at the start of the line in which
// a block that does not stops, and says where that block ends.
BulkCount countWholeLines(const char* bytes, std::size_t size) {
  std::size_t spaces = 0;
  std::size_t newlines = 0;
  std::size_t done = 0;
  std::size_t stuck = 0;
  while (done < size) {
    const std::size_t block = std::min(kBlockSize, size - done);
    const BlockCount count = countBlock(bytes + done, block);
    if (count.newlines == 0 || count.zero) {
      stuck = done + block;
      break;
    }
    spaces += count.spaces;
    newlines += count.newlines;
    done += block;
  }
  std::size_t end = done;
  if (stuck != 0 && done > 0) {
    // Back to the start of the line that the block it stopped at begins
    // in, just after the last newline of the block before.
    const char* block = bytes + done - kBlockSize;
    const void* newline = memrchr(block, '\n', kBlockSize);
    end =
        static_cast<std::size_t>(static_cast<const char*>(newline) - bytes) + 1;
    spaces -= countSpaces(bytes + end, done - end);
  }
  return {end, stuck, end - newlines - spaces, newlines};
}

// Counts the records that carry their stride in bytes[0, size), read by the
// grammar of grammar.h restated for whole records in memory, which begin
// where a record may, as long as each line ends within them at a
// newline, after at most kLineMax bytes and no zero byte; stops at the
// start of the first record that does not, or at the end.
BulkCount countWholeRecords(const char* bytes, std::size_t size) {
  BulkCount count{0, 0, 0, 0};
  for (;;) {
    std::size_t at = count.end;
    while (at < size && isSpace(bytes[at])) ++at;
    if (at == size) {
      count.end = at;
      return count;
    }
    if (isSign(bytes[at])) ++at;
    while (at < size && isDigit(bytes[at])) ++at;
    if (++at >= size) return count;  // past the discarded byte
    std::size_t spaces = 0;
    const std::size_t length =
        scanText(bytes + at, std::min(size - at, kLineMax), spaces);
    at += length;
    if (at == size || bytes[at] != '\n') return count;
    count.text += length - spaces;
    ++count.records;
    count.end = at + 1;
  }
}

}  // namespace

OutputCounter::OutputCounter(const RecordFormat& format)
    : fixed_stride_(format.fixed_stride),
      per_record_(1 + (format.hex ? kAreaRoom : kOutputLength)) {}

void OutputCounter::add(const char* bytes, std::size_t size) {
  if (fixed_stride_) {
    addLines(bytes, size);
  } else {
    addRecords(bytes, size);
  }
}

void OutputCounter::addLines(const char* bytes, std::size_t size) {
  // Lines up to the last newline of the piece are counted in bulk, but for
  // blocks that the bulk count cannot take, which are walked.
  std::size_t last_line_end = 0;
  if (const void* newline = size > 0 ? memrchr(bytes, '\n', size) : nullptr) {
    last_line_end =
        static_cast<std::size_t>(static_cast<const char*>(newline) - bytes) + 1;
  }
  std::size_t walk_until = 0;
  std::size_t at = 0;
  while (at < size) {
    if (step_ == Step::kRecord && at >= walk_until && at < last_line_end) {
      const BulkCount lines = countWholeLines(bytes + at, last_line_end - at);
      total_ += lines.text + lines.records * per_record_;
      walk_until = at + lines.stuck;
      at += lines.end;
      if (at == last_line_end) continue;
    }
    at = walk(bytes, size, at);
  }
}

void OutputCounter::addRecords(const char* bytes, std::size_t size) {
  // Plain records are counted a record at a time; the others are walked.
  std::size_t at = 0;
  while (at < size) {
    if (step_ == Step::kRecord) {
      const BulkCount records = countWholeRecords(bytes + at, size - at);
      total_ += records.text + records.records * per_record_;
      at += records.end;
      if (at == size) return;
    }
    at = walk(bytes, size, at);
  }
}

std::uint64_t OutputCounter::ended() const {
  return step_ == Step::kRecord ? total_ : total_ + text_ + per_record_;
}

void OutputCounter::endRecord() {
  total_ += text_ + per_record_;
  step_ = Step::kRecord;
}

// The steps of a record as grammar.h states them, a piece of input at a
// time.
std::size_t OutputCounter::walk(const char* bytes, std::size_t size,
                                std::size_t at) {
  switch (step_) {
    case Step::kRecord:
      if (!fixed_stride_) {
        while (at < size && isSpace(bytes[at])) ++at;
        if (at == size) return at;
        if (isSign(bytes[at])) ++at;
      }
      stored_ = 0;
      text_ = 0;
      text_ended_ = false;
      step_ = fixed_stride_ ? Step::kLine : Step::kNumber;
      return at;
    case Step::kNumber:
      while (at < size && isDigit(bytes[at])) ++at;
      if (at < size) step_ = Step::kDiscard;
      return at;
    case Step::kDiscard:
      step_ = Step::kLine;
      return at + 1;
    case Step::kLine:
      return walkLine(bytes, size, at);
    case Step::kLineFull:
      if (bytes[at] == '\n') ++at;
      endRecord();
      return at;
  }
  return size;
}

std::size_t OutputCounter::walkLine(const char* bytes, std::size_t size,
                                    std::size_t at) {
  for (;;) {
    const std::size_t limit = std::min(size - at, kLineMax - stored_);
    std::size_t count;
    if (text_ended_) {
      count = countBeforeNewline(bytes + at, limit);
    } else {
      std::size_t spaces = 0;
      count = scanText(bytes + at, limit, spaces);
      text_ += count - spaces;
    }
    stored_ += count;
    at += count;
    if (count == limit) {
      if (stored_ == kLineMax) step_ = Step::kLineFull;
      return at;
    }
    if (bytes[at] == '\n') {
      endRecord();
      return at + 1;
    }
    // A zero byte: the text ends, and the line goes on to its newline.
    text_ended_ = true;
    ++stored_;
    ++at;
  }
}

std::uint64_t countOutput(const RecordFormat& format, const char* bytes,
                          std::size_t size) {
  OutputCounter counter(format);
  counter.add(bytes, size);
  return counter.ended();
}

}  // namespace stridecipher
