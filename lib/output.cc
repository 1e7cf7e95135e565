/*
 * Passes output to a sink, directly or through a block, and turns bytes into hex digits. In the
 * block, the bytes from flushed_ to used_ still wait to be written. Both paths end in
 * writeThrough, which stops for good at the first failure.
 */
#include "output.h"

#include <cerrno>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace stridecipher {

void Output::write(const char* data, std::size_t size) {
  if (block_ == nullptr || size > size_) {
    // Gathered bytes go out first, so the sink gets everything in call order.
    flush();
    writeThrough(data, size);
    return;
  }
  std::memcpy(reserve(size), data, size);
  used_ += size;
}

void Output::flush() {
  if (used_ == flushed_) return;
  writeThrough(block_ + flushed_, used_ - flushed_);
  // Moves on even if the write failed: those bytes are dropped, and error_ keeps the failure.
  flushed_ = used_;
}

void Output::restart() {
  flush();
  used_ = flushed_ = 0;
}

void Output::writeThrough(const char* data, std::size_t size) {
  while (size > 0 && error_ == 0) {
    const ssize_t count = sink_.write(data, size);
    if (count <= 0) {
      // A count of 0 need not set errno, so it becomes EIO; retrying might never end.
      error_ = count < 0 ? errno : EIO;
      return;
    }
    data += count;
    size -= static_cast<std::size_t>(count);
  }
}

void formatHex(const char* bytes, std::size_t count, char* hex) {
  std::size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes at a time: each nibble n becomes '0' + n, plus the 39 that
  // lead from '0' + 10 to 'a' where n > 9; then high and low digits are
  // interleaved.
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero_digit = _mm_set1_epi8('0');
  const __m128i letter_gap = _mm_set1_epi8('a' - '0' - 10);
  const auto digits = [&](__m128i n) {
    const __m128i gap = _mm_and_si128(_mm_cmpgt_epi8(n, nine), letter_gap);
    return _mm_add_epi8(_mm_add_epi8(n, zero_digit), gap);
  };
  for (; i + 16 <= count; i += 16) {
    const __m128i chunk =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    // The shift is on 16-bit lanes, so the mask clears bits that come from the neighbouring byte.
    const __m128i high =
        digits(_mm_and_si128(_mm_srli_epi16(chunk, 4), nibble));
    const __m128i low = digits(_mm_and_si128(chunk, nibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + 2 * i),
                     _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + 2 * i + 16),
                     _mm_unpackhi_epi8(high, low));
  }
#endif
  static constexpr char kDigits[] = "0123456789abcdef";
  for (; i < count; ++i) {
    // Unsigned, since a negative char would give a negative index.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    hex[2 * i] = kDigits[byte >> 4];
    hex[2 * i + 1] = kDigits[byte & 0x0f];
  }
}

}  // namespace stridecipher
