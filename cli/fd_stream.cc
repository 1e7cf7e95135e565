#include "fd_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace stridecipher {
namespace {

// Calls the system call in call again while it fails with EINTR.
template <typename Call>
ssize_t retry(Call call) {
  ssize_t result;
  do result = call();
  while (result < 0 && errno == EINTR);
  return result;
}

bool isStreamSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
         type == SOCK_STREAM;
}

}  // namespace

FdSource::FdSource(int fd, bool exact) : fd_(fd) {
  struct stat status {};
  if (!exact || fstat(fd, &status) != 0) return;
  if (S_ISREG(status.st_mode)) {
    mode_ = Mode::kSeek;
  } else if (S_ISFIFO(status.st_mode)) {
    if (pipe2(tee_pipe_, O_CLOEXEC) == 0) mode_ = Mode::kTee;
  } else if (S_ISSOCK(status.st_mode) && isStreamSocket(fd)) {
    mode_ = Mode::kPeek;
  }
}

FdSource::~FdSource() {
  if (mode_ != Mode::kTee) return;
  close(tee_pipe_[0]);
  close(tee_pipe_[1]);
}

ssize_t FdSource::read(char* buffer, std::size_t size) {
  if (mode_ == Mode::kTee || mode_ == Mode::kPeek) {
    // The reader reads again only once it has used all it was given, so
    // what the last read looked at is consumed now, and the next bytes are
    // looked at in their turn.
    // Whatever part of it a failed consume took, it is not to be taken
    // again when the reader hands back what it did not use.
    const bool consumed = consume(looked_, buffer, size);
    looked_ = 0;
    if (!consumed) return -1;
    const ssize_t count = lookAhead(buffer, size);
    if (count > 0) {
      looked_ = static_cast<std::size_t>(count);
      buffer_ = buffer;
      size_ = size;
    }
    // A descriptor that refuses to be looked into is read as it comes.
    if (count >= 0 || (errno != EINVAL && errno != EOPNOTSUPP)) return count;
    mode_ = Mode::kRead;
  }
  return retry([&] { return ::read(fd_, buffer, size); });
}

bool FdSource::unread(std::size_t count) {
  switch (mode_) {
    case Mode::kSeek:
      return count == 0 ||
             retry([&] {
               return lseek(fd_, -static_cast<off_t>(count), SEEK_CUR);
             }) >= 0;
    case Mode::kTee:
    case Mode::kPeek: {
      // Only the bytes used leave the descriptor, and never more than were
      // looked at: after a failed read, none were.
      const std::size_t used = looked_ > count ? looked_ - count : 0;
      looked_ = 0;
      return consume(used, buffer_, size_);
    }
    case Mode::kRead:
      break;
  }
  return true;
}

bool FdSource::ready() {
  if (regular_ < 0) {
    struct stat status {};
    regular_ = fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) ? 1 : 0;
  }
  if (regular_ == 1) return true;
  // Input, its end or an error: a read returns at once. So does one that
  // poll cannot answer for.
  pollfd input{fd_, POLLIN, 0};
  return poll(&input, 1, 0) != 0;
}

ssize_t FdSource::lookAhead(char* buffer, std::size_t size) {
  if (mode_ == Mode::kPeek)
    return retry([&] { return recv(fd_, buffer, size, MSG_PEEK); });
  // tee waits for input as read does, and copies what is there, up to size
  // bytes, into the pipe of our own, from which it is read whole.
  const ssize_t count = retry([&] { return tee(fd_, tee_pipe_[1], size, 0); });
  for (ssize_t copied = 0; copied < count;) {
    const ssize_t got = retry([&] {
      return ::read(tee_pipe_[0], buffer + copied,
                    static_cast<std::size_t>(count - copied));
    });
    if (got <= 0) return -1;
    copied += got;
  }
  return count;
}

bool FdSource::consume(std::size_t count, char* buffer,
                       std::size_t size) const {
  while (count > 0) {
    const ssize_t got =
        retry([&] { return ::read(fd_, buffer, count < size ? count : size); });
    if (got <= 0) {
      // Bytes that were there to look at are gone: another reader took them.
      if (got == 0) errno = EIO;
      return false;
    }
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

ssize_t FdFile::readAt(char* buffer, std::size_t size, std::int64_t offset) {
  return retry([&] { return pread(fd_, buffer, size, offset); });
}

bool FdFile::locate(std::int64_t& offset, std::int64_t& size) {
  struct stat status {};
  if (fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const off_t at = retry([&] { return lseek(fd_, 0, SEEK_CUR); });
  if (at < 0) return false;
  offset = at;
  size = status.st_size;
  return true;
}

bool FdFile::seekTo(std::int64_t offset) {
  return !shared_ || retry([&] { return lseek(fd_, offset, SEEK_SET); }) >= 0;
}

ssize_t FdSink::write(const char* data, std::size_t size) {
  return retry([&] { return ::write(fd_, data, size); });
}

}  // namespace stridecipher
