// Console text on Linux: our own formatter for the few conversions the tools use,
// and one buffer in front of fd 1. Nothing here reaches the C library's stdio, so
// text from printf and putchar keeps its order with whatever else writes fd 1
// through this layer (clrscr, the flush before system()).
#include "console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>

#include "os.h"

namespace rk {

namespace host {
namespace {

constexpr std::size_t BLOCK = 512;  // what a redirected stdout collects before a write

char g_text[BLOCK];
volatile std::size_t g_length = 0;  // counts only characters already stored
volatile std::sig_atomic_t g_flushing = 0;
int g_terminal = -1;  // not decided yet

void fence() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void start() {
  if (g_terminal >= 0) {
    return;
  }
  g_terminal = isatty(STDOUT_FILENO) ? 1 : 0;
  std::atexit(flush_console);
}

void put(char c) {
  g_text[g_length] = c;
  fence();
  g_length = g_length + 1;
  if (g_length == BLOCK) {
    flush_console();
  }
}

// The end of one printf or putchar: a terminal shows it now.
void done() {
  if (g_terminal == 1) {
    flush_console();
  }
}

}  // namespace

bool console_is_terminal() {
  start();
  return g_terminal == 1;
}

// A console that cannot be written (closed, a full disk) loses the text: there
// is nobody to tell.
void flush_console() {
  if (g_length > 0) {
    g_flushing = 1;
    fence();
    rk::write(STDOUT_FILENO, g_text, unsigned(g_length));
    g_length = 0;
    fence();
    g_flushing = 0;
  }
}

// Signal-safe. Text a write is already taking out is left to that write.
void flush_console_at_signal() {
  if (g_flushing) {
    return;
  }
  std::size_t done = 0;
  std::size_t length = g_length;
  while (done < length) {
    ssize_t n = ::write(STDOUT_FILENO, g_text + done, length - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += std::size_t(n);
  }
  g_length = 0;
}

}  // namespace host

namespace {

int put_text(const char* s) {
  int count = 0;
  for (; *s != '\0'; s++, count++) {
    host::put(*s);
  }
  return count;
}

// Signed decimal, "-" first, no padding. The magnitude is taken as unsigned so
// that LONG_MIN has one.
int put_decimal(long value) {
  unsigned long magnitude =
      value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  char digits[sizeof(long) * CHAR_BIT / 3 + 2];
  int n = 0;
  do {
    digits[n++] = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int count = n;
  if (value < 0) {
    host::put('-');
    count++;
  }
  while (n > 0) {
    host::put(digits[--n]);
  }
  return count;
}

}  // namespace

int printf(const char* format, ...) {
  host::start();
  va_list args;
  va_start(args, format);
  int count = 0;
  for (const char* f = format; *f != '\0'; f++) {
    if (*f != '%') {
      host::put(*f);
      count++;
      continue;
    }
    // A conversion we do not know is text: the '%' goes out and the characters
    // after it follow as they are.
    const char* conv = f + 1;
    if (*conv == 's') {
      const char* s = va_arg(args, const char*);
      count += put_text(s != nullptr ? s : "(null)");
    } else if (*conv == 'd') {
      count += put_decimal(va_arg(args, int));
    } else if (conv[0] == 'l' && conv[1] == 'd') {
      count += put_decimal(va_arg(args, long));
      conv++;
    } else if (*conv == 'c') {
      host::put(char(va_arg(args, int)));
      count++;
    } else if (*conv == '%') {
      host::put('%');
      count++;
    } else {
      host::put('%');
      count++;
      continue;
    }
    f = conv;
  }
  va_end(args);
  host::done();
  return count;
}

int putchar(int c) {
  host::start();
  host::put(char(c));
  host::done();
  return static_cast<unsigned char>(c);
}

}  // namespace rk
