// The 8250 model: one read and one write function switching on the offset, the
// derived state recomputed in one place, power-on values in one reset function.
// Signal-safe throughout: plain arithmetic on the state passed in.
#include "uart.h"

#include "ports.h"

namespace rk::sim {

namespace {

// The UARTs' interrupt outputs are not wired to anything on this PC, so the
// identification register always says "no interrupt pending".
constexpr std::uint8_t IIR_NO_INTERRUPT = 0x01;

// Bits a register really has; writes of the others are ignored.
constexpr std::uint8_t IER_BITS = 0x0F;
constexpr std::uint8_t MCR_BITS = 0x1F;

constexpr std::uint16_t POWER_ON_DIVISOR = 12;
constexpr std::uint8_t POWER_ON_LCR = 0x03;  // 8 data bits, no parity, 1 stop bit

bool dlab(const uart& u) {
  return (u.lcr & UART_LCR_DLAB) != 0;
}

// Everything derived from the registers, after any write that can change it.
void recompute(uart& u) {
  u.char_ns = char_time_ns(u.lcr, uart_divisor(u));
}

// True while THRE and TEMT read clear; then `ready` is when they will read set.
// The transmitter holds one byte in its shift register and one in THR, so it is
// busy for at most two character times after the latest write; no time read from
// the file is trusted beyond that (a hostile value, or a file from an earlier boot
// whose clock ran further). A write that claims to lie in the future is taken as
// long done. No arithmetic here can overflow, whatever the file holds.
bool busy(const uart& u, std::int64_t now, std::int64_t& ready) {
  if (u.written_at > now || now >= u.busy_until) {
    return false;
  }
  auto two = std::uint64_t(2 * char_time_ns(u.lcr, uart_divisor(u)));
  std::uint64_t since = std::uint64_t(now) - std::uint64_t(u.written_at);  // now >= written_at
  if (since >= two) {
    return false;
  }
  std::int64_t limit = now + std::int64_t(two - since);  // written_at + two
  ready = u.busy_until < limit ? u.busy_until : limit;
  return true;
}

void send(uart& u, std::uint8_t value, std::int64_t now) {
  // One character time, worked out from the registers rather than read back.
  std::int64_t ch = char_time_ns(u.lcr, uart_divisor(u));
  std::int64_t start = now;
  std::int64_t ready = now;
  if (busy(u, now, ready)) {
    // The program did not wait for THRE. The byte waits in THR behind the one in
    // the shift register; THR holds one byte, so a further early byte takes its
    // place and the wait never grows past two characters (an 8250 loses the byte
    // replaced; the capture keeps every byte written). It is counted so that a
    // caller that skips the LSR poll shows up in `pcsim show`.
    u.early++;
    start = ready < now + ch ? ready : now + ch;
  }
  u.busy_until = start + ch;
  u.written_at = now;
  if (u.sent < CAPTURE_BYTES) {
    // The entry first, then the count: a process killed between the two leaves
    // a capture that simply lacks this byte.
    u.line[u.sent] = sent_byte{value, u.lcr, uart_divisor(u)};
  }
  u.sent++;
}

}  // namespace

std::int64_t char_time_ns(std::uint8_t lcr, std::uint16_t divisor) {
  int data_bits = 5 + (lcr & UART_LCR_WLEN);
  int half_bits = 2 * (1 + data_bits);  // start bit and data, in half bits for 1.5 stop bits
  if ((lcr & UART_LCR_PARITY) != 0) {
    half_bits += 2;
  }
  if ((lcr & UART_LCR_STOP) == 0) {
    half_bits += 2;
  } else {
    half_bits += data_bits == 5 ? 3 : 4;
  }
  std::int64_t div = divisor == 0 ? 65536 : divisor;
  return std::int64_t(half_bits) * div * 1000000000 / (2 * std::int64_t(UART_CLOCK));
}

void uart_reset(uart& u) {
  u.ier = 0;
  u.lcr = POWER_ON_LCR;
  u.mcr = 0;
  u.scr = 0;
  u.dll = POWER_ON_DIVISOR & 0xFF;
  u.dlm = POWER_ON_DIVISOR >> 8;
  u.reserved[0] = u.reserved[1] = 0;
  u.busy_until = 0;
  u.written_at = 0;
  u.sent = 0;
  u.early = 0;
  recompute(u);
}

std::uint8_t uart_read(const uart& u, std::uint16_t offset, std::int64_t now) {
  switch (offset) {
    case UART_RBR:  // and UART_DLL
      // Nothing is wired to the receivers: the buffer reads empty.
      return dlab(u) ? u.dll : 0;
    case UART_IER:  // and UART_DLM
      return dlab(u) ? u.dlm : u.ier;
    case UART_IIR:
      return IIR_NO_INTERRUPT;
    case UART_LCR:
      return u.lcr;
    case UART_MCR:
      return u.mcr;
    case UART_LSR:
      if (std::int64_t ready; busy(u, now, ready)) {
        return 0;  // THRE and TEMT clear: a character is on its way
      }
      return UART_LSR_THRE | UART_LSR_TEMT;
    case UART_MSR:
      return 0;  // no modem lines
    case UART_SCR:
      return u.scr;
    default:
      return 0xFF;
  }
}

void uart_write(uart& u, std::uint16_t offset, std::uint8_t value, std::int64_t now) {
  switch (offset) {
    case UART_THR:  // and UART_DLL
      if (dlab(u)) {
        u.dll = value;
        recompute(u);
      } else {
        send(u, value, now);
      }
      break;
    case UART_IER:  // and UART_DLM
      if (dlab(u)) {
        u.dlm = value;
        recompute(u);
      } else {
        u.ier = value & IER_BITS;
      }
      break;
    case UART_LCR:
      u.lcr = value;
      recompute(u);
      break;
    case UART_MCR:
      u.mcr = value & MCR_BITS;
      break;
    case UART_SCR:
      u.scr = value;
      break;
    default:
      break;  // IIR, LSR and MSR are read only; the 8250 has no FIFO control
  }
}

std::uint16_t uart_divisor(const uart& u) {
  return std::uint16_t(u.dlm << 8 | u.dll);
}

std::uint32_t uart_kept(const uart& u) {
  return u.sent < CAPTURE_BYTES ? std::uint32_t(u.sent) : CAPTURE_BYTES;
}

}  // namespace rk::sim
