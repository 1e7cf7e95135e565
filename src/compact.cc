#include "compact.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

std::size_t copyNonSpaces(const char* src, std::size_t length, char* dst) {
  std::size_t kept = 0;
  // Every byte is stored; only a non-space one moves the end on, so a space
  // is overwritten by the byte that follows it. No branch per byte, and
  // unrolled, eight bytes share one loop test.
#pragma GCC unroll 8
  for (std::size_t i = 0; i < length; ++i) {
    dst[kept] = src[i];
    kept += static_cast<std::size_t>(src[i] != ' ');
  }
  return kept;
}

namespace {

bool always() { return true; }

std::size_t compactPortable(const char* line, std::size_t length, char* text) {
  if (length == 0) return 0;  // line may then be null, which memchr refuses
  if (const void* zero = std::memchr(line, '\0', length))
    length = static_cast<std::size_t>(static_cast<const char*>(zero) - line);
  return copyNonSpaces(line, length, text);
}

#if defined(__x86_64__)

// For each mask of the bytes to keep among eight, the indices of those bytes
// packed from the low end, and how many there are.
struct ShuffleTable {
  std::uint64_t indices[256];
  std::uint8_t counts[256];
};

constexpr ShuffleTable makeShuffleTable() {
  ShuffleTable table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned count = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((mask >> bit & 1) != 0) {
        table.indices[mask] |= std::uint64_t{bit} << (8 * count);
        ++count;
      }
    }
    table.counts[mask] = static_cast<std::uint8_t>(count);
  }
  return table;
}

constexpr ShuffleTable kShuffles = makeShuffleTable();

// The features are asked of the processor itself, when a compactor is
// chosen: __builtin_cpu_supports would add a constructor that costs every
// run at start-up.
bool supportsSsse3() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
}

// Sixteen bytes at a time; a shorter end is padded with zero bytes, which end
// the line as a zero byte in it does.
__attribute__((target("ssse3"))) std::size_t compactSsse3(const char* line,
                                                          std::size_t length,
                                                          char* text) {
  // Adds 8 to each index, to pick from the upper eight bytes.
  constexpr std::uint64_t kUpperHalf = 0x0808080808080808;
  const __m128i spaces = _mm_set1_epi8(' ');
  const __m128i zero = _mm_setzero_si128();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < length; i += 16) {
    __m128i chunk;
    if (length - i >= 16) {
      chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i));
    } else {
      alignas(16) char end[16] = {};
      std::memcpy(end, line + i, length - i);
      chunk = _mm_load_si128(reinterpret_cast<const __m128i*>(end));
    }
    const auto zeros =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zero)));
    auto keep = static_cast<unsigned>(
        ~_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, spaces)) & 0xffff);
    if (zeros != 0) keep &= (zeros & (0U - zeros)) - 1;  // before the zero
    const unsigned low = keep & 0xff;
    const unsigned high = keep >> 8;
    // Each half's kept bytes move to the start of that half, then the two
    // halves are stored one after the other.
    const __m128i packed = _mm_shuffle_epi8(
        chunk, _mm_set_epi64x(
                   static_cast<long long>(kShuffles.indices[high] + kUpperHalf),
                   static_cast<long long>(kShuffles.indices[low])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(text + kept), packed);
    kept += kShuffles.counts[low];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(text + kept),
                     _mm_unpackhi_epi64(packed, packed));
    kept += kShuffles.counts[high];
    if (zeros != 0) break;
  }
  return kept;
}

__attribute__((target("xsave"))) std::uint64_t readXcr0() {
  return static_cast<std::uint64_t>(_xgetbv(0));
}

bool supportsAvx512Vbmi2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0 ||
      (ecx & bit_POPCNT) == 0)
    return false;
  // The system must save the SSE, AVX and opmask state and all of the ZMM
  // registers.
  constexpr std::uint64_t kAvx512State = 0xe6;
  if ((readXcr0() & kAvx512State) != kAvx512State) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kEbx = bit_AVX512F | bit_AVX512BW | bit_BMI | bit_BMI2;
  return (ebx & kEbx) == kEbx && (ecx & bit_AVX512VBMI2) != 0;
}

// Sixty-four bytes at a time, the end loaded under a mask that fills the
// rest with zero bytes; vpcompressb packs the kept bytes.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt")))
std::size_t
compactAvx512Vbmi2(const char* line, std::size_t length, char* text) {
  const __m512i spaces = _mm512_set1_epi8(' ');
  std::size_t kept = 0;
  for (std::size_t i = 0; i < length; i += 64) {
    const std::size_t count = length - i < 64 ? length - i : 64;
    const __m512i chunk =
        _mm512_maskz_loadu_epi8(_bzhi_u64(~std::uint64_t{0}, count), line + i);
    const __mmask64 zeros = _mm512_testn_epi8_mask(chunk, chunk);
    __mmask64 keep = _mm512_cmpneq_epi8_mask(chunk, spaces);
    if (zeros != 0) keep &= _blsmsk_u64(zeros) >> 1;  // before the zero
    _mm512_storeu_si512(text + kept, _mm512_maskz_compress_epi8(keep, chunk));
    kept += static_cast<std::size_t>(_mm_popcnt_u64(keep));
    if (zeros != 0) break;
  }
  return kept;
}

#endif  // __x86_64__

}  // namespace

const Compactor kCompactors[] = {
    {"portable", always, compactPortable},
#if defined(__x86_64__)
    {"ssse3", supportsSsse3, compactSsse3},
    {"avx512vbmi2", supportsAvx512Vbmi2, compactAvx512Vbmi2},
#endif
};

const std::size_t kCompactorCount = sizeof kCompactors / sizeof kCompactors[0];

CompactFunction fastestCompactor() {
  std::size_t i = kCompactorCount - 1;
  while (!kCompactors[i].supported()) --i;
  return kCompactors[i].compact;
}
