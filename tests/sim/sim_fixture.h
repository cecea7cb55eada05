// What the simulated-PC tests share: a machine of their own in a fresh temporary
// directory, child processes that report through their exit status, and files
// read back whole.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Sets an environment variable for one test and puts the old value back.
class scoped_env {
 public:
  scoped_env(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    old_ = had_ ? old : "";
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~scoped_env() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_;
};

}  // namespace simtest
