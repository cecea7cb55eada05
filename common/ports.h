// 8-bit I/O port access and the 8250 UART register map. Every register and bit a
// tool touches is named here; no bare offsets belong anywhere else. What a port
// access reaches (a simulated PC, a host device, real registers) is the platform's
// business and is not visible through this header.
#pragma once

#include <cstdint>

namespace rk {

// Port bases of the PC's serial ports.
constexpr std::uint16_t COM1 = 0x3F8;
constexpr std::uint16_t COM2 = 0x2F8;
constexpr std::uint16_t COM3 = 0x3E8;
constexpr std::uint16_t COM4 = 0x2E8;

// Register offsets from a port base. Offsets 0 and 1 reach the divisor latch
// while LCR's access bit (UART_LCR_DLAB) is set.
constexpr std::uint16_t UART_THR = 0;   // transmitter holding register (write, DLAB clear)
constexpr std::uint16_t UART_RBR = 0;   // receiver buffer register (read, DLAB clear)
constexpr std::uint16_t UART_DLL = 0;   // divisor latch, low byte (DLAB set)
constexpr std::uint16_t UART_IER = 1;   // interrupt enable register (DLAB clear)
constexpr std::uint16_t UART_DLM = 1;   // divisor latch, high byte (DLAB set)
constexpr std::uint16_t UART_IIR = 2;   // interrupt identification register (read)
constexpr std::uint16_t UART_LCR = 3;   // line control register
constexpr std::uint16_t UART_MCR = 4;   // modem control register
constexpr std::uint16_t UART_LSR = 5;   // line status register (read only)
constexpr std::uint16_t UART_MSR = 6;   // modem status register
constexpr std::uint16_t UART_SCR = 7;   // scratch register
constexpr std::uint16_t UART_REGS = 8;  // registers per port

// Line control register bits.
constexpr std::uint8_t UART_LCR_WLEN = 0x03;    // word length - 5: 0..3 for 5..8 data bits
constexpr std::uint8_t UART_LCR_STOP = 0x04;    // 2 stop bits (1.5 with 5 data bits)
constexpr std::uint8_t UART_LCR_PARITY = 0x08;  // parity enable
constexpr std::uint8_t UART_LCR_EPAR = 0x10;    // even parity
constexpr std::uint8_t UART_LCR_SPAR = 0x20;    // stick parity
constexpr std::uint8_t UART_LCR_SBC = 0x40;     // set break
constexpr std::uint8_t UART_LCR_DLAB = 0x80;    // divisor latch access bit

// Line status register bits.
constexpr std::uint8_t UART_LSR_DR = 0x01;    // receiver data ready
constexpr std::uint8_t UART_LSR_OE = 0x02;    // overrun error
constexpr std::uint8_t UART_LSR_PE = 0x04;    // parity error
constexpr std::uint8_t UART_LSR_FE = 0x08;    // framing error
constexpr std::uint8_t UART_LSR_BI = 0x10;    // break interrupt
constexpr std::uint8_t UART_LSR_THRE = 0x20;  // transmitter holding register empty
constexpr std::uint8_t UART_LSR_TEMT = 0x40;  // transmitter empty

// The rate at divisor 1: a 1.8432 MHz crystal divided by 16.
constexpr std::uint32_t UART_CLOCK = 115200;

// One 8-bit read of a port; the byte comes back as 0..255.
std::uint8_t inportb(std::uint16_t port);

// One 8-bit write of a value to a port.
void outportb(std::uint16_t port, std::uint8_t value);

}  // namespace rk
