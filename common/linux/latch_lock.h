// Keeps a process's latch sequence on the io bus whole against the kit's other
// processes on the same port. The registers have no lock of their own, so one
// process's "LCR = 0x80 ... LCR restored" could interleave with another's and
// leave DLAB set for good. Each masked section, and each latch sequence (from the
// LCR write that sets the access bit, where this process last saw it clear, to
// the LCR write that clears it), holds an exclusive flock(2) on the port's lock
// file. A wait for it is bounded: past WAIT_BOUND_NS the process goes ahead
// without it, and does not wait again until it has had the lock once more, so a
// holder stopped inside its sequence costs each other process one such wait.
#pragma once

#include <cstdint>
#include <string>

namespace rk::host {

class latch_lock {
 public:
  static constexpr long WAIT_BOUND_NS = 200'000'000;  // 200 ms

  // The lock file of the port at base: /run/ratekit-io-0xBASE.lock.
  static std::string path_for(std::uint16_t base);

  // Opens the lock file, creating it (mode 0644) where this process may; a file
  // that is not a regular file owned by root is refused. false and error
  // ("PATH: why") when there is none to be had; the lock then does nothing.
  bool open(const std::string& path, std::string& error);

  // Signal-safe, each of them.
  void section_begins();
  void section_ends();
  void lcr_read(std::uint8_t value);
  void lcr_written(std::uint8_t value);

  bool held() const { return held_; }

 private:
  void acquire();
  void release();

  int fd_ = -1;
  bool held_ = false;
  bool in_sequence_ = false;
  bool waited_out_ = false;    // the last wait ran out: do not wait again until held
  std::uint8_t last_lcr_ = 0;  // LCR as this process last read or wrote it
};

}  // namespace rk::host
