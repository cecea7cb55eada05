// The start of every tool that touches a port: the linker routes the C start-up's
// call of main here (-Wl,--wrap=main), so the bus for the tool's port is opened
// after every static constructor and before main prints anything. A machine that
// cannot be reached ends the program with one line on stderr and status 2. A
// machine that stopped answering while the tool ran (the bus has said so) turns
// a status of 0 into 2, so such a run never looks like a clean one; any other
// status is the tool's own and stays.
#include "bus.h"

extern "C" int __real_main(int argc, char** argv, char** envp);

extern "C" int __wrap_main(int argc, char** argv, char** envp) {
  rk::host::declare_port(RATEKIT_TOOL_PORT);
  rk::host::current_bus();
  int status = __real_main(argc, argv, envp);
  if (status == 0 && rk::host::current_bus().failed()) {
    return 2;
  }
  return status;
}
