// What the simulated-PC tests share: a machine of their own in a fresh temporary
// directory and child processes that report through their exit status.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "env.h"
#include "files.h"
#include "process.h"
#include "sim/machine.h"

namespace simtest {

struct sim_fixture : ::testing::Test {
  std::string dir = rktest::temp_dir();
  rk::sim::state_location where{dir + "/pc", dir, false};

  std::unique_ptr<rk::sim::machine> attach(const char* trace = nullptr) {
    std::string error;
    std::unique_ptr<rk::sim::machine> m = rk::sim::machine::attach(where, trace, error);
    EXPECT_NE(m, nullptr) << error;
    return m;
  }
};

// Runs fn in a child process and returns its pid; the child ends with fn's
// result, or by SIGALRM after timeout_s if it hangs (a lock never given back).
// The child leaves with _exit so that it runs none of the test's exit handlers.
template <class F>
pid_t child(F fn, unsigned timeout_s = 10) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(timeout_s);
    _exit(fn());
  }
  return pid;
}

// The child's exit status, or 128+N when signal N ended it.
inline int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The shared helpers under the names these tests have always used.
using rktest::lines_of;
using rktest::read_file;
using rktest::scoped_env;

}  // namespace simtest
