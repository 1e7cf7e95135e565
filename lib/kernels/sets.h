// The kernels of each instruction set, one file each in this folder, and
// what they share. kernels.cc gathers them into sets and chooses one.
#ifndef STRIDECIPHER_KERNELS_SETS_H_
#define STRIDECIPHER_KERNELS_SETS_H_

#include <cstddef>
#include <cstdint>

namespace stridecipher {

// How many characters a pass of the given step takes from the positions
// from limit to length: ceil(length / step) - ceil(limit / step).
inline std::size_t countTakenPast(std::size_t limit, std::size_t step,
                                  std::size_t length) {
  return length > limit ? (length - 1) / step - (limit - 1) / step : 0;
}

// Each is a CompactFunction, a ScatterPassesFunction or a
// MappedScatterFunction of kernels.h.
std::size_t compactPortable(const char* line, std::size_t size, char* text,
                            std::size_t& stop);
std::size_t scatterPassesPortable(std::size_t stride, std::size_t count,
                                  std::size_t limit, const char* text,
                                  std::size_t length, char* head);
void scatterMappedPortable(std::size_t stride, std::size_t length,
                           const char* text, char* head);

#if defined(__x86_64__)
std::size_t compactSsse3(const char* line, std::size_t size, char* text,
                         std::size_t& stop);
void scatterMappedSsse3(std::size_t stride, std::size_t length,
                        const char* text, char* head);

std::size_t compactAvx2(const char* line, std::size_t size, char* text,
                        std::size_t& stop);
std::size_t scatterPassesAvx2(std::size_t stride, std::size_t count,
                              std::size_t limit, const char* text,
                              std::size_t length, char* head);
void scatterMappedAvx2(std::size_t stride, std::size_t length, const char* text,
                       char* head);

std::size_t compactAvx512Vbmi2(const char* line, std::size_t size, char* text,
                               std::size_t& stop);
std::size_t scatterPassesAvx512Vbmi2(std::size_t stride, std::size_t count,
                                     std::size_t limit, const char* text,
                                     std::size_t length, char* head);
void scatterMappedAvx512Vbmi2(std::size_t stride, std::size_t length,
                              const char* text, char* head);
#endif

}  // namespace stridecipher

#endif  // STRIDECIPHER_KERNELS_SETS_H_
