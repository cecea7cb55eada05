// Keeps a process's latch sequence on the io bus whole against the kit's other
// processes on the same UART. The registers have no lock of their own, so one
// process's "LCR = 0x80 ... LCR restored" could interleave with another's and
// leave DLAB set for good. Each masked section, and each latch sequence (from the
// LCR write that sets the access bit, where this process last saw it clear, to
// the LCR write that clears it), holds an exclusive flock(2) on the UART's lock
// file. Every wait for it is bounded: a holder that /proc/locks and its
// /proc/PID/stat show stopped (Ctrl-Z, a debugger) is gone past after
// STOPPED_BOUND_NS; one that runs, however slowly, is waited for up to
// RUNNING_BOUND_NS. Past either the process goes ahead without the lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace rk::host {

class latch_lock {
 public:
  static constexpr long STOPPED_BOUND_NS = 20'000'000;     // 20 ms
  static constexpr long RUNNING_BOUND_NS = 2'000'000'000;  // 2 s

  // The lock file of the UART at base: /run/ratekit-io-0xBASE.lock.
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

 private:
  void acquire();
  void release();
  pid_t holder() const;  // the process /proc/locks names as holding the file; 0 none

  int fd_ = -1;
  char id_[64] = "";  // the file as /proc/locks names it: "MAJ:MIN:INODE"
  bool held_ = false;
  bool in_sequence_ = false;
  bool holder_stopped_ = false;  // the last wait ended at a stopped holder: look at once
  std::uint8_t last_lcr_ = 0;    // LCR as this process last read or wrote it
};

}  // namespace rk::host
