// The AVX-512 VBMI2 kernels: the compaction sixty-four bytes at a step with
// vpcompressb, and the passes over the head held in two registers, each
// pass spread into them with vpexpandb.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "grammar.h"
#include "kernels.h"
#include "kernels/sets.h"

namespace stridecipher {

// Every function here runs only where the processor has these; kernels.cc
// asks for the same features.
#define KERNEL_TARGET \
  __attribute__((     \
      target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

namespace {

// For each step below kOutputLength, the positions 0 to 127 that are its
// multiples, as two 64-bit masks.
static_assert(kOutputLength <= 128, "two masks cover the positions");
struct MultipleMasks {
  std::uint64_t low[kOutputLength];
  std::uint64_t high[kOutputLength];
};

constexpr MultipleMasks makeMultipleMasks() {
  MultipleMasks masks{};
  for (std::size_t step = 1; step < kOutputLength; ++step) {
    for (std::size_t pos = 0; pos < 128; pos += step) {
      if (pos < 64) {
        masks.low[step] |= std::uint64_t{1} << pos;
      } else {
        masks.high[step] |= std::uint64_t{1} << (pos - 64);
      }
    }
  }
  return masks;
}

constexpr MultipleMasks kMultiples = makeMultipleMasks();

}  // namespace

namespace {

// One step of the compaction: the bytes of chunk under valid, from the
// line's index at, compacted onto text + kept; returns whether it met a
// newline or a zero byte, stop then set to its index.
KERNEL_TARGET bool compactChunk(__m512i chunk, __mmask64 valid, std::size_t at,
                                char* text, std::size_t& kept,
                                std::size_t& stop) {
  const __mmask64 stops =
      _mm512_mask_cmpeq_epi8_mask(valid, chunk, _mm512_set1_epi8('\n')) |
      _mm512_mask_testn_epi8_mask(valid, chunk, chunk);
  __mmask64 keep =
      _mm512_mask_cmpneq_epi8_mask(valid, chunk, _mm512_set1_epi8(' '));
  if (stops != 0) keep &= _blsmsk_u64(stops) >> 1;  // before the stop
  _mm512_storeu_si512(text + kept, _mm512_maskz_compress_epi8(keep, chunk));
  kept += static_cast<std::size_t>(_mm_popcnt_u64(keep));
  if (stops == 0) return false;
  stop = at + _tzcnt_u64(stops);
  return true;
}

}  // namespace

// Sixty-four bytes at a time, vpcompressb packing the kept bytes. The end
// is loaded under its mask of valid bytes; the rest unmasked, as a masked
// load takes longer even where all its bytes are valid.
KERNEL_TARGET std::size_t compactAvx512Vbmi2(const char* line, std::size_t size,
                                             char* text, std::size_t& stop) {
  const std::uint64_t all = ~std::uint64_t{0};
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; size - i >= 64; i += 64) {
    if (compactChunk(_mm512_loadu_si512(line + i), all, i, text, kept, stop))
      return kept;
  }
  if (i < size) {
    const __mmask64 valid = _bzhi_u64(all, size - i);
    if (compactChunk(_mm512_maskz_loadu_epi8(valid, line + i), valid, i, text,
                     kept, stop))
      return kept;
  }
  stop = size;
  return kept;
}

// The positions below limit are held in two registers, 64 of them at a
// time, through all the passes; vpexpandb spreads the text's next bytes over
// the lanes of a pass's multiples.
KERNEL_TARGET std::size_t scatterPassesAvx512Vbmi2(
    std::size_t stride, std::size_t count, std::size_t limit, const char* text,
    std::size_t length, char* head) {
  const std::uint64_t all = ~std::uint64_t{0};
  const __mmask64 low_limit = _bzhi_u64(all, limit);
  const __mmask64 high_limit = _bzhi_u64(all, limit > 64 ? limit - 64 : 0);
  __m512i low = _mm512_setzero_si512();
  __m512i high = _mm512_setzero_si512();
  std::size_t next = 0;
  for (std::size_t step = stride; step < stride + count; ++step) {
    const __mmask64 low_lanes = kMultiples.low[step] & low_limit;
    const auto low_count = static_cast<std::size_t>(_mm_popcnt_u64(low_lanes));
    low = _mm512_mask_expand_epi8(
        low, low_lanes,
        _mm512_maskz_loadu_epi8(_bzhi_u64(all, low_count), text + next));
    next += low_count;
    const __mmask64 high_lanes = kMultiples.high[step] & high_limit;
    const auto high_count =
        static_cast<std::size_t>(_mm_popcnt_u64(high_lanes));
    high = _mm512_mask_expand_epi8(
        high, high_lanes,
        _mm512_maskz_loadu_epi8(_bzhi_u64(all, high_count), text + next));
    next += high_count + countTakenPast(limit, step, length);
  }
  _mm512_mask_storeu_epi8(head, low_limit, low);
  _mm512_mask_storeu_epi8(head + 64, high_limit, high);
  return next;
}

// The map of every position at once: the bytes taken before each pass,
// picked by the positions' passes with vpermb, plus their quotients. The
// text is in two registers, loaded whole and unmasked, so that the store of
// the compaction that wrote it can hand it over; vpermi2b picks every
// position's byte from them, but for positions that no pass writes or that
// lie past the length, which are zero bytes. Every load comes before the
// stores, as head may lie just past the text.
KERNEL_TARGET void scatterMappedAvx512Vbmi2(std::size_t stride,
                                            std::size_t length,
                                            const char* text, char* head) {
  static_assert(kOutputLength <= 128, "two registers hold the text");
  const std::uint64_t all = ~std::uint64_t{0};
  const __m512i taken_by_pass =
      _mm512_maskz_loadu_epi8(0xffff, kTakenByPass.taken[stride][length]);
  const StrideMap& map = kStrideMaps[stride];
  const __m512i low = _mm512_loadu_si512(text);
  const __m512i high = _mm512_loadu_si512(text + 64);
  __m512i picked[2];
  for (std::size_t half = 0; half < 2; ++half) {
    const std::size_t at = 64 * half;
    // The zero-masking forms: GCC takes the others' undefined register for
    // an uninitialized read.
    const __m512i indices = _mm512_add_epi8(
        _mm512_maskz_permutexvar_epi8(all, _mm512_loadu_si512(map.pass + at),
                                      taken_by_pass),
        _mm512_loadu_si512(map.quotient + at));
    const __mmask64 picks =
        map.written[half] & _bzhi_u64(all, length > at ? length - at : 0);
    picked[half] = _mm512_maskz_permutex2var_epi8(picks, low, indices, high);
  }
  _mm512_storeu_si512(head, picked[0]);
  _mm512_mask_storeu_epi8(head + 64, _bzhi_u64(all, kOutputLength - 64),
                          picked[1]);
}

}  // namespace stridecipher

#endif  // __x86_64__
