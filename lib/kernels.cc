// The kernel sets and the choice of one; the parts of the scatter that every
// set shares.
#include "kernels.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#endif

#include "grammar.h"
#include "kernels/sets.h"

namespace stridecipher {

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

bool always() { return true; }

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

// Whether the system saves the register state of the given XCR0 bits.
bool savesState(std::uint64_t bits) {
  CpuidRegisters r;
  return askCpuid(1, r) && (r.ecx & bit_OSXSAVE) != 0 &&
         (readXcr0() & bits) == bits;
}

// Whether the processor has the instructions that avx2.cc targets.
bool supportsAvx2() {
  constexpr std::uint64_t kAvxState = 0x6;  // SSE and AVX
  CpuidRegisters r;
  if (!askCpuid(1, r) || (r.ecx & bit_POPCNT) == 0 || !savesState(kAvxState))
    return false;
  constexpr unsigned kEbx = bit_AVX2 | bit_BMI;
  return askCpuid(7, r) && (r.ebx & kEbx) == kEbx;
}

// Whether the processor has the instructions that avx512.cc targets.
bool supportsAvx512Vbmi2() {
  // The system must save the SSE, AVX and opmask state and all of the ZMM
  // registers.
  constexpr std::uint64_t kAvx512State = 0xe6;
  CpuidRegisters r;
  if (!askCpuid(1, r) || (r.ecx & bit_POPCNT) == 0 ||
      !savesState(kAvx512State) || !askCpuid(7, r))
    return false;
  constexpr unsigned kEbx = bit_AVX512F | bit_AVX512BW | bit_BMI | bit_BMI2;
  constexpr unsigned kEcx = bit_AVX512VBMI | bit_AVX512VBMI2;
  return (r.ebx & kEbx) == kEbx && (r.ecx & kEcx) == kEcx;
}

// What the processor runs does not change while the process does, and
// cpuid takes microseconds where a hypervisor answers it, so each answer
// is asked once and kept: a stream, one per call from Python, no longer
// pays for it. Two threads that ask at once find the same answer.
template <bool (*kAsk)()>
bool remembered() {
  static std::atomic<signed char> known{-1};
  signed char answer = known.load(std::memory_order_relaxed);
  if (answer < 0) {
    answer = kAsk() ? 1 : 0;
    known.store(answer, std::memory_order_relaxed);
  }
  return answer == 1;
}

#endif  // __x86_64__

}  // namespace

const Kernels kKernels[] = {
    {"portable", always, compactPortable, scatterPassesPortable,
     scatterMappedPortable},
#if defined(__x86_64__)
    {"ssse3", remembered<supportsSsse3>, compactSsse3, scatterPassesPortable,
     scatterMappedSsse3},
    {"avx2", remembered<supportsAvx2>, compactAvx2, scatterPassesAvx2,
     scatterMappedAvx2},
    {"avx512vbmi2", remembered<supportsAvx512Vbmi2>, compactAvx512Vbmi2,
     scatterPassesAvx512Vbmi2, scatterMappedAvx512Vbmi2},
#endif
};

const std::size_t kKernelCount = sizeof kKernels / sizeof kKernels[0];

const Kernels& fastestKernels() {
  std::size_t i = kKernelCount - 1;
  while (!kKernels[i].supported()) --i;
  return kKernels[i];
}

KernelsFound findKernels(const char* name, const Kernels*& kernels) {
  for (std::size_t i = 0; i < kKernelCount; ++i) {
    if (std::strcmp(name, kKernels[i].name) != 0) continue;
    if (!kKernels[i].supported()) return KernelsFound::kUnsupported;
    kernels = &kKernels[i];
    return KernelsFound::kFound;
  }
  return KernelsFound::kUnknown;
}

const Kernels& chooseKernels() {
  const Kernels* kernels = nullptr;
  const char* name = std::getenv(kKernelsVariable);
  if (name != nullptr && findKernels(name, kernels) == KernelsFound::kFound)
    return *kernels;
  return fastestKernels();
}

namespace {

// How many of the passes of strides passes, passes + 1, ... write
// positions other than 0 below limit: those of strides below it.
std::size_t countShortPasses(std::size_t passes, std::size_t limit) {
  return passes < limit ? std::min(passes, limit - passes) : 0;
}

constexpr StrideMap makeStrideMap(std::size_t stride) {
  StrideMap map{};
  for (std::size_t pos = 0; pos < sizeof map.pass; ++pos) {
    map.pass[pos] = static_cast<std::uint8_t>(stride);
    for (std::size_t pass = 0; pass < stride; ++pass) {
      if (pos % (stride + pass) == 0) {
        map.pass[pos] = static_cast<std::uint8_t>(pass);
        map.quotient[pos] = static_cast<std::uint8_t>(pos / (stride + pass));
        map.written[pos / 64] |= std::uint64_t{1} << (pos % 64);
      }
    }
  }
  return map;
}

template <std::size_t... Strides>
constexpr std::array<StrideMap, sizeof...(Strides)> makeStrideMaps(
    std::index_sequence<Strides...> /*strides*/) {
  return {makeStrideMap(Strides)...};
}

}  // namespace

constexpr std::array<StrideMap, kMappedStrides + 1> kStrideMaps =
    makeStrideMaps(std::make_index_sequence<kMappedStrides + 1>());

namespace {

constexpr TakenByPass makeTakenByPass() {
  TakenByPass table{};
  for (std::size_t stride = 1; stride <= kMappedStrides; ++stride) {
    for (std::size_t length = 1; length <= kOutputLength; ++length) {
      std::uint8_t* taken = table.taken[stride][length];
      // Pass p takes ceil(length / (stride + p)) characters.
      std::size_t sum = 0;
      for (std::size_t pass = 0; pass < stride; ++pass) {
        taken[pass] = static_cast<std::uint8_t>(sum);
        sum += (length + stride + pass - 1) / (stride + pass);
      }
      taken[stride] = static_cast<std::uint8_t>(length);
    }
  }
  return table;
}

}  // namespace

constexpr TakenByPass kTakenByPass = makeTakenByPass();

void scatterHeadByPasses(const Kernels& kernels, std::int32_t stride,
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
  // One pass of stride 1 copies the text.
  if (passes == 1) {
    std::memcpy(head, text, limit);
    return;
  }
  // The passes of strides below limit write positions other than 0 there.
  const std::size_t short_passes = countShortPasses(passes, limit);
  std::size_t next =
      kernels.scatterPasses(passes, short_passes, limit, text, length, head);
  if (short_passes == passes) return;
  // The remaining passes write position 0 alone below limit, so the last of
  // them decides it: it takes the character after all that the passes
  // before it took, which stays within the text as scatterText shows.
  next += countTaken(passes + short_passes, 2 * passes - 2, length);
  head[0] = text[next];
}

}  // namespace stridecipher
