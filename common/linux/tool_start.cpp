// The start of every tool that touches a port: the linker routes the C start-up's
// call of main here (-Wl,--wrap=main), so the bus for the tool's port is opened
// after every static constructor and before main prints anything. A machine that
// cannot be reached ends the program with one line on stderr and status 2.
#include "bus.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): the names ld --wrap gives
extern "C" int __real_main(int argc, char** argv, char** envp);

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_main(int argc, char** argv, char** envp) {
  rk::host::declare_port(RATEKIT_TOOL_PORT);
  rk::host::current_bus();
  return __real_main(argc, argv, envp);
}
