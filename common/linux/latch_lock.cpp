#include "latch_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "ports.h"
#include "syscall.h"

namespace rk::host {

namespace {

long now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1'000'000'000L + t.tv_nsec;
}

constexpr long POLL_NS = 100'000;  // how often a waiter looks again

}  // namespace

std::string latch_lock::path_for(std::uint16_t base) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  unsigned value = base;
  do {
    hex.insert(hex.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "/run/ratekit-io-0x" + hex + ".lock";
}

bool latch_lock::open(const std::string& path, std::string& error) {
  // flock works on a descriptor opened for reading alone, so a process that may
  // not create the file (CAP_SYS_RAWIO without root) can still use root's.
  int fd = retry_eintr([&] {
    return ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  });
  if (fd < 0 && errno == EACCES) {
    fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  }
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
    ::close(fd);
    error = path + ": not a regular file of root's";
    return false;
  }
  fd_ = fd;
  return true;
}

void latch_lock::acquire() {
  if (fd_ < 0 || held_) {
    return;
  }
  long deadline = now_ns() + (waited_out_ ? 0 : WAIT_BOUND_NS);
  for (;;) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      waited_out_ = false;
      return;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || now_ns() >= deadline) {
      waited_out_ = true;  // go ahead without it
      return;
    }
    timespec pause{0, POLL_NS};
    nanosleep(&pause, nullptr);
  }
}

void latch_lock::release() {
  if (held_) {
    flock(fd_, LOCK_UN);
    held_ = false;
  }
}

void latch_lock::section_begins() {
  acquire();
}

void latch_lock::section_ends() {
  if (!in_sequence_) {
    release();
  }
}

void latch_lock::lcr_read(std::uint8_t value) {
  last_lcr_ = value;
}

void latch_lock::lcr_written(std::uint8_t value) {
  bool dlab = value & UART_LCR_DLAB;
  if (dlab && !(last_lcr_ & UART_LCR_DLAB)) {
    in_sequence_ = true;
    acquire();  // a write outside a masked section still starts a held sequence
  } else if (!dlab) {
    in_sequence_ = false;
  }
  last_lcr_ = value;
}

}  // namespace rk::host
