// The AVX2 kernels. The compaction takes thirty-two bytes a step: each
// eight-byte quarter is packed by a shuffle from a table, then each
// sixteen-byte lane's two halves are joined by a second shuffle, so a lane
// goes out in one store. No pdep or pext: AMD's processors before Zen 3 run
// them in microcode, tens of cycles each. The passes hold the head in seven
// sixteen-byte lanes through all of them, and spread each pass into the
// lanes by a shuffle from a table of its step's multiples, with no branch
// on the positions.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "grammar.h"
#include "kernels.h"
#include "kernels/sets.h"
#include "kernels/tables.h"

namespace stridecipher {

// Every function here runs only where the processor has these; kernels.cc
// asks for the same features.
#define KERNEL_TARGET __attribute__((target("avx2,bmi,popcnt")))

namespace {

// For each count of bytes kept in a lane's low half, the shuffle that moves
// the high half's kept bytes, packed at byte 8, down to follow them.
struct alignas(16) JoinTable {
  std::uint8_t indices[9][16];
};

constexpr JoinTable makeJoinTable() {
  JoinTable table{};
  for (unsigned low = 0; low <= 8; ++low) {
    for (unsigned i = 0; i < 16; ++i) {
      const unsigned from = i < low ? i : 8 + i - low;
      table.indices[low][i] =
          static_cast<std::uint8_t>(from < 16 ? from : 0x80);
    }
  }
  return table;
}

constexpr JoinTable kJoins = makeJoinTable();

// The head's positions in lanes of sixteen, enough to cover kOutputLength.
constexpr std::size_t kLanes = (kOutputLength + 15) / 16;

// For each step below kOutputLength and each lane: the index, among the
// step's multiples, of the first in the lane (first), and for each of the
// lane's sixteen positions the index of its multiple counted from that one,
// or 0x80 for a position that is not a multiple (spread). A pass of this
// step takes the text's bytes next + first, next + first + 1, ... into the
// lane's multiples.
struct alignas(16) SpreadTable {
  std::uint8_t first[kOutputLength][kLanes + 1];
  std::uint8_t spread[kOutputLength][kLanes][16];
};

constexpr SpreadTable makeSpreadTable() {
  SpreadTable table{};
  for (std::size_t step = 1; step < kOutputLength; ++step) {
    for (std::size_t lane = 0; lane <= kLanes; ++lane) {
      // ceil(16 lane / step): the multiples below the lane.
      table.first[step][lane] =
          static_cast<std::uint8_t>((16 * lane + step - 1) / step);
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      for (std::size_t i = 0; i < 16; ++i) {
        const std::size_t pos = 16 * lane + i;
        table.spread[step][lane][i] = static_cast<std::uint8_t>(
            pos % step == 0 ? pos / step - table.first[step][lane] : 0x80);
      }
    }
  }
  return table;
}

constexpr SpreadTable kSpreads = makeSpreadTable();

// For each step below kOutputLength, ceil(2^32 / step): for any x up to the
// longest text, x / step is x times it, shifted down by 32, and no
// division waits in the chain of the read cursor.
struct Reciprocals {
  std::uint64_t of[kOutputLength];
};

constexpr Reciprocals makeReciprocals() {
  Reciprocals table{};
  for (std::uint64_t step = 1; step < kOutputLength; ++step)
    table.of[step] = ((std::uint64_t{1} << 32) + step - 1) / step;
  return table;
}

constexpr Reciprocals kReciprocals = makeReciprocals();
static_assert((kTextCapacity - 2) * kReciprocals.of[99] >> 32 ==
                  (kTextCapacity - 2) / 99,
              "the reciprocals divide every length exactly");

// Spreads a pass of step into lane: its multiples take the text's bytes
// from next + the multiples before the lane; the other positions keep
// theirs.
KERNEL_TARGET __m128i spreadLane(__m128i lane, std::size_t index,
                                 std::size_t step, const char* text,
                                 std::size_t next) {
  const __m128i spread = _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(kSpreads.spread[step][index]));
  // Past the text's end by up to kScatterSlack bytes, which the lane's
  // multiples below limit never take.
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
      text + next + kSpreads.first[step][index]));
  // The spread's 0x80 marks the positions to keep, and zeroes them in
  // the shuffle.
  return _mm_blendv_epi8(_mm_shuffle_epi8(bytes, spread), lane, spread);
}

// The last size bytes of a line (fewer than 32), padded with zero bytes.
// Apart, so that the compaction's frame needs no aligned array.
__attribute__((noinline)) KERNEL_TARGET __m256i loadEnd(const char* bytes,
                                                        std::size_t size) {
  alignas(32) char end[32] = {};
  std::memcpy(end, bytes, size);
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(end));
}

}  // namespace

