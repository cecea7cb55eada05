#include "guard.h"

#include <cstdint>

#include "ports.h"

using namespace rk;

namespace {
constexpr std::uint16_t port = RATEPIN_PORT;
constexpr std::uint8_t divisor_lo = 3;  // 115,200 / 3 = 38,400 baud
constexpr std::uint8_t divisor_hi = 0;
}  // namespace

intvec oldint8;

// Runs with ticks masked. The access bit goes on alone (0x80, not the saved value
// with bit 7 added), and LCR goes back before returning, so a byte that other code
// writes to THR still reaches the transmitter and code in the middle of its own
// divisor change finds the access bit as it left it. Every tick, no condition.
void newint8() {
  chain(oldint8);
  std::int16_t oldlcr = inportb(port + UART_LCR);
  outportb(port + UART_LCR, UART_LCR_DLAB);
  outportb(port + UART_DLL, divisor_lo);
  outportb(port + UART_DLM, divisor_hi);
  outportb(port + UART_LCR, std::uint8_t(oldlcr));
}

void install_guard() {
  disable();
  oldint8 = getvect(INT_TIMER);
  setvect(INT_TIMER, newint8);
  enable();
}

void remove_guard() {
  disable();
  setvect(INT_TIMER, oldint8);
  enable();
}
