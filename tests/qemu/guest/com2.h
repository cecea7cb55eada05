// COM2's registers as the guest programs reach them: ioperm for the eight of
// them, single inb/outb, and the divisor latch read and written the way the
// tools do it (LCR saved, 0x80 alone, the two bytes, LCR back). Guest only: these
// instructions never run on the host.
#pragma once

#include <sys/io.h>

#include <cstdint>

#include "ports.h"

namespace guest {

constexpr std::uint16_t com2 = rk::COM2;

inline std::uint8_t in(std::uint16_t offset) {
  std::uint8_t value;
  std::uint16_t port = com2 + offset;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}

inline void out(std::uint16_t offset, std::uint8_t value) {
  std::uint16_t port = com2 + offset;
  __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port));
}

// True when this thread may reach COM2's registers.
inline bool take_ports() {
  return ioperm(com2, rk::UART_REGS, 1) == 0;
}
inline void give_ports_back() {
  ioperm(com2, rk::UART_REGS, 0);
}

inline unsigned read_divisor() {
  std::uint8_t lcr = in(rk::UART_LCR);
  out(rk::UART_LCR, rk::UART_LCR_DLAB);
  unsigned lo = in(rk::UART_DLL);
  unsigned hi = in(rk::UART_DLM);
  out(rk::UART_LCR, lcr);
  return hi << 8 | lo;
}

// Divisor and word format; DLAB ends clear.
inline void set_rate(unsigned divisor, std::uint8_t lcr) {
  out(rk::UART_LCR, rk::UART_LCR_DLAB);
  out(rk::UART_DLL, std::uint8_t(divisor & 0xFF));
  out(rk::UART_DLM, std::uint8_t(divisor >> 8));
  out(rk::UART_LCR, lcr);
}

}  // namespace guest
