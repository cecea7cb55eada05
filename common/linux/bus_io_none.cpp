// The io bus where there are no x86 in/out instructions: asking for it is a
// clear error, and there are no port rights for a child to inherit.
#include "bus.h"

namespace rk::host {

bus* open_io_bus(std::string& error) {
  error = "RATEKIT_BUS=io: this machine has no x86 I/O ports; use RATEKIT_BUS=tty";
  return nullptr;
}

int spawn_child(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  return posix_spawn(pid, path, actions, attr, argv, envp);
}

}  // namespace rk::host
