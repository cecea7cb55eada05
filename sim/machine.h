// The simulated PC as one process sees it: the shared state file attached, the
// CPU lock, port decoding onto the four UARTs, and the access trace. Every
// process of the kit (and pcsim) attaches its own machine; they all share one
// state. The register model is uart.h's; the file's layout and checks state.h's;
// the lock's protocol cpu_lock.h's.
//
// A machine whose file is truncated, replaced, removed or overwritten under it is
// gone: it says so once on stderr, naming the file, and from then on its lock does
// nothing, its ports read 0xFF and take no writes (a truncation is caught as the
// SIGBUS it causes, so it never ends the process).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "state.h"
#include "trace.h"
#include "uart.h"

namespace rk::sim {

class machine {
 public:
  // The machine RATEKIT_SIM names (or the default state file), traced to
  // RATEKIT_TRACE when that is set. nullptr and the reason when it cannot be
  // attached.
  static std::unique_ptr<machine> attach_from_env(std::string& error, bool repair_lock = false);

  // The state file at `where`, traced to trace_path unless it is null or empty.
  // With repair_lock (pcsim reset), a lock word that is no lock is made a free
  // lock instead of refusing the file.
  static std::unique_ptr<machine> attach(const state_location& where, const char* trace_path,
                                         std::string& error, bool repair_lock = false);

  machine(const machine&) = delete;
  machine& operator=(const machine&) = delete;
  ~machine();

  // The CPU lock. The caller never calls lock() while it holds it, and holds it
  // around every in(), out(), reset() and com() below. lock() waits about a
  // second at most; past that it writes one line naming the holder and whether it
  // is alive or stopped, and ends the process with status 2. A holder that is gone
  // is recovered: each LCR it changed in its section is put back as the section
  // found it. From an LCR write that sets DLAB to the one that clears it again,
  // unlock() keeps the machine for this thread (for LATCH_HOLD_NS at most), so
  // another process's accesses never fall inside a latch sequence. Signal-safe.
  void lock();
  void unlock();

  // lock() at tick time: waits TICK_WAIT_NS at most, and the holder's release
  // keeps the machine for it. False when another process still holds the machine;
  // the caller tries again later. Signal-safe.
  bool try_lock();

  // True once the machine is gone (see above). Signal-safe.
  bool lost() const { return lost_.load(std::memory_order_relaxed); }

  // Called once, when the machine is found gone, possibly at tick time or in a
  // SIGBUS handler: fn must be signal-safe.
  void on_lost(void (*fn)()) { on_lost_ = fn; }

  // One 8-bit port access, traced. An unmapped port reads 0xFF and drops writes.
  // Signal-safe.
  std::uint8_t in(std::uint16_t port);
  void out(std::uint16_t port, std::uint8_t value);

  // Power-on state for every UART, line captures emptied. Not traced.
  void reset();

  // A UART's state for display and tests, untraced: n 0..3 for COM1..COM4.
  const uart& com(int n) const;

  // The same UART's timeline of line-setting changes (timeline.h).
  const timeline& line_timeline(int n) const;

  // The lock's state (its latest recovery) for display and tests.
  const cpu_lock& cpu() const;

  const std::string& path() const { return path_; }

 private:
  machine(pc_state* state, int fd, std::string path);

  bool usable();
  void become_lost(const char* why);
  friend void on_bus_error(int, siginfo_t*, void*);
  friend void end_latches();

  pc_state* state_;
  int fd_;  // the state file, kept open to tell a truncation or replacement
  trace_file trace_;
  std::string path_;
  std::string real_path_;  // absolute, as /proc/PID/maps names it
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<bool> lost_{false};
  std::atomic<bool> blocked_{false};         // the last try_lock() found it held
  std::atomic<std::int64_t> checked_at_{0};  // when the file was last looked at
  void (*on_lost_)() = nullptr;
};

// Port base of COMn, n 1..4; 0 for any other n.
std::uint16_t com_base(int n);

// CLOCK_MONOTONIC in nanoseconds, the clock every process shares. Signal-safe.
std::int64_t monotonic_ns();

}  // namespace rk::sim
