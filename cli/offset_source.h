// A file read at offsets, by the threads of -j.
#ifndef STRIDECIPHER_OFFSET_SOURCE_H_
#define STRIDECIPHER_OFFSET_SOURCE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace stridecipher {

// A regular file, read at offsets by several threads at once, beside the
// reads of a ByteSource that go on from its own offset.
class OffsetSource {
 public:
  // Reads up to size bytes (size >= 1) at offset into buffer. Returns how
  // many, 0 at the end of the file, or -1 with errno set.
  virtual ssize_t readAt(char* buffer, std::size_t size,
                         std::int64_t offset) = 0;

  // Whether it can be read at offsets: then sets offset to where its own
  // reads stand and size to its size.
  virtual bool locate(std::int64_t& offset, std::int64_t& size) = 0;

  // Moves its own reads' offset to offset, where a reader after us is to go
  // on; false, with errno set, where that failed.
  virtual bool seekTo(std::int64_t offset) = 0;

  // Whether a reader after us goes on from where seekTo leaves it: where
  // not, where the input taken ends is worth no work to find.
  virtual bool passesOn() const { return true; }

 protected:
  ~OffsetSource() = default;
};

}  // namespace stridecipher

#endif  // STRIDECIPHER_OFFSET_SOURCE_H_
