// A kit program for the guest: COUNT times the rate report's latch sequence on
// COM2 through the machine layer (the io bus), exactly as rateshow2 does it,
// then one line: how many sequences read divisor 3 with DLAB clear before them.
// Run in several processes at once under a ticking rate lock, it shows whether
// each process's sequence stays whole against the others'.
//
//   latch_loop COUNT
//   latch_loop stop      sets DLAB as a latch sequence begins, then stops itself
//                        (SIGSTOP) inside the sequence: a holder that went away
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ports.h"

using namespace rk;

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "stop") == 0) {
    inportb(COM2 + UART_LCR);
    outportb(COM2 + UART_LCR, UART_LCR_DLAB);
    raise(SIGSTOP);
    return 0;
  }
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
