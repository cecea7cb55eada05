// Port access on Linux: each access goes to the bus in use. One made outside a
// masked section is made atomic by masking around it, so a tick (or, on the
// simulated PC, another process) never falls inside it.
#include "ports.h"

#include "bus.h"
#include "cpu.h"
#include "tick.h"

namespace rk {

std::uint8_t inportb(std::uint16_t port) {
  host::bus& b = host::current_bus();
  if (host::masked()) {
    return b.in(port);
  }
  disable();
  std::uint8_t value = b.in(port);
  enable();
  return value;
}

void outportb(std::uint16_t port, std::uint8_t value) {
  host::bus& b = host::current_bus();
  if (host::masked()) {
    b.out(port, value);
    return;
  }
  disable();
  b.out(port, value);
  enable();
}

}  // namespace rk
