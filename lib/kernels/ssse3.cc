// The SSSE3 kernels: the compaction sixteen bytes at a step, each half
// packed by a shuffle from a table. The passes are the portable ones.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "grammar.h"
#include "kernels.h"
#include "kernels/sets.h"
#include "kernels/tables.h"

namespace stridecipher {

// Every function here runs only where the processor has SSSE3.
#define KERNEL_TARGET __attribute__((target("ssse3")))

namespace {

// The last size bytes of a line (fewer than 16), padded with zero bytes.
// Apart, so that the compaction's frame needs no aligned array.
__attribute__((noinline)) KERNEL_TARGET __m128i loadEnd(const char* bytes,
                                                        std::size_t size) {
  alignas(16) char end[16] = {};
  std::memcpy(end, bytes, size);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(end));
}

}  // namespace

// Sixteen bytes at a time; a shorter end is loaded from a copy padded with
// zero bytes, which its mask of valid bytes leaves out.
KERNEL_TARGET std::size_t compactSsse3(const char* line, std::size_t size,
                                       char* text, std::size_t& stop) {
  // Adds 8 to each index, to pick from the upper eight bytes.
  constexpr std::uint64_t kUpperHalf = 0x0808080808080808;
  const __m128i spaces = _mm_set1_epi8(' ');
  const __m128i newlines = _mm_set1_epi8('\n');
  const __m128i zeros = _mm_setzero_si128();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size; i += 16) {
    __m128i chunk;
    unsigned valid = 0xffff;
    if (size - i >= 16) {
      chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i));
    } else {
      chunk = loadEnd(line + i, size - i);
      valid = (1U << (size - i)) - 1;
    }
    const auto stops =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_cmpeq_epi8(chunk, newlines), _mm_cmpeq_epi8(chunk, zeros)))) &
        valid;
    auto keep = ~static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, spaces))) &
                valid;
    if (stops != 0) keep &= (stops & (0U - stops)) - 1;  // before the stop
    const unsigned low = keep & 0xff;
    const unsigned high = keep >> 8 & 0xff;
    // Each half's kept bytes move to the start of that half, then the two
    // halves are stored one after the other.
    const std::uint64_t high_indices = kShuffles.indices[high] + kUpperHalf;
    const __m128i packed = _mm_shuffle_epi8(
        chunk, _mm_set_epi64x(static_cast<long long>(high_indices),
                              static_cast<long long>(kShuffles.indices[low])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(text + kept), packed);
    kept += kShuffles.counts[low];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(text + kept),
                     _mm_unpackhi_epi64(packed, packed));
    kept += kShuffles.counts[high];
    if (stops != 0) {
      stop = i + static_cast<std::size_t>(__builtin_ctz(stops));
      return kept;
    }
  }
  stop = size;
  return kept;
}

// The map of each sixteen positions is the bytes taken before each pass,
// picked by the positions' passes, plus their quotients. Then the positions
// take their bytes from each sixteen of the text in turn: a shuffle picks
// from a block the positions whose index falls in it. For the others the
// index less the block's start, plus 0x70 with saturation, has its top bit
// set, which makes the shuffle give a zero byte, to be joined with what the
// other blocks give. The positions that no pass writes, or past the length,
// are made zero at the end, so the text need not be.
KERNEL_TARGET void scatterMappedSsse3(std::size_t stride, std::size_t length,
                                      const char* text, char* head) {
  static_assert(kMappedStrides < 16, "one shuffle picks from the passes");
  const __m128i taken_by_pass = _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(kTakenByPass.taken[stride][length]));
  const StrideMap& map = kStrideMaps[stride];
  const std::size_t blocks = length / 16 + 1;
  const __m128i to_nibble = _mm_set1_epi8(0x70);
  const __m128i sixteen = _mm_set1_epi8(16);
  const __m128i unwritten = _mm_set1_epi8(static_cast<char>(stride));
  const __m128i lengths = _mm_set1_epi8(static_cast<char>(length));
  __m128i positions =
      _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  alignas(16) char lanes[128] = {};
  for (std::size_t at = 0; at < length; at += 16) {
    const __m128i passes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(map.pass + at));
    __m128i indices = _mm_add_epi8(
        _mm_shuffle_epi8(taken_by_pass, passes),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(map.quotient + at)));
    __m128i bytes = _mm_setzero_si128();
    for (std::size_t block = 0; block < blocks; ++block) {
      const __m128i source =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * block));
      bytes = _mm_or_si128(
          bytes, _mm_shuffle_epi8(source, _mm_adds_epu8(indices, to_nibble)));
      indices = _mm_sub_epi8(indices, sixteen);
    }
    const __m128i kept = _mm_andnot_si128(_mm_cmpeq_epi8(passes, unwritten),
                                          _mm_cmpgt_epi8(lengths, positions));
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + at),
                    _mm_and_si128(bytes, kept));
    positions = _mm_add_epi8(positions, sixteen);
  }
  std::memcpy(head, lanes, kOutputLength);
}

}  // namespace stridecipher

#endif  // __x86_64__
