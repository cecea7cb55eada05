// A pseudo-terminal pair for the tty bus tests: the test keeps the master and
// one descriptor of the slave (so the slave's settings persist between programs
// that open it by name), and reads and sets the slave's termios directly, as
// another program on the same device would.
#pragma once

#include <asm/termbits.h>

#include <string>

namespace rktest {

class pty {
 public:
  pty();  // fails the test (ADD_FAILURE) when no pty can be had
  ~pty();
  pty(const pty&) = delete;
  pty& operator=(const pty&) = delete;

  const std::string& path() const { return path_; }  // the slave, e.g. /dev/pts/3

  termios2 get() const;
  void set(const termios2& t) const;

  // Sets both speeds, the rest left alone: through stty (a Bnnn code) or, with
  // bother, by TCSETS2 with BOTHER as a program asking for any speed would.
  void set_speed(speed_t speed, bool bother = false) const;
  void set_cflag(tcflag_t on, tcflag_t off) const;

  speed_t speed() const { return get().c_ospeed; }

  // Everything the slave side has sent so far, read from the master.
  std::string drain() const;

  // Bytes arriving at the slave side, written to the master; returns once the
  // slave can read them (the kernel hands them over asynchronously).
  void send(const std::string& bytes) const;

  // Closes the master (and the test's slave descriptor): the kernel hangs up
  // the slave, and every program that has it open then gets EIO from it.
  void hang_up();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Two snapshots of a device hold the same settings, field by field so that a
// failure names the field; with speed false the speeds are left out.
void expect_same_settings(const termios2& a, const termios2& b, bool speed = true);

// Runs stty from coreutils on a device: "stty -F PATH ARGS...". Returns stdout;
// a failure fails the test.
std::string stty(const std::string& path, const std::string& args);

}  // namespace rktest
