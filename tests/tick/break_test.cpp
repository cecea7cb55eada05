// An early end while a handler is on vector 8: the signal still ends the program
// (as it would have), the timer is stopped first, and held console text is not lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "console.h"
#include "cpu.h"
#include "fake_bus.h"
#include "os.h"
#include "tick.h"

namespace {

void guard_like() {
  rk::host::system_tick();
}

// Runs body in a child whose stdout is a pipe; returns what it wrote and how it ended.
std::string in_child(void (*body)(), int& status) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    static fake_bus bus;
    rk::host::use_bus(&bus);
    body();
    rk::host::flush_console();
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  waitpid(pid, &status, 0);
  return out;
}

TEST(EarlyEnd, SignalEndsTheProgramAndHeldTextGoesOut) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    static int g_sig;
    g_sig = sig;
    int status = 0;
    std::string out = in_child(
        [] {
          rk::printf("held for the pipe");
          rk::setvect(rk::INT_TIMER, guard_like);
          raise(g_sig);
          rk::printf(" and never this");
        },
        status);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(out, "held for the pipe");
  }
}

TEST(EarlyEnd, AnIgnoredSignalStaysIgnoredAndHandlersGoBackWithTheGuard) {
  int status = 0;
  std::string out = in_child(
      [] {
        signal(SIGHUP, SIG_IGN);  // as under nohup
        rk::setvect(rk::INT_TIMER, guard_like);
        raise(SIGHUP);
        rk::setvect(rk::INT_TIMER, rk::host::system_tick);
        struct sigaction sa;
        sigaction(SIGTERM, nullptr, &sa);
        rk::printf(sa.sa_handler == SIG_DFL ? "default again" : "still ours");
      },
      status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, "default again");
}

}  // namespace
