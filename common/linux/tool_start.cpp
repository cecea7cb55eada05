// The start of every tool that touches a port: the bus for the tool's port is
// opened after every static constructor and before main prints anything, and a
// machine that cannot be reached ends the program with one line on stderr and
// status 2.
//
// Why a link-time wrap (-Wl,--wrap=main, set by ratekit_tool()): the C start-up
// calls main only once it has run every static constructor, this program's and
// its libraries', so its call of main is the one point plainly after all of them.
// A constructor of our own, even with a priority, would run among the others in
// an order the link decides, and could open the bus before an object it uses
// (the environment, the console) has been constructed.
#include "bus.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): the names ld --wrap gives
extern "C" int __real_main(int argc, char** argv, char** envp);

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_main(int argc, char** argv, char** envp) {
  rk::host::declare_port(RATEKIT_TOOL_PORT);
  rk::host::current_bus();
  return __real_main(argc, argv, envp);
}
