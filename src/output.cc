/*
 * Repeats partial writes until the whole range is out or one fails.
 */
#include "output.h"

#include <cerrno>

void Output::write(const char* data, std::size_t size) {
  while (size > 0 && error_ == 0) {
    const ssize_t count = sink_.write(data, size);
    if (count <= 0) {
      // A count of 0 sets no errno, so EIO marks the failure.
      error_ = count < 0 ? errno : EIO;
      return;
    }
    data += count;
    size -= static_cast<std::size_t>(count);
  }
}
