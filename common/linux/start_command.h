// Starting the command that system() runs: the one place where the rest of the
// Linux layer reaches the bus for it, so that a bus holding rights a child would
// inherit (the io bus's port rights) keeps them from the command.
#pragma once

#include <spawn.h>

namespace rk::host {

// posix_spawn through the bus in use (bus::spawn); plain posix_spawn while no bus
// has been opened, since then nothing is held that a child could inherit.
int start_command(pid_t* pid, const char* path, const posix_spawnattr_t* attr, char* const argv[],
                  char* const envp[]);

}  // namespace rk::host
