// The benchmark's peer init: boots and powers the guest off at once, so the
// guest test's time can be set against a bare boot of the same kernel.
#include <sys/reboot.h>
#include <unistd.h>

#include <cstdio>

int main() {
  if (getpid() != 1) {
    std::fprintf(stderr, "bare_init: runs only as PID 1 of the test guest\n");
    return 2;
  }
  static const char line[] = "ratekit-guest: summary: 0 observations, 0 errors\n";
  if (write(STDOUT_FILENO, line, sizeof line - 1) < 0) {
    return 1;
  }
  reboot(RB_POWER_OFF);
  return 0;
}
