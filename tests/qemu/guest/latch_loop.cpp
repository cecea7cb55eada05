// A kit program for the guest: COUNT times the rate report's latch sequence on
// COM2 through the machine layer (the io bus), exactly as rateshow2 does it,
// then one line: how many sequences read divisor 3 with DLAB clear before them.
// Run in several processes at once under a ticking rate lock, it shows whether
// each process's sequence stays whole against the others'.
//
//   latch_loop COUNT
#include <cstdio>
#include <cstdlib>

#include "ports.h"

using namespace rk;

int main(int argc, char** argv) {
  long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  long whole = 0;
  for (long i = 0; i < count; i++) {
    std::uint8_t lcr = inportb(COM2 + UART_LCR);
    outportb(COM2 + UART_LCR, UART_LCR_DLAB);
    std::uint8_t lo = inportb(COM2 + UART_DLL);
    std::uint8_t hi = inportb(COM2 + UART_DLM);
    outportb(COM2 + UART_LCR, lcr);
    if (!(lcr & UART_LCR_DLAB) && lo == 3 && hi == 0) {
      whole++;
    }
  }
  std::printf("%ld\n", whole);
  return 0;
}
