// The simulated PC's state file: its layout, where it lives, how it is created
// and the checks that decide whether a file found there may be trusted. What the
// bytes mean while the machine runs belongs to machine.h and uart.h.
#pragma once

#include <cstdint>
#include <string>

#include "cpu_lock.h"
#include "timeline.h"
#include "uart.h"

namespace rk::sim {

constexpr std::uint32_t STATE_MAGIC = 0x43504b52;  // "RKPC" in the file's first bytes
// Raised whenever the layout below changes, so an old file is refused, not misread.
constexpr std::uint32_t STATE_VERSION = 3;

struct pc_state {
  std::uint32_t magic;
  std::uint32_t version;
  // The CPU lock, so every process's port accesses and masked sections exclude
  // one another; a holder that dies or is gone does not leave the machine locked
  // or its registers half set (cpu_lock.h).
  cpu_lock cpu;
  uart com[UART_COUNT];        // COM1, COM2, COM3, COM4
  timeline lines[UART_COUNT];  // each port's line-setting changes, in the same order
};

// RATEKIT_SIM when set and not empty; otherwise $XDG_RUNTIME_DIR/ratekit/pc, or
// /tmp/ratekit-UID/pc without XDG_RUNTIME_DIR. `own_dir` tells whether the
// directory is ours to create and check (the default) or the user's (RATEKIT_SIM).
struct state_location {
  std::string path;
  std::string dir;
  bool own_dir;
};
state_location state_location_from_env();

// Maps the state file shared, creating it in power-on state when it does not
// exist yet. Creation is race-free: a fully initialised temporary file is linked
// into place, and when another process won, its file is used. A file that fails
// a check is refused with "simulated PC PATH: why" and never modified; so is one
// whose lock word is no lock, unless `repair_lock` (pcsim reset) lets it through.
// The file stays open on *fd (close-on-exec), so the machine can tell later
// whether it was truncated or replaced.
pc_state* map_state(const state_location& where, bool repair_lock, int* fd, std::string& error);
void unmap_state(pc_state* state);

// Power-on state of every UART, timelines emptied; the lock is left alone.
void reset_state(pc_state& state);

}  // namespace rk::sim
