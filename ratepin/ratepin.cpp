// The rate lock: holds one serial port at 38,400 baud while one command runs
// through the command interpreter. Build constants: RATEPIN_PORT, RATEPIN_NAME,
// RATEPIN_COM (the port's name) and RATEPIN_SERIAL_PAIR (1: a line feed and a
// carriage return follow each banner line on the serial side only).
#include "cpu.h"
#include "dualout.h"
#include "guard.h"
#include "os.h"

using namespace rk;

namespace {
constexpr bool serial_pair = RATEPIN_SERIAL_PAIR;
constexpr char title[] =
    RATEPIN_NAME " - holds " RATEPIN_COM " at 38400 baud while a command runs\n";
constexpr char second[] = "The divisor latch is rewritten to 3 on every timer tick.";

void serial_line_end() {
  if (serial_pair) {
    charout(0x0A);
    charout(0x0D);
  }
}
}  // namespace

int main(int argc, char* argv[]) {
  const char* command = argc > 1 ? argv[1] : nullptr;

  clrscr();
  install_guard();
  lineout(title);
  serial_line_end();
  lineout(second);
  serial_line_end();
  printf("\n**** Setting Continuous INT 8 baud rate monitoring ****");
  int status = system(command);
  remove_guard();
  printf("\n**** INT 8 baud rate monitoring disabled! ****\n");

  // Nothing ran: say why, so that a script does not take it for success.
  if (status < 0) {
    complain("cannot start the command interpreter", system_error());
    return 127;
  }
  return status;
}
