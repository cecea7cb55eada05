// printf's conversions, the same on every platform: %s (a null pointer prints
// "(null)"), %d and %ld (signed decimal, no padding), %c and %%. A conversion not
// in this list is text: the '%' goes out and the characters after it follow as
// they are. The characters go to the platform's console (console_out.h).
#include <stdarg.h>

#include "console_out.h"
#include "os.h"

namespace rk {

namespace {

int put_text(const char* s) {
  if (s == nullptr) {
    s = "(null)";
  }
  int n = 0;
  for (; s[n] != '\0'; n++) {
    console::put(s[n]);
  }
  return n;
}

// "-" first, then the digits. The magnitude is taken through unsigned so that
// the most negative value has one.
int put_decimal(long value) {
  char digits[sizeof(long) * 3];  // at most 2.41 digits a byte
  unsigned long magnitude =
      value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  int n = 0;
  do {
    digits[n++] = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int count = n;
  if (value < 0) {
    console::put('-');
    count++;
  }
  while (n > 0) {
    console::put(digits[--n]);
  }
  return count;
}

}  // namespace

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int count = 0;
  for (const char* f = format; *f != '\0'; f++) {
    if (*f != '%') {
      console::put(*f);
      count++;
    } else if (f[1] == 's') {
      count += put_text(va_arg(args, const char*));
      f++;
    } else if (f[1] == 'd') {
      count += put_decimal(va_arg(args, int));
      f++;
    } else if (f[1] == 'l' && f[2] == 'd') {
      count += put_decimal(va_arg(args, long));
      f += 2;
    } else if (f[1] == 'c') {
      console::put(char(va_arg(args, int)));
      count++;
      f++;
    } else if (f[1] == '%') {
      console::put('%');
      count++;
      f++;
    } else {
      console::put('%');
      count++;
    }
  }
  va_end(args);
  console::end_call();
  return count;
}

int putchar(int c) {
  console::put(char(c));
  console::end_call();
  return c & 0xFF;
}

}  // namespace rk
