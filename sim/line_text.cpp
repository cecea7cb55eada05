// Rates and word formats as text.
#include "line_text.h"

#include <cstdio>

#include "ports.h"

namespace rk::sim {

// Turns raw UART settings into display text: the clock divided by the divisor, and the LCR bits
// decoded field by field. Divisor 0 is answered before any division.
std::string rate_number(std::uint16_t divisor) {
  if (divisor == 0) {
    return "none";
  }
  char text[32];
  if (UART_CLOCK % divisor == 0) {
    std::snprintf(text, sizeof text, "%u", unsigned(UART_CLOCK / divisor));
  } else {
    std::snprintf(text, sizeof text, "%.2f", double(UART_CLOCK) / divisor);
  }
  return text;
}

std::string rate_text(std::uint16_t divisor) {
  return divisor == 0 ? "no rate" : rate_number(divisor) + " baud";
}

std::string word_format(std::uint8_t lcr) {
  int data_bits = 5 + (lcr & UART_LCR_WLEN);
  char parity = 'N';
  if ((lcr & UART_LCR_PARITY) != 0) {
    if ((lcr & UART_LCR_SPAR) != 0) {
      // With stick parity the even-parity bit picks space over mark.
      parity = (lcr & UART_LCR_EPAR) != 0 ? 'S' : 'M';
    } else {
      parity = (lcr & UART_LCR_EPAR) != 0 ? 'E' : 'O';
    }
  }
  // One LCR bit covers both longer stops: 1.5 with 5 data bits, otherwise 2.
  const char* stop = (lcr & UART_LCR_STOP) == 0 ? "1" : data_bits == 5 ? "1.5" : "2";
  return std::to_string(data_bits) + parity + stop;
}

}  // namespace rk::sim
