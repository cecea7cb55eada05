// Test helper: sends COUNT bytes (0, 1, 2, ... mod 256) out of the port at BASE,
// each after LSR reads nonzero, the way the rate lock's own output does.
#include <cstdlib>

#include "ports.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  auto base = static_cast<std::uint16_t>(std::strtol(argv[1], nullptr, 0));
  long count = std::strtol(argv[2], nullptr, 0);
  for (long i = 0; i < count; i++) {
    while (rk::inportb(base + rk::UART_LSR) == 0) {
    }
    rk::outportb(base + rk::UART_THR, static_cast<std::uint8_t>(i));
  }
  return 0;
}
