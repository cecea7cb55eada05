// A 16550's registers as the guest programs reach them: ioperm for its eight
// registers, single inb/outb, and the divisor latch read and written the way the
// tools do it (LCR saved, 0x80 alone, the two bytes, LCR back). COM2 at 0x2F8 is
// the ISA UART; the PCI card's base is found at run time. Guest only: these
// instructions never run on the host.
#pragma once

#include <sys/io.h>

#include <cstdint>

#include "ports.h"

namespace guest {

struct uart {
  std::uint16_t base;

  std::uint8_t in(std::uint16_t offset) const {
    std::uint8_t value;
    std::uint16_t port = std::uint16_t(base + offset);
    __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(port));
    return value;
  }

  void out(std::uint16_t offset, std::uint8_t value) const {
    std::uint16_t port = std::uint16_t(base + offset);
    __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port));
  }

  // True when this thread may reach the registers.
  bool take_ports() const { return ioperm(base, rk::UART_REGS, 1) == 0; }
  void give_ports_back() const { ioperm(base, rk::UART_REGS, 0); }

  unsigned read_divisor() const {
    std::uint8_t lcr = in(rk::UART_LCR);
    out(rk::UART_LCR, rk::UART_LCR_DLAB);
    unsigned lo = in(rk::UART_DLL);
    unsigned hi = in(rk::UART_DLM);
    out(rk::UART_LCR, lcr);
    return hi << 8 | lo;
  }

  // Divisor and word format; DLAB ends clear.
  void set_rate(unsigned divisor, std::uint8_t lcr) const {
    out(rk::UART_LCR, rk::UART_LCR_DLAB);
    out(rk::UART_DLL, std::uint8_t(divisor & 0xFF));
    out(rk::UART_DLM, std::uint8_t(divisor >> 8));
    out(rk::UART_LCR, lcr);
  }
};

constexpr uart com2{rk::COM2};

}  // namespace guest
