// Text built into a caller's buffer without allocation or stdio, for what the
// simulated PC writes from signal handlers and tick time (trace lines, the lock's
// messages, /proc paths). Signal-safe, each of them; the caller sizes the buffer.
#pragma once

namespace rk::sim {

// Copies text without its terminating null; returns the end.
inline char* put_text(char* p, const char* text) {
  while (*text != '\0') {
    *p++ = *text++;
  }
  return p;
}

// v in decimal, no padding; returns the end.
inline char* put_decimal(char* p, unsigned long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) {
    *p++ = digits[--n];
  }
  return p;
}

}  // namespace rk::sim
