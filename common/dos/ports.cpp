// Port access on DOS: the in and out instructions themselves.
#include "ports.h"

namespace rk {

std::uint8_t inportb(std::uint16_t port) {
  std::uint8_t value;
  __asm__ volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}

void outportb(std::uint16_t port, std::uint8_t value) {
  __asm__ volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
}

}  // namespace rk
