// The simulated PC as one process sees it: the shared state file attached, the
// CPU lock, port decoding onto the four UARTs, and the access trace. Every
// process of the kit (and pcsim) attaches its own machine; they all share one
// state. The register model is uart.h's; the file's layout and checks state.h's.
#pragma once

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
  static std::unique_ptr<machine> attach_from_env(std::string& error);

  // The state file at `where`, traced to trace_path unless it is null or empty.
  static std::unique_ptr<machine> attach(const state_location& where, const char* trace_path,
                                         std::string& error);

  machine(const machine&) = delete;
  machine& operator=(const machine&) = delete;
  ~machine();

  // The CPU lock. The caller never calls lock() while it holds it, and holds it
  // around every in(), out(), reset() and com() below. A process that died
  // holding it leaves it free and the state consistent (every access is one
  // whole register write). Signal-safe.
  void lock();
  void unlock();

  // One 8-bit port access, traced. An unmapped port reads 0xFF and drops writes.
  // Signal-safe.
  std::uint8_t in(std::uint16_t port);
  void out(std::uint16_t port, std::uint8_t value);

  // Power-on state for every UART, line captures emptied. Not traced.
  void reset();

  // A UART's state for display and tests, untraced: n 0..3 for COM1..COM4.
  const uart& com(int n) const;

  const std::string& path() const { return path_; }

 private:
  machine(pc_state* state, std::string path);

  pc_state* state_;
  trace_file trace_;
  std::string path_;
};

// Port base of COMn, n 1..4; 0 for any other n.
std::uint16_t com_base(int n);

// CLOCK_MONOTONIC in nanoseconds, the clock every process shares. Signal-safe.
std::int64_t monotonic_ns();

}  // namespace rk::sim
