// Console text on Linux: one buffer in front of fd 1, filled by printf and putchar
// (printf.cpp converts the format). Nothing here reaches the C library's stdio, so
// that text keeps its order with whatever else writes fd 1 through this layer
// (clrscr, the flush before system()).
#include "console.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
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
volatile std::sig_atomic_t g_failed = 0;  // errno of the first write that failed; 0: none
int g_terminal = -1;                      // not decided yet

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

// A console that cannot be written (a full disk, a pipe nobody reads any more)
// loses the text from the first failed write on, so what did go out has no hole
// in it; console_error() says so afterwards.
void flush_console() {
  if (g_length > 0) {
    g_flushing = 1;
    fence();
    if (g_failed == 0) {
      unsigned length = unsigned(g_length);
      errno = 0;
      if (rk::write(STDOUT_FILENO, g_text, length) != int(length)) {
        g_failed = errno != 0 ? errno : EIO;
      }
    }
    g_length = 0;
    fence();
    g_flushing = 0;
  }
}

int console_error() {
  return g_failed;
}

// Signal-safe. Text a write is already taking out is left to that write. The
// program is about to end, so nothing here may wait: a pipe or socket takes what
// it has room for at once and the rest is dropped, and a pipe nobody reads raises
// no SIGPIPE that would end the program by another signal than its own.
void flush_console_at_signal() {
  if (g_flushing || g_failed != 0) {
    return;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  std::size_t done = 0;
  std::size_t length = g_length;
  while (done < length) {
    std::size_t chunk =
        length - done < std::size_t(PIPE_BUF) ? length - done : std::size_t(PIPE_BUF);
    ssize_t n = send(STDOUT_FILENO, g_text + done, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      // A pipe with room for one page takes a write of PIPE_BUF bytes or fewer
      // whole, without waiting; a file or a terminal with room does not wait.
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) {
        break;
      }
      n = ::write(STDOUT_FILENO, g_text + done, chunk);
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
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
