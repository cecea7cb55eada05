// CONBLOCK: console text redirected to a file goes out in 512-byte blocks.
// Prints 600 characters with no line end, then asks DOS how long its own
// standard output file is by now (a seek to the end of handle 1) and prints
// that: 512 when one block went out and the rest is still held.
#include "os.h"

int main() {
  for (int i = 0; i < 600; i++) {
    rk::putchar('x');
  }
  constexpr int stdout_handle = 1;
  constexpr int from_end = 2;
  long written = rk::lseek(stdout_handle, 0, from_end);
  rk::printf("\nwritten before the end: %ld\n", written);
  return 0;
}
