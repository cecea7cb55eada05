#include "std_descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "syscall.h"

namespace rk::host {

bool open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor is the one just found closed.
    int flags = (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY;
    int opened = retry_eintr([&] { return ::open("/dev/null", flags); });
    if (opened != fd) {
      if (opened >= 0) {
        ::close(opened);
      }
      return false;
    }
  }
  return true;
}

}  // namespace rk::host
