// The seam between a port access and the machine it reaches. One implementation
// per file (bus_sim.cpp, bus_tty.cpp, bus_io.cpp), chosen by RATEKIT_BUS the first
// time a port is touched. Masking, ticks and the register map live elsewhere.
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

  // True once the machine stopped answering during the run (a tty device that
  // hung up or vanished); the bus has said so on stderr. Signal-safe.
  virtual bool failed() const { return false; }

  // Starts the command the rate lock runs, as posix_spawn does (the default). A
  // bus holding rights that a child would inherit keeps them from it: the io bus's
  // port rights pass to every child and survive execve.
  virtual int spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                    const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
};

// Factories, one per bus file. Each returns nullptr and sets error to a line of
// the form "what: why" when its machine cannot be reached.
bus* open_sim_bus(std::string& error);
bus* open_tty_bus(std::string& error);
bus* open_io_bus(std::string& error);

// The port base this program uses (start/tool_start.cpp declares it as the
// program starts), so a bus with one device per port opens only the one it needs.
// 0 when none was declared.
void declare_port(std::uint16_t base);
std::uint16_t declared_port();

// The bus named by RATEKIT_BUS (default "sim"), opened on first use. When it
// cannot be reached the program ends here: one line on stderr, exit status 2.
bus& current_bus();

// Replaces the bus in use (tests drive the machine layer through a fake).
void use_bus(bus* b);

}  // namespace rk::host
