// BRKTEST: the rate lock's guard installed as the lock installs it, then a
// break as DOS delivers one during console output (int 23h on the program's own
// stack). The platform must point vector 8 back before the program ends;
// nothing after the break may run.
#include "guard.h"
#include "os.h"

int main() {
  install_guard();
  rk::printf("guard installed\n");
  __asm__ volatile("int $0x23");
  rk::printf("still running after the break\n");
  remove_guard();
  return 0;
}
