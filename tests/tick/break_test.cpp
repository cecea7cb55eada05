// An early end while a handler is on vector 8: the signal still ends the program
// (as it would have), the timer is stopped first, and held console text is not lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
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

// Fills a pipe to the last byte through its write end, which stays blocking.
void fill(int write_end) {
  int flags = fcntl(write_end, F_GETFL);
  fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  char block[4096] = {};
  while (write(write_end, block, sizeof block) > 0 || write(write_end, block, 1) > 0) {
  }
  fcntl(write_end, F_SETFL, flags);
}

// Waits up to 10 s for pid to end; kills it when it does not. True if it ended.
bool ends_in_time(pid_t pid, int& status) {
  for (int i = 0; i < 1000; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return true;
    }
    timespec nap{0, 10000000};
    nanosleep(&nap, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// Runs body in a child whose stdout is a pipe; returns what it wrote and how it ended.
std::string in_child(void (*body)(), int& status) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT ends with a core dump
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
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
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

// Nobody reads the pipe any more, or it is full: the held text cannot go out,
// and the signal still ends the program at once, by itself.
TEST(EarlyEnd, HeldTextThatCannotGoOutAtOnceIsDropped) {
  for (bool reader_left : {false, true}) {
    SCOPED_TRACE(reader_left ? "reader left" : "pipe full");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fill(fds[1]);
    if (reader_left) {
      close(fds[0]);
    }
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      static fake_bus bus;
      rk::host::use_bus(&bus);
      rk::printf("held, with nowhere to go");
      rk::setvect(rk::INT_TIMER, guard_like);
      raise(SIGTERM);
      _exit(0);
    }
    close(fds[1]);
    int status = 0;
    EXPECT_TRUE(ends_in_time(pid, status)) << "the flush at the signal waited for the reader";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    if (!reader_left) {
      close(fds[0]);
    }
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
