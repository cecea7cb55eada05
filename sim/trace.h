// RATEKIT_TRACE: one line per port access, from every process attached to the
// machine, in one format that tests and people read alike:
//   PID in 0x2fb 0x03
//   PID out 0x2fb 0x80
// The file is opened once, when the machine is attached, the way a file named by
// the environment must be in a shared directory; a line is formatted by hand into
// a stack buffer and written in one non-blocking append, waiting a short bound at
// most for a slow reader, so tracing is signal-safe and never stalls or ends a
// tool.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace rk::sim {

enum class op { in, out };  // a read or a write

// The line for one access, with its line end; returns its length. Signal-safe.
constexpr std::size_t TRACE_LINE_MAX = 40;
std::size_t format_trace(char (&line)[TRACE_LINE_MAX], pid_t pid, op kind, std::uint16_t port,
                         std::uint8_t value);

class trace_file {
 public:
  trace_file() = default;
  trace_file(const trace_file&) = delete;
  trace_file& operator=(const trace_file&) = delete;
  ~trace_file();

  // Opens FILE for appending, creating it 0600; false and "trace file FILE: why"
  // when it cannot be. In a sticky or other-writable directory a symbolic link is
  // followed only when it belongs to this user or to the directory's owner, and a
  // file found there must belong to one of them and have no other link. Never
  // waits (a FIFO nobody reads is refused).
  bool open(const char* path, std::string& error);

  // Appends the line for one access. A write that fails (a full disk, a reader
  // that left or that takes nothing for 100 ms) turns tracing off for good with
  // one line on stderr; no SIGPIPE is raised. Signal-safe.
  void write(op kind, std::uint16_t port, std::uint8_t value);

 private:
  void stop(const char* why);

  std::atomic<int> fd_{-1};
  bool fifo_ = false;    // a pipe or FIFO: its writes could raise SIGPIPE
  std::string warning_;  // "PROGRAM: trace file FILE: ", for stop()
};

}  // namespace rk::sim
