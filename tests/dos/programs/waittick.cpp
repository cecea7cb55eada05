// WAITTICK: waits for n timer ticks (default 3), so that a session does not end
// while the emulator still has serial bytes in flight.
#include <cstdint>

#include "dos.h"

namespace {
constexpr std::uint16_t bios_data = 0x40;
constexpr std::uint16_t bios_ticks = 0x6C;  // the timer's tick count, low word
}  // namespace

int main(int argc, char* argv[]) {
  int n = argc > 1 && argv[1][0] >= '1' && argv[1][0] <= '9' ? argv[1][0] - '0' : 3;
  std::uint16_t last = rk::dos::peekw(bios_data, bios_ticks);
  while (n > 0) {
    std::uint16_t now = rk::dos::peekw(bios_data, bios_ticks);
    if (now != last) {
      last = now;
      n--;
    }
  }
  return 0;
}
