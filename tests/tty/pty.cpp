/*
 * Opens a pseudo-terminal pair and works it from both ends: termios calls go to the slave
 * descriptor, while bytes are written to and read from the master. Changes to settings read the
 * whole termios2, alter some fields and write it back, so the rest survives. Failures are recorded
 * as non-fatal gtest failures, so the caller runs on.
 */
#include "pty.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "process.h"

namespace rktest {

pty::pty() {
  // O_CLOEXEC keeps the master out of programs the tests exec; an inherited copy would stop
  // hang_up() from hanging up the slave.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    ADD_FAILURE() << "posix_openpt: " << std::strerror(errno);
    return;
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    ADD_FAILURE() << "ptsname: " << std::strerror(errno);
    return;
  }
  path_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    ADD_FAILURE() << path_ << ": " << std::strerror(errno);
  }
  // Lets drain() stop with EAGAIN once the master is empty instead of blocking.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

pty::~pty() {
  if (slave_ >= 0) {
    close(slave_);
  }
  if (master_ >= 0) {
    close(master_);
  }
}

void pty::hang_up() {
  if (slave_ >= 0) {
    close(slave_);
    // The destructor must not close this number again, as it may by then belong to another file.
    slave_ = -1;
  }
  if (master_ >= 0) {
    close(master_);
    master_ = -1;
  }
}

termios2 pty::get() const {
  termios2 t{};
  EXPECT_EQ(ioctl(slave_, TCGETS2, &t), 0) << std::strerror(errno);
  return t;
}

void pty::set(const termios2& t) const {
  EXPECT_EQ(ioctl(slave_, TCSETS2, &t), 0) << std::strerror(errno);
}

void pty::set_speed(speed_t speed, bool bother) const {
  if (!bother) {
    stty(path_, std::to_string(speed));
    return;
  }
  termios2 t = get();
  // With the CIBAUD bits zero, the input speed follows the output speed.
  t.c_cflag = (t.c_cflag & ~(CBAUD | CIBAUD)) | BOTHER;
  t.c_ispeed = t.c_ospeed = speed;
  set(t);
}

void pty::set_cflag(tcflag_t on, tcflag_t off) const {
  termios2 t = get();
  // A bit in both masks ends up set.
  t.c_cflag = (t.c_cflag & ~off) | on;
  set(t);
}

void pty::send(const std::string& bytes) const {
  EXPECT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  // Polling consumes nothing; in canonical mode the slave turns readable only once a line is
  // complete.
  pollfd p{slave_, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1) << "the bytes never reached the slave";
}

std::string pty::drain() const {
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return bytes;
}

void expect_same_settings(const termios2& a, const termios2& b, bool speed) {
  constexpr tcflag_t speed_bits = CBAUD | CIBAUD;
  EXPECT_EQ(a.c_iflag, b.c_iflag);
  EXPECT_EQ(a.c_oflag, b.c_oflag);
  EXPECT_EQ(a.c_lflag, b.c_lflag);
  EXPECT_EQ(a.c_cflag & ~speed_bits, b.c_cflag & ~speed_bits);
  EXPECT_EQ(a.c_line, b.c_line);
  EXPECT_EQ(std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc), 0);
  if (speed) {
    EXPECT_EQ(a.c_cflag & speed_bits, b.c_cflag & speed_bits);
    EXPECT_EQ(a.c_ispeed, b.c_ispeed);
    EXPECT_EQ(a.c_ospeed, b.c_ospeed);
  }
}

std::string stty(const std::string& path, const std::string& args) {
  // The path travels as $0, so the shell never splits it, while args is pasted in to be split:
  // "9600 -cstopb" becomes two words.
  result r = run({"/bin/sh", "-c", "exec stty -F \"$0\" " + args, path});
  EXPECT_EQ(r.status, 0) << "stty -F " << path << " " << args << ": " << r.err;
  return r.out;
}

}  // namespace rktest
