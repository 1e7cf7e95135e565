// What the library needs of a C library, for WebAssembly, which has none:
// the memory and string functions, errno, getenv, and malloc and free over
// the module's linear memory, which grows on demand and never shrinks. The
// headers in include/ declare them in place of the system's. The module
// runs on one thread.
#include <errno.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {

int errno = 0;

void* memcpy(void* dst, const void* src, size_t size) {
  // With bulk memory, one memory.copy instruction.
  __builtin_memcpy(dst, src, size);
  return dst;
}

void* memmove(void* dst, const void* src, size_t size) {
  __builtin_memmove(dst, src, size);
  return dst;
}

void* memset(void* dst, int byte, size_t size) {
  __builtin_memset(dst, byte, size);
  return dst;
}

int memcmp(const void* a, const void* b, size_t size) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < size; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

const void* memchr(const void* bytes, int byte, size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  const auto wanted = static_cast<unsigned char>(byte);
  size_t i = 0;
  // Eight bytes at a time: a byte of x is zero where p holds wanted, and
  // (x - 0x01..) & ~x & 0x80.. is nonzero just where some byte of x is.
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const uint64_t spread = kOnes * wanted;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    __builtin_memcpy(&word, p + i, 8);
    const uint64_t x = word ^ spread;
    if (((x - kOnes) & ~x & kHighs) != 0) break;
  }
  for (; i < size; ++i) {
    if (p[i] == wanted) return p + i;
  }
  return nullptr;
}

void* memrchr(const void* bytes, int byte, size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  const auto wanted = static_cast<unsigned char>(byte);
  while (size > 0) {
    if (p[--size] == wanted) return const_cast<unsigned char*>(p + size);
  }
  return nullptr;
}

int strcmp(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

size_t strlen(const char* text) {
  size_t size = 0;
  while (text[size] != '\0') ++size;
  return size;
}

// No environment: the kernels are the portable ones, as no variable names
// others.
char* getenv(const char* /*name*/) { return nullptr; }

}  // extern "C"

namespace {

// A block of the heap: its size, header included, a multiple of kAlign, and
// while it is free the next free block, in address order.
struct Block {
  size_t size;
  Block* next;
};

constexpr size_t kAlign = 16;
constexpr size_t kHeader = kAlign;  // keeps the memory given aligned
constexpr size_t kPage = 65536;     // WebAssembly's page

extern "C" unsigned char __heap_base;  // NOLINT: the linker's name

Block* free_list = nullptr;
// The end of what the heap has taken of memory, 0 before it takes any.
// Counted in 64 bits: all of wasm32's memory ends at 2^32, which a
// pointer's 32 bits would make 0 again.
uint64_t heap_end = 0;

// The end of the module's memory as it is now.
uint64_t memoryEnd() { return uint64_t{__builtin_wasm_memory_size(0)} * kPage; }

// Adds memory for at least size bytes to the free list; false where the
// memory cannot grow.
bool growHeap(size_t size) {
  if (heap_end == 0) {
    heap_end = (reinterpret_cast<uintptr_t>(&__heap_base) + kAlign - 1) &
               ~uintptr_t{kAlign - 1};
  }
  const uint64_t room = memoryEnd() - heap_end;
  if (room < size) {
    const auto pages = static_cast<size_t>((size - room + kPage - 1) / kPage);
    if (__builtin_wasm_memory_grow(0, pages) == static_cast<size_t>(-1))
      return false;
  }
  const uint64_t new_end = memoryEnd();
  // Linear memory's addresses are its offsets: the new pages begin here.
  auto* block = reinterpret_cast<Block*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<uintptr_t>(heap_end));
  block->size = static_cast<size_t>(new_end - heap_end);
  heap_end = new_end;
  free(reinterpret_cast<unsigned char*>(block) + kHeader);
  return true;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  if (size > SIZE_MAX / 2) return nullptr;
  const size_t need = (size + kHeader + kAlign - 1) & ~(kAlign - 1);
  for (;;) {
    for (Block** link = &free_list; *link != nullptr; link = &(*link)->next) {
      Block* block = *link;
      if (block->size < need) continue;
      if (block->size - need >= 2 * kAlign) {
        // The rest stays free, where the block was in the list.
        auto* rest = reinterpret_cast<Block*>(
            reinterpret_cast<unsigned char*>(block) + need);
        rest->size = block->size - need;
        rest->next = block->next;
        *link = rest;
        block->size = need;
      } else {
        *link = block->next;
      }
      return reinterpret_cast<unsigned char*>(block) + kHeader;
    }
    if (!growHeap(need)) return nullptr;
  }
}

void free(void* memory) {
  if (memory == nullptr) return;
  auto* block =
      reinterpret_cast<Block*>(static_cast<unsigned char*>(memory) - kHeader);
  Block** link = &free_list;
  while (*link != nullptr && *link < block) link = &(*link)->next;
  Block* after = *link;
  // Merged with the free blocks that touch it, after it and before it.
  if (after != nullptr &&
      reinterpret_cast<unsigned char*>(block) + block->size ==
          reinterpret_cast<unsigned char*>(after)) {
    block->size += after->size;
    block->next = after->next;
  } else {
    block->next = after;
  }
  *link = block;
  if (link != &free_list) {
    // link is the next field of the block before.
    auto* before = reinterpret_cast<Block*>(
        reinterpret_cast<unsigned char*>(link) - offsetof(Block, next));
    if (reinterpret_cast<unsigned char*>(before) + before->size ==
        reinterpret_cast<unsigned char*>(block)) {
      before->size += block->size;
      before->next = block->next;
    }
  }
}

}  // extern "C"
