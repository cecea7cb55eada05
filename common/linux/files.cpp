// File services on Linux: plain descriptors, bytes untranslated. A file is only
// ever opened as it exists: no flag here creates or truncates one.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstddef>

#include "os.h"
#include "syscall.h"

namespace rk {

namespace {
// The access code in the low bits of an open mode: 0 read, 1 write, 2 both.
constexpr unsigned OPEN_ACCESS = 0x0003;

// A count that the int result can carry.
std::size_t clamp_count(unsigned count) {
  return count > unsigned(INT_MAX) ? std::size_t(INT_MAX) : std::size_t(count);
}
}  // namespace

int open(const char* path, unsigned mode) {
  int access;
  switch (mode & OPEN_ACCESS) {
    case 0:
      access = O_RDONLY;
      break;
    case 1:
      access = O_WRONLY;
      break;
    case OPEN_RDWR:
      access = O_RDWR;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  const char* name = path != nullptr ? path : "";
  return host::retry_eintr([&] { return ::open(name, access | O_NOCTTY | O_CLOEXEC); });
}

long lseek(int handle, long offset, int origin) {
  // The origins 0, 1, 2 (start, current position, end) are SEEK_SET, SEEK_CUR and
  // SEEK_END as they are.
  return ::lseek(handle, off_t(offset), origin);
}

int read(int handle, void* buffer, unsigned count) {
  std::size_t n = clamp_count(count);
  return int(host::retry_eintr([&] { return ::read(handle, buffer, n); }));
}

int write(int handle, const void* buffer, unsigned count) {
  const char* next = static_cast<const char*>(buffer);
  std::size_t left = clamp_count(count);
  std::size_t stored = 0;
  // A pipe, a signal or a size limit can take less than all: go on from there
  // until the system refuses more.
  while (left > 0) {
    ssize_t n = host::retry_eintr([&] { return ::write(handle, next, left); });
    if (n <= 0) {
      break;
    }
    next += n;
    left -= std::size_t(n);
    stored += std::size_t(n);
  }
  if (stored == 0 && count > 0) {
    return -1;
  }
  return int(stored);
}

int close(int handle) {
  return ::close(handle);
}

}  // namespace rk
