// RATECHK: the command a test runs under the rate lock, as an outside program
// would treat the port. "RATECHK n SET divisor format" programs COMn (1 or 2)
// with that divisor and line control value, reads both back at once, waits
// three timer ticks and reads them again; "RATECHK n SHOW" only reads them.
// Each reading is a line "divisor D format F".
#include <cstdint>

#include "cpu.h"
#include "dos.h"
#include "os.h"
#include "ports.h"

using namespace rk;

namespace {
constexpr std::uint16_t bios_data = 0x40;
constexpr std::uint16_t bios_ticks = 0x6C;  // the timer's tick count, low word
constexpr int ticks_to_wait = 3;

long number(const char* s) {
  long n = 0;
  for (; s != nullptr && *s >= '0' && *s <= '9'; s++) {
    n = n * 10 + (*s - '0');
  }
  return n;
}

bool same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

// Ticks masked, so that no tick falls between selecting the latch and putting
// the line control register back.
void show(std::uint16_t port) {
  disable();
  std::uint8_t format = inportb(port + UART_LCR);
  outportb(port + UART_LCR, std::uint8_t(format | UART_LCR_DLAB));
  long divisor = inportb(port + UART_DLL) + 256L * inportb(port + UART_DLM);
  outportb(port + UART_LCR, format);
  enable();
  printf("divisor %ld format %d\n", divisor, int(format));
}

void wait_ticks(int n) {
  std::uint16_t last = dos::peekw(bios_data, bios_ticks);
  while (n > 0) {
    std::uint16_t now = dos::peekw(bios_data, bios_ticks);
    if (now != last) {
      last = now;
      n--;
    }
  }
}
}  // namespace

int main(int argc, char* argv[]) {
  std::uint16_t port = argc > 1 && argv[1][0] == '1' ? COM1 : COM2;
  if (argc > 4 && same(argv[2], "SET")) {
    long divisor = number(argv[3]);
    std::uint8_t format = std::uint8_t(number(argv[4]) & 0x7F);
    disable();
    outportb(port + UART_LCR, UART_LCR_DLAB);
    outportb(port + UART_DLL, std::uint8_t(divisor & 0xFF));
    outportb(port + UART_DLM, std::uint8_t((divisor >> 8) & 0xFF));
    outportb(port + UART_LCR, format);
    enable();
    show(port);
    wait_ticks(ticks_to_wait);
  }
  show(port);
  return 0;
}
