// The start of every tool: the linker routes the C start-up's call of main here
// (-Wl,--wrap=main), so these steps run after every static constructor and
// before main opens or prints anything. First the standard descriptors, then
// privileges: a tool with a port opens its bus (which gives up raised rights
// unless it is the io bus, which gives them up once it holds its port rights); a
// tool without one gives them up at once. A failure ends the program with one
// line on stderr and status 2. After main, a machine that went away during the
// run makes a status of 0 a 2 (the bus said why), and a console that could not
// be written is one line on stderr: the program does not end as a success.
//
// Why a link-time wrap (-Wl,--wrap=main, set by ratekit_tool()): the C start-up
// calls main only once it has run every static constructor, this program's and
// its libraries', so its call of main is the one point plainly after all of them.
// A constructor of our own, even with a priority, would run among the others in
// an order the link decides, and could open the bus before an object it uses
// (the environment, the console) has been constructed.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bus.h"
#include "console.h"
#include "os.h"
#include "privileges.h"
#include "std_descriptors.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): the names ld --wrap gives
extern "C" int __real_main(int argc, char** argv, char** envp);

namespace {
// Standard error may be the one descriptor left closed: then nothing is said.
[[noreturn]] void fail(const std::string& error) {
  if (fcntl(STDERR_FILENO, F_GETFD) != -1) {
    std::string line = std::string(program_invocation_short_name) + ": " + error + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
  _exit(2);
}
}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_main(int argc, char** argv, char** envp) {
  if (!rk::host::open_standard_descriptors()) {
    fail("/dev/null: cannot open it for a closed standard descriptor");
  }
  if (RATEKIT_TOOL_PORT != 0) {
    rk::host::declare_port(RATEKIT_TOOL_PORT);
    rk::host::current_bus();
  } else if (std::string error; !rk::host::give_up_raised_rights(error)) {
    fail(error);
  }
  int status = rk::host::exit_status(__real_main(argc, argv, envp));
  rk::host::flush_console();
  if (int err = rk::host::console_error(); err != 0) {
    rk::complain("standard output", std::strerror(err));
    if (status == 0) {
      status = 1;
    }
  }
  return status;
}
