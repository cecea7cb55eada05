// The access trace. format_trace and write_trace run at tick time: no stdio, no
// allocation, one write() per line.
#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace rk::sim {

namespace {

char* put_text(char* p, const char* text) {
  while (*text != '\0') {
    *p++ = *text++;
  }
  return p;
}

char* put_decimal(char* p, unsigned long v) {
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

// "0x" and at least min_digits hex digits, more when the value needs them.
char* put_hex(char* p, unsigned v, int min_digits) {
  static const char hex[] = "0123456789abcdef";
  int digits = min_digits;
  while (digits < 8 && (v >> (4 * digits)) != 0) {
    digits++;
  }
  p = put_text(p, "0x");
  for (int i = digits - 1; i >= 0; i--) {
    *p++ = hex[(v >> (4 * i)) & 0xF];
  }
  return p;
}

}  // namespace

int open_trace(const char* path, std::string& error) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    error = std::string("trace file ") + path + ": " + std::strerror(errno);
  }
  return fd;
}

std::size_t format_trace(char (&line)[TRACE_LINE_MAX], pid_t pid, op kind, std::uint16_t port,
                         std::uint8_t value) {
  char* p = line;
  p = put_decimal(p, static_cast<unsigned long>(pid));
  p = put_text(p, kind == op::in ? " in " : " out ");
  p = put_hex(p, port, 3);
  *p++ = ' ';
  p = put_hex(p, value, 2);
  *p++ = '\n';
  return std::size_t(p - line);
}

void write_trace(int fd, op kind, std::uint16_t port, std::uint8_t value) {
  char line[TRACE_LINE_MAX];
  std::size_t n = format_trace(line, getpid(), kind, port, value);
  int saved = errno;
  // One write: O_APPEND keeps lines of different processes whole. A trace that
  // cannot be written (disk full) is not worth stopping the machine for.
  while (write(fd, line, n) < 0 && errno == EINTR) {
  }
  errno = saved;
}

}  // namespace rk::sim
