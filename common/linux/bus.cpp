// Choosing the bus: RATEKIT_BUS names it, the first port access (or the tool's
// start) opens it, and a machine that cannot be reached ends the program.
#include "bus.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "privileges.h"
#include "start_command.h"
#include "syscall.h"

namespace rk::host {

namespace {
bus* g_bus = nullptr;
std::uint16_t g_port = 0;

// A program installed setuid or setgid (or given file capabilities) is so for the
// io bus alone. Any other bus opens files the user's environment names (the state
// file, a device, the trace file), so it does that as the user who started the
// program, for good.
bus* open_named(const char* name, std::string& error) {
  bool io = std::strcmp(name, "io") == 0;
  if (!io && !give_up_raised_rights(error)) {
    return nullptr;
  }
  if (std::strcmp(name, "sim") == 0) {
    return open_sim_bus(error);
  }
  if (std::strcmp(name, "tty") == 0) {
    return open_tty_bus(error);
  }
  if (io) {
    return open_io_bus(error);
  }
  error = std::string("RATEKIT_BUS: unknown bus \"") + name + "\" (use sim, tty or io)";
  return nullptr;
}
}  // namespace

int bus::spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
               const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  return posix_spawn(pid, path, actions, attr, argv, envp);
}

int start_command(pid_t* pid, const char* path, const posix_spawnattr_t* attr, char* const argv[],
                  char* const envp[]) {
  if (g_bus == nullptr) {
    return posix_spawn(pid, path, nullptr, attr, argv, envp);
  }
  return g_bus->spawn(pid, path, nullptr, attr, argv, envp);
}

void declare_port(std::uint16_t base) {
  g_port = base;
}

std::uint16_t declared_port() {
  return g_port;
}

void use_bus(bus* b) {
  g_bus = b;
}

bus& current_bus() {
  if (g_bus != nullptr) {
    return *g_bus;
  }
  const char* name = std::getenv("RATEKIT_BUS");
  std::string error;
  g_bus = open_named(name != nullptr && *name != '\0' ? name : "sim", error);
  if (g_bus == nullptr) {
    std::string line = std::string(program_invocation_short_name) + ": " + error + "\n";
    retry_eintr([&] { return ::write(STDERR_FILENO, line.data(), line.size()); });
    _exit(2);
  }
  return *g_bus;
}

}  // namespace rk::host
