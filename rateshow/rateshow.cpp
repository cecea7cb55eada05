// The rate report: reads one port's divisor latch and prints one line with the
// rate, the combined latch value and the two latch bytes, with no line end.
// Build constants: RATESHOW_PORT and RATESHOW_COM (the port's name).
#include <cstdint>

#include "os.h"
#include "ports.h"

using namespace rk;

namespace {
constexpr std::uint16_t port = RATESHOW_PORT;
}

int main() {
  std::int32_t divisor;
  std::int32_t baud;
  std::int32_t lo;
  std::int32_t hi;
  std::int16_t oldlcr;

  // Five accesses in this order; LCR is back as found before anything is worked
  // out or printed. The access bit goes on alone: 0x80, not the saved value | 0x80.
  oldlcr = inportb(port + UART_LCR);
  outportb(port + UART_LCR, UART_LCR_DLAB);
  hi = inportb(port + UART_DLL);
  lo = inportb(port + UART_DLM);
  outportb(port + UART_LCR, std::uint8_t(oldlcr));

  // divisor pairs the bytes with the one at +0 as its high half, as the report
  // always has; the rate comes from the UART's own divisor, (+1) * 256 + (+0).
  divisor = (hi << 8) + lo;
  if (divisor == 0) {
    printf(RATESHOW_COM " has no baud rate.(divisor = %ld, hi = %ld, lo = %ld )", long(divisor),
           long(hi), long(lo));
    return 1;
  }
  baud = std::int32_t(UART_CLOCK) / ((lo << 8) + hi);
  printf(RATESHOW_COM " is set to %ld baud.(divisor = %ld, hi = %ld, lo = %ld )", long(baud),
         long(divisor), long(hi), long(lo));
  return 0;
}
