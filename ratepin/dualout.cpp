#include "dualout.h"

#include <cstdint>

#include "os.h"
#include "ports.h"

using namespace rk;

namespace {
constexpr std::uint16_t port = RATEPIN_PORT;
}

// Polls without pause or limit: the transmitter frees up within a character time.
void charout(std::int16_t c) {
  while (inportb(port + UART_LSR) == 0) {
  }
  outportb(port + UART_THR, static_cast<std::uint8_t>(c));
}

void lineout(const char* out) {
  for (std::int16_t x = 0; out[x] != '\0'; x++) {
    charout(out[x]);
    putchar(out[x]);
  }
}
