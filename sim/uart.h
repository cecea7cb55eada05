// The 8250 UART model: one port's registers, divisor latch, transmitter timing and
// line capture, as plain data that lives in the shared state file. Time is passed
// in (CLOCK_MONOTONIC nanoseconds), so the model itself never reads a clock; files,
// locks and port addresses belong to machine.h.
//
// Line capture: every byte written to THR with DLAB clear is kept with the divisor
// and line control in force, up to CAPTURE_BYTES per port. Past that, bytes are
// still sent and counted (`sent` keeps rising) but no longer kept; `pcsim show`
// says "N bytes sent, M kept" and `pcsim line` reports the loss, so nothing is
// lost silently. `pcsim reset` empties the capture.
#pragma once

#include <cstdint>

namespace rk::sim {

// Bytes kept per port: 64 Ki, far beyond any banner or test session.
constexpr std::uint32_t CAPTURE_BYTES = 65536;

// One byte as it left the transmitter.
struct sent_byte {
  std::uint8_t value;
  std::uint8_t lcr;       // word format in force (DLAB is clear by definition)
  std::uint16_t divisor;  // divisor latch in force
};

struct uart {
  std::uint8_t ier;
  std::uint8_t lcr;
  std::uint8_t mcr;
  std::uint8_t scr;
  std::uint8_t dll;
  std::uint8_t dlm;
  std::uint8_t reserved[2];
  std::int64_t char_ns;     // derived: one character time at the current rate and format
  std::int64_t busy_until;  // THRE/TEMT read clear until this CLOCK_MONOTONIC time ...
  std::int64_t written_at;  // ... at most two character times after this, the latest write
  std::uint64_t sent;       // bytes sent since reset, kept or not
  std::uint64_t early;      // of those, written while THRE was still clear
  sent_byte line[CAPTURE_BYTES];
};

// Power-on state: divisor 12 (9600 baud), 8N1, transmitter empty, capture empty.
void uart_reset(uart& u);

// One register read or write at an offset 0..7 from the port base, at time now.
std::uint8_t uart_read(const uart& u, std::uint16_t offset, std::int64_t now);
void uart_write(uart& u, std::uint16_t offset, std::uint8_t value, std::int64_t now);

std::uint16_t uart_divisor(const uart& u);

// Bytes of the capture that were kept (at most CAPTURE_BYTES).
std::uint32_t uart_kept(const uart& u);

// One character time: start bit, 5..8 data bits, parity, 1 or 2 stop bits (1.5
// with 5 data bits), each divisor / 115200 s long. Divisor 0 counts as 65536: the
// baud generator's down-counter wraps.
std::int64_t char_time_ns(std::uint8_t lcr, std::uint16_t divisor);

}  // namespace rk::sim
