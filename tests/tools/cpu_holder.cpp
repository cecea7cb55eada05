// Test helper: takes the simulated PC's CPU the way a tool's masked section does,
// with DLAB set on the port at BASE when one is given, says "held" on stdout and
// waits there until it is stopped, continued or killed from outside.
#include <unistd.h>

#include <cstdlib>

#include "cpu.h"
#include "ports.h"

int main(int argc, char** argv) {
  rk::disable();
  if (argc > 1) {
    auto base = static_cast<std::uint16_t>(std::strtol(argv[1], nullptr, 0));
    rk::outportb(base + rk::UART_LCR, rk::UART_LCR_DLAB);
  }
  if (write(STDOUT_FILENO, "held\n", 5) != 5) {
    return 1;
  }
  for (;;) {
    pause();
  }
}
