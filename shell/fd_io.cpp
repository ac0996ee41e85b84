/*
 * Repeats write(2) and read(2), advancing by the count each call reports, until the buffer is used
 * up, the file ends or a real error comes.
 */
#include "shell/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel {

Result<void> WriteAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    // write(2) returns 0 for a non-empty buffer only on odd devices; looping
    // on it would never end.
    if (n == 0) return fail("write wrote nothing");
    // After a short write of 3 bytes out of 10, the span holds the remaining 7 for the next round.
    data = data.subspan(static_cast<size_t>(n));
  }
  return ok();
}

Result<void> WriteAll(int fd, std::string_view data) {
  return WriteAll(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<size_t> ReadFull(int fd, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    // The loop never asks for 0 bytes, so 0 means end of file here.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace qel
