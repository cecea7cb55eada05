// Console text on Linux: one buffer in front of fd 1, filled by printf and putchar
// (printf.cpp converts the format). Nothing here reaches the C library's stdio, so
// that text keeps its order with whatever else writes fd 1 through this layer
// (clrscr, the flush before system()).
#include "console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>

#include "console_out.h"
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

namespace console {

void put(char c) {
  host::start();
  host::put(c);
}

void end_call() {
  host::done();
}

}  // namespace console

}  // namespace rk
