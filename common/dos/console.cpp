// Console text on DOS: standard output through handle 1, "\n" as carriage
// return and line feed. To a character device (the screen) text goes out at the
// end of each call; redirected to a file it goes out in 512-byte blocks, so that
// a long report costs a few writes. IOCTL 4400h tells the two apart, once.
#include <cstdint>

#include "dos.h"
#include "os.h"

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

void put_text(char c) {
  if (c == '\n') {
    put_byte('\r');
  }
  put_byte(c);
}

// The end of one printf or putchar: a device sees the text now.
void end_call() {
  if (to_device()) {
    dos::flush_console();
  }
}

int put_string(const char* s) {
  if (s == nullptr) {
    s = "(null)";
  }
  int n = 0;
  for (; s[n] != '\0'; n++) {
    put_text(s[n]);
  }
  return n;
}

int put_decimal(long value) {
  char digits[12];
  int n = 0;
  // Through unsigned, so the most negative value has a magnitude too.
  unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : value;
  do {
    digits[n++] = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int count = n;
  if (value < 0) {
    put_text('-');
    count++;
  }
  while (n > 0) {
    put_text(digits[--n]);
  }
  return count;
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

int printf(const char* format, ...) {
  __builtin_va_list ap;
  __builtin_va_start(ap, format);
  int count = 0;
  for (const char* p = format; *p != '\0'; p++) {
    if (*p != '%') {
      put_text(*p);
      count++;
    } else if (p[1] == 's') {
      count += put_string(__builtin_va_arg(ap, const char*));
      p++;
    } else if (p[1] == 'd') {
      count += put_decimal(__builtin_va_arg(ap, int));
      p++;
    } else if (p[1] == 'l' && p[2] == 'd') {
      count += put_decimal(__builtin_va_arg(ap, long));
      p += 2;
    } else if (p[1] == 'c') {
      put_text(char(__builtin_va_arg(ap, int)));
      count++;
      p++;
    } else if (p[1] == '%') {
      put_text('%');
      count++;
      p++;
    } else {
      // Not a conversion of this subset: the % shows as written, and so does
      // whatever follows it.
      put_text('%');
      count++;
    }
  }
  __builtin_va_end(ap);
  end_call();
  return count;
}

int putchar(int c) {
  put_text(char(c));
  end_call();
  return c & 0xFF;
}

}  // namespace rk