KERNEL_TARGET std::size_t compactAvx2(const char* line, std::size_t size,
                                      char* text, std::size_t& stop) {
  const __m256i spaces = _mm256_set1_epi8(' ');
  const __m256i newlines = _mm256_set1_epi8('\n');
  const __m256i zeros = _mm256_setzero_si256();
  // Adds 8 to the indices of each lane's high half.
  const __m256i high_halves =
      _mm256_setr_epi64x(0, 0x0808080808080808, 0, 0x0808080808080808);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size; i += 32) {
    __m256i chunk;
    std::uint32_t valid = ~std::uint32_t{0};
    if (size - i >= 32) {
      chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + i));
    } else {
      chunk = loadEnd(line + i, size - i);
      valid = (std::uint32_t{1} << (size - i)) - 1;
    }
    const auto stops = static_cast<std::uint32_t>(_mm256_movemask_epi8(
                           _mm256_or_si256(_mm256_cmpeq_epi8(chunk, newlines),
                                           _mm256_cmpeq_epi8(chunk, zeros)))) &
                       valid;
    auto keep = ~static_cast<std::uint32_t>(
                    _mm256_movemask_epi8(_mm256_cmpeq_epi8(chunk, spaces))) &
                valid;
    if (stops != 0) keep &= _blsmsk_u32(stops) >> 1;  // before the stop
    const unsigned quarter[4] = {keep & 0xff, keep >> 8 & 0xff,
                                 keep >> 16 & 0xff, keep >> 24};
    const __m256i packed = _mm256_shuffle_epi8(
        chunk, _mm256_add_epi8(
                   _mm256_setr_epi64x(
                       static_cast<long long>(kShuffles.indices[quarter[0]]),
                       static_cast<long long>(kShuffles.indices[quarter[1]]),
                       static_cast<long long>(kShuffles.indices[quarter[2]]),
                       static_cast<long long>(kShuffles.indices[quarter[3]])),
                   high_halves));
    const std::size_t counts[4] = {
        kShuffles.counts[quarter[0]], kShuffles.counts[quarter[1]],
        kShuffles.counts[quarter[2]], kShuffles.counts[quarter[3]]};
    const __m256i joins = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(kJoins.indices[counts[0]]))),
        _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(kJoins.indices[counts[2]])),
        1);
    const __m256i joined = _mm256_shuffle_epi8(packed, joins);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text + kept),
                     _mm256_castsi256_si128(joined));
    kept += counts[0] + counts[1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text + kept),
                     _mm256_extracti128_si256(joined, 1));
    kept += counts[2] + counts[3];
    if (stops != 0) {
      stop = i + _tzcnt_u32(stops);
      return kept;
    }
  }
  stop = size;
  return kept;
}

KERNEL_TARGET std::size_t scatterPassesAvx2(std::size_t stride,
                                            std::size_t count,
                                            std::size_t limit, const char* text,
                                            std::size_t length, char* head) {
  static_assert(kLanes == 7, "the lanes below are seven");
  // A pass of a step of 16 or more writes a position a lane at most, fewer
  // than the lanes' shuffles cost: a byte at a time does better.
  if (stride >= 16)
    return scatterPassesPortable(stride, count, limit, text, length, head);
  const std::size_t lanes = (limit + 15) / 16;
  __m128i lane[kLanes] = {};
  std::size_t next = 0;
  for (std::size_t step = stride; step < stride + count; ++step) {
    // Unrolled by hand: GCC keeps a loop's array of lanes in memory.
    switch (lanes) {
      case 7:
        lane[6] = spreadLane(lane[6], 6, step, text, next);
        [[fallthrough]];
      case 6:
        lane[5] = spreadLane(lane[5], 5, step, text, next);
        [[fallthrough]];
      case 5:
        lane[4] = spreadLane(lane[4], 4, step, text, next);
        [[fallthrough]];
      case 4:
        lane[3] = spreadLane(lane[3], 3, step, text, next);
        [[fallthrough]];
      case 3:
        lane[2] = spreadLane(lane[2], 2, step, text, next);
        [[fallthrough]];
      case 2:
        lane[1] = spreadLane(lane[1], 1, step, text, next);
        [[fallthrough]];
      default:
        lane[0] = spreadLane(lane[0], 0, step, text, next);
    }
    // The pass takes ceil(length / step) characters, those of the positions
    // from limit to length without writing them.
    next += ((length - 1) * kReciprocals.of[step] >> 32) + 1;
  }
  alignas(16) char lanes_out[16 * kLanes];
  for (std::size_t i = 0; i < kLanes; ++i)
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes_out + 16 * i), lane[i]);
  std::memcpy(head, lanes_out, limit);
  return next;
}

// As scatterMappedSsse3, thirty-two positions a step, the bytes taken
// before each pass and each block of the text in both lanes. The positions
// that no pass writes, or past the length, are made zero at the end, so the
// text need not be.
KERNEL_TARGET void scatterMappedAvx2(std::size_t stride, std::size_t length,
                                     const char* text, char* head) {
  const __m256i taken_by_pass = _mm256_broadcastsi128_si256(_mm_loadu_si128(
      reinterpret_cast<const __m128i*>(kTakenByPass.taken[stride][length])));
  const StrideMap& map = kStrideMaps[stride];
  const std::size_t blocks = length / 16 + 1;
  const __m256i to_nibble = _mm256_set1_epi8(0x70);
  const __m256i sixteen = _mm256_set1_epi8(16);
  const __m256i unwritten = _mm256_set1_epi8(static_cast<char>(stride));
  const __m256i lengths = _mm256_set1_epi8(static_cast<char>(length));
  __m256i positions = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                       13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31);
  alignas(32) char lanes[128] = {};
  for (std::size_t at = 0; at < length; at += 32) {
    const __m256i passes =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(map.pass + at));
    __m256i indices = _mm256_add_epi8(
        _mm256_shuffle_epi8(taken_by_pass, passes),
        _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(map.quotient + at)));
    __m256i bytes = _mm256_setzero_si256();
    for (std::size_t block = 0; block < blocks; ++block) {
      const __m256i source = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * block)));
      bytes = _mm256_or_si256(
          bytes,
          _mm256_shuffle_epi8(source, _mm256_adds_epu8(indices, to_nibble)));
      indices = _mm256_sub_epi8(indices, sixteen);
    }
    const __m256i kept =
        _mm256_andnot_si256(_mm256_cmpeq_epi8(passes, unwritten),
                            _mm256_cmpgt_epi8(lengths, positions));
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + at),
                       _mm256_and_si256(bytes, kept));
    positions = _mm256_add_epi8(positions, _mm256_set1_epi8(32));
  }
  std::memcpy(head, lanes, kOutputLength);
}

}  // namespace stridecipher

#endif  // __x86_64__
