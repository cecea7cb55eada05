// Console text on DOS (printf.cpp converts the format): standard output through
// handle 1, "\n" as carriage return and line feed. To a character device (the
// screen) text goes out at the end of each call; redirected to a file it goes out
// in 512-byte blocks, so that a long report costs a few writes. IOCTL 4400h tells
// the two apart, once.
#include <cstdint>

#include "console_out.h"
#include "dos.h"

namespace rk {

namespace {
constexpr unsigned block = 512;
constexpr std::uint16_t ioctl_get_info = 0x4400;
constexpr std::uint16_t info_is_device = 0x0080;

char g_buffer[block];
unsigned g_used = 0;
signed char g_device = -1;  // -1 not asked yet, 0 a file, 1 a character device

bool to_device() {
  if (g_device < 0) {
    dos::int21(ioctl_get_info, dos::STDOUT);
    g_device = !dos::last().carry && (dos::last().dx & info_is_device) != 0 ? 1 : 0;
  }
  return g_device == 1;
}

void put_byte(char c) {
  g_buffer[g_used++] = c;
  if (g_used == block) {
    dos::flush_console();
  }
}

}  // namespace

namespace dos {

void flush_console() {
  unsigned done = 0;
  while (done < g_used) {
    std::uint16_t n = int21(0x4000, STDOUT, g_used - done, near_offset(g_buffer + done));
    if (last().carry || n == 0) {
      break;  // refused or full: the rest of the text is lost
    }
    done += n;
  }
  g_used = 0;
}

}  // namespace dos

namespace console {

void put(char c) {
  if (c == '\n') {
    put_byte('\r');
  }
  put_byte(c);
}

// A device sees the text at the end of each call.
void end_call() {
  if (to_device()) {
    dos::flush_console();
  }
}

}  // namespace console

}  // namespace rk
