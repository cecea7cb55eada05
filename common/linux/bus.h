// The seam between a port access and the machine it reaches. One implementation
// per file (bus_tty.cpp, bus_io.cpp here; the simulated PC's in sim/bus_sim.cpp),
// chosen by RATEKIT_BUS the first time a port is touched. Masking, ticks and the
// register map live elsewhere.
#pragma once

#include <spawn.h>

#include <cstdint>
#include <string>

namespace rk::host {

class bus {
 public:
  virtual ~bus() = default;

  // One 8-bit access. Called from the main flow and at tick time, so it must be
  // async-signal-safe: no allocation, no stdio, no lock a tick could hold.
  virtual std::uint8_t in(std::uint16_t port) = 0;
  virtual void out(std::uint16_t port, std::uint8_t value) = 0;

  // A masked section begins and ends. A bus shared with other processes keeps
  // their accesses out of it (the simulated PC's CPU lock); others do nothing.
  virtual void lock() {}
  virtual void unlock() {}

  // lock() at tick time, which must never wait long: false when another process
  // keeps the machine past a short bound, and the tick is then taken later.
  virtual bool try_lock() {
    lock();
    return true;
  }

  // Starts the command the rate lock runs, as posix_spawn does (the default). A
  // bus holding rights that a child would inherit keeps them from it: the io bus's
  // port rights pass to every child and survive execve.
  virtual int spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                    const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    return posix_spawn(pid, path, actions, attr, argv, envp);
  }

  // Who to tell when the machine goes away under the program (current_bus() passes
  // machine_gone): the simulated PC's state file truncated or replaced, a tty
  // device that hung up or vanished. The bus has said why on stderr by then. The
  // sim bus, a level above, needs nothing of this layer for it. Signal-safe.
  virtual void on_gone(void (*gone)()) { (void)gone; }
};

// Factories, one per bus file. Each returns nullptr and sets error to a line of
// the form "what: why" when its machine cannot be reached.
// Ownership, the same for every bus: the bus returned belongs to its factory's
// file and stays usable until the program ends, with nothing of it undone at
// exit (a tick or a last flush may still reach it then). The caller never
// deletes it. Each call of open_sim_bus opens another (tests and benchmarks
// compare machines side by side); the tty and io buses are opened once, and a
// later call returns the same.
bus* open_sim_bus(std::string& error);
bus* open_tty_bus(std::string& error);
bus* open_io_bus(std::string& error);

// The port base this program uses (tool_start.cpp declares it as the
// program starts), so a bus with one device per port opens only the one it needs.
// 0 when none was declared.
void declare_port(std::uint16_t base);
std::uint16_t declared_port();

// The bus named by RATEKIT_BUS (default "sim"), opened on first use. When it
// cannot be reached the program ends here: one line on stderr, exit status 2.
bus& current_bus();

// The machine the bus reaches is gone under the program (a state file truncated
// or replaced): the tick guard is dropped at once, and the program's exit status
// becomes non-zero (exit_status). The bus has said why on stderr. Signal-safe.
void machine_gone();

// What the program ends with, given main's status: 2 in place of 0 once the
// machine was gone, so the run does not look like a clean one.
int exit_status(int status);

// Replaces the bus in use (tests drive the machine layer through a fake).
void use_bus(bus* b);

}  // namespace rk::host
