#include "kernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "cipher.h"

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

std::size_t countTaken(std::size_t first, std::size_t last,
                       std::size_t length) {
  // ceil(length / step) is (length - 1) / step + 1, and (length - 1) / step
  // keeps its value from a step up to (length - 1) / ((length - 1) / step).
  std::size_t taken = 0;
  for (std::size_t step = first; step <= last;) {
    const std::size_t quotient = (length - 1) / step;
    if (quotient == 0) return taken + (last - step + 1);
    const std::size_t end = std::min(last, (length - 1) / quotient);
    taken += (quotient + 1) * (end - step + 1);
    step = end + 1;
  }
  return taken;
}

namespace {

// How many characters a pass of the given step takes from the positions from
// limit to length: ceil(length / step) - ceil(limit / step).
std::size_t countTakenPast(std::size_t limit, std::size_t step,
                           std::size_t length) {
  return length > limit ? (length - 1) / step - (limit - 1) / step : 0;
}

bool always() { return true; }

std::size_t compactPortable(const char* line, std::size_t size, char* text,
                            std::size_t& stop) {
  stop = size;
  if (size == 0) return 0;  // line may then be null, which memchr refuses
  if (const void* newline = std::memchr(line, '\n', stop))
    stop = static_cast<std::size_t>(static_cast<const char*>(newline) - line);
  if (const void* zero = std::memchr(line, '\0', stop))
    stop = static_cast<std::size_t>(static_cast<const char*>(zero) - line);
  return copyNonSpaces(line, stop, text);
}

// The passes of short strides a byte at a time.
std::size_t scatterPassesPortable(std::size_t stride, std::size_t count,
                                  std::size_t limit, const char* text,
                                  std::size_t length, char* head) {
  std::size_t next = 0;
  for (std::size_t step = stride; step < stride + count; ++step) {
    for (std::size_t pos = 0; pos < limit; pos += step)
      head[pos] = text[next++];
    next += countTakenPast(limit, step, length);
  }
  return next;
}

#if defined(__x86_64__)

// The features are asked of the processor itself, when the kernels are
// chosen: __builtin_cpu_supports would add a constructor that costs every
// run at start-up.
// The registers that cpuid gives for leaf, subleaf 0.
struct CpuidRegisters {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
};

// Asks cpuid for leaf; false where the processor has no such leaf.
bool askCpuid(unsigned leaf, CpuidRegisters& r) {
  return __get_cpuid_count(leaf, 0, &r.eax, &r.ebx, &r.ecx, &r.edx) != 0;
}

bool supportsSsse3() {
  CpuidRegisters r;
  return askCpuid(1, r) && (r.ecx & bit_SSSE3) != 0;
}

__attribute__((target("xsave"))) std::uint64_t readXcr0() {
  return static_cast<std::uint64_t>(_xgetbv(0));
}

// Whether the processor has the instructions of AVX512_KERNEL_TARGET.
bool supportsAvx512Vbmi2() {
  CpuidRegisters r;
  if (!askCpuid(1, r) || (r.ecx & bit_OSXSAVE) == 0 ||
      (r.ecx & bit_POPCNT) == 0)
    return false;
  // The system must save the SSE, AVX and opmask state and all of the ZMM
  // registers.
  constexpr std::uint64_t kAvx512State = 0xe6;
  if ((readXcr0() & kAvx512State) != kAvx512State) return false;
  if (!askCpuid(7, r)) return false;
  constexpr unsigned kEbx = bit_AVX512F | bit_AVX512BW | bit_BMI | bit_BMI2;
  return (r.ebx & kEbx) == kEbx && (r.ecx & bit_AVX512VBMI2) != 0;
}

// What the AVX-512 kernels need, as their target attribute.
#define AVX512_KERNEL_TARGET "avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt"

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

// Sixteen bytes at a time; a shorter end is loaded from a copy padded with
// zero bytes, which its mask of valid bytes leaves out.
__attribute__((target("ssse3"))) std::size_t compactSsse3(const char* line,
                                                          std::size_t size,
                                                          char* text,
                                                          std::size_t& stop) {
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
      alignas(16) char end[16] = {};
      std::memcpy(end, line + i, size - i);
      chunk = _mm_load_si128(reinterpret_cast<const __m128i*>(end));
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

// Sixty-four bytes at a time, the end loaded under its mask of valid bytes;
// vpcompressb packs the kept bytes.
__attribute__((target(AVX512_KERNEL_TARGET))) std::size_t compactAvx512Vbmi2(
    const char* line, std::size_t size, char* text, std::size_t& stop) {
  const __m512i spaces = _mm512_set1_epi8(' ');
  const __m512i newlines = _mm512_set1_epi8('\n');
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size; i += 64) {
    const __mmask64 valid =
        _bzhi_u64(~std::uint64_t{0}, size - i < 64 ? size - i : 64);
    const __m512i chunk = _mm512_maskz_loadu_epi8(valid, line + i);
    const __mmask64 stops =
        _mm512_mask_cmpeq_epi8_mask(valid, chunk, newlines) |
        _mm512_mask_testn_epi8_mask(valid, chunk, chunk);
    __mmask64 keep = _mm512_mask_cmpneq_epi8_mask(valid, chunk, spaces);
    if (stops != 0) keep &= _blsmsk_u64(stops) >> 1;  // before the stop
    _mm512_storeu_si512(text + kept, _mm512_maskz_compress_epi8(keep, chunk));
    kept += static_cast<std::size_t>(_mm_popcnt_u64(keep));
    if (stops != 0) {
      stop = i + _tzcnt_u64(stops);
      return kept;
    }
  }
  stop = size;
  return kept;
}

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

// The positions below limit are held in two registers, 64 of them at a
// time, through all the passes; vpexpandb spreads the text's next bytes over
// the lanes of a pass's multiples.
__attribute__((target(AVX512_KERNEL_TARGET))) std::size_t
scatterPassesAvx512Vbmi2(std::size_t stride, std::size_t count,
                         std::size_t limit, const char* text,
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

#endif  // __x86_64__

}  // namespace

const Kernels kKernels[] = {
    {"portable", always, compactPortable, scatterPassesPortable},
#if defined(__x86_64__)
    {"ssse3", supportsSsse3, compactSsse3, scatterPassesPortable},
    {"avx512vbmi2", supportsAvx512Vbmi2, compactAvx512Vbmi2,
     scatterPassesAvx512Vbmi2},
#endif
};

const std::size_t kKernelCount = sizeof kKernels / sizeof kKernels[0];

const Kernels& fastestKernels() {
  std::size_t i = kKernelCount - 1;
  while (!kKernels[i].supported()) --i;
  return kKernels[i];
}

void scatterHead(ScatterPassesFunction scatterPasses, std::int32_t stride,
                 const char* text, std::size_t length, char* head) {
  // A copy of a constant compiles to a few vector stores, where GCC makes a
  // memset of this size a slow-starting rep stos.
  static constexpr char kZeros[kOutputLength] = {};
  std::memcpy(head, kZeros, kOutputLength);
  if (stride <= 0 || length == 0) return;
  const auto passes = static_cast<std::size_t>(stride);
  // Every stride longer than the text: position 0 ends as a zero byte.
  if (passes > length) return;
  const std::size_t limit = std::min(length, kOutputLength);
  // The passes of strides below limit write positions other than 0 there.
  const std::size_t short_passes =
      passes < limit ? std::min(passes, limit - passes) : 0;
  std::size_t next =
      scatterPasses(passes, short_passes, limit, text, length, head);
  if (short_passes == passes) return;
  // The remaining passes write position 0 alone below limit, so the last of
  // them decides it: it takes the character after all that the passes
  // before it took, which stays within the text as scatterText shows.
  next += countTaken(passes + short_passes, 2 * passes - 2, length);
  head[0] = text[next];
}
