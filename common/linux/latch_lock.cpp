#include "latch_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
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

// The state letter of /proc/PID/stat (after the last ')'): T stopped, t traced.
// Signal-safe.
bool stopped(pid_t pid) {
  char path[32] = "/proc/";
  char digits[12];
  char* d = digits + sizeof digits;
  *--d = '\0';
  for (unsigned long v = static_cast<unsigned long>(pid); v != 0 || *d == '\0'; v /= 10) {
    *--d = char('0' + v % 10);
  }
  std::strncat(path, d, sizeof path - std::strlen(path) - 1);
  std::strncat(path, "/stat", sizeof path - std::strlen(path) - 1);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char text[512];
  ssize_t n = read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) {
    return false;
  }
  text[n] = '\0';
  const char* paren = std::strrchr(text, ')');
  return paren != nullptr && paren[1] == ' ' && (paren[2] == 'T' || paren[2] == 't');
}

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
  std::snprintf(id_, sizeof id_, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  return true;
}

// One line of /proc/locks: "1: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF";
// a waiter's line has "->" after the number and is passed over.
pid_t latch_lock::holder() const {
  int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  pid_t found = 0;
  char line[256];
  std::size_t length = 0;
  char buffer[1024];
  ssize_t n;
  while (found == 0 && (n = read(fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < n && found == 0; i++) {
      if (buffer[i] != '\n') {
        if (length < sizeof line - 1) {
          line[length++] = buffer[i];
        }
        continue;
      }
      line[length] = '\0';
      length = 0;
      char* words[6] = {};
      int count = 0;
      char* save = nullptr;
      for (char* w = strtok_r(line, " ", &save); w != nullptr && count < 6;
           w = strtok_r(nullptr, " ", &save)) {
        words[count++] = w;
      }
      if (count == 6 && std::strcmp(words[1], "FLOCK") == 0 && std::strcmp(words[5], id_) == 0) {
        long pid = 0;
        for (const char* c = words[4]; *c >= '0' && *c <= '9' && pid < 1'000'000'000; c++) {
          pid = pid * 10 + (*c - '0');
        }
        found = static_cast<pid_t>(pid);
      }
    }
  }
  ::close(fd);
  return found;
}

// A holder that is stopped is looked at after STOPPED_BOUND_NS of waiting (at
// once when the last wait ended at one), and gone past; a running one is waited
// for up to RUNNING_BOUND_NS.
void latch_lock::acquire() {
  if (fd_ < 0 || held_) {
    return;
  }
  long start = now_ns();
  long look = holder_stopped_ ? start : start + STOPPED_BOUND_NS;
  for (;;) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      holder_stopped_ = false;
      return;
    }
    long now = now_ns();
    if ((errno != EWOULDBLOCK && errno != EINTR) || now - start >= RUNNING_BOUND_NS) {
      return;  // go ahead without it
    }
    if (now >= look) {
      pid_t pid = holder();
      if (pid > 0 && stopped(pid)) {
        holder_stopped_ = true;
        return;  // go ahead without it
      }
      look = now + STOPPED_BOUND_NS;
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
