#include "forked.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "process.h"

namespace rktest {

namespace {

constexpr long DEADLINE_MS = 30000;

int g_up = -1;
int g_down = -1;

void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Waits for fd to be readable; false past the deadline.
bool readable(int fd, long deadline) {
  for (;;) {
    long left = deadline - now_ms();
    if (left <= 0) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, int(left));
    if (n > 0) {
      return true;
    }
    if (n < 0 && errno != EINTR) {
      return false;
    }
  }
}

// Reads what is there now into text; false once the writers are gone.
bool drain(int fd, std::string& text) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // EAGAIN: nothing more for now. 0, or EIO from a terminal whose other side
    // has closed: the end.
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

const char* name_of(console c) {
  switch (c) {
    case console::pipe:
      return "pipe";
    case console::file:
      return "file";
    case console::terminal:
      return "terminal";
  }
  return "?";
}

forked::forked(console where, const std::function<int()>& body) : where_(where) {
  int up[2], down[2], target = -1;
  if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) {
    fail("pipe");
  }
  if (where == console::pipe) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      fail("pipe");
    }
    out_ = p[0];
    target = p[1];
  } else if (where == console::file) {
    std::string path = temp_dir() + "/stdout";
    target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    out_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || out_ < 0) {
      fail("open");
    }
  } else {
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      fail("openpty");
    }
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    out_ = master;
    target = slave;
  }
  fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);

  std::fflush(nullptr);  // or the child's exit writes the test's pending text again
  pid_ = fork();
  if (pid_ < 0) {
    fail("fork");
  }
  if (pid_ == 0) {
    dup2(target, STDOUT_FILENO);
    g_up = up[1];
    g_down = down[0];
    std::exit(body());
  }
  ::close(target);
  ::close(up[1]);
  ::close(down[0]);
  up_ = up[0];
  down_ = down[1];
}

forked::~forked() {
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_, up_, down_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

bool forked::reached() {
  char c;
  if (!readable(up_, now_ms() + DEADLINE_MS)) {
    return false;
  }
  return read(up_, &c, 1) == 1;
}

void forked::resume() {
  if (write(down_, "g", 1) != 1) {
    fail("resume");
  }
}

std::string forked::arrived(std::size_t at_least) {
  std::string text;
  long deadline = now_ms() + DEADLINE_MS / 3;
  while (drain(out_, text) && text.size() < at_least && now_ms() < deadline) {
    if (where_ == console::file) {
      usleep(1000);  // a file has no readiness to wait for
    } else {
      readable(out_, deadline);
    }
  }
  return text;
}

int forked::wait() {
  long deadline = now_ms() + 2 * DEADLINE_MS;
  bool stream = where_ != console::file;
  int status = 0;
  // Read while waiting, so that a child writing more than a pipe holds goes on.
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (now_ms() > deadline) {
      kill(pid_, SIGKILL);
    }
    if (stream && drain(out_, rest_)) {
      readable(out_, now_ms() + 5);
    } else {
      usleep(1000);
    }
  }
  // What is still on its way; a process the child left behind may hold the
  // output open, so this waits only a little.
  long end = now_ms() + 2000;
  while (drain(out_, rest_) && stream && readable(out_, end)) {
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

void forked::checkpoint() {
  char c = 'c';
  if (write(g_up, &c, 1) != 1) {
    std::_Exit(121);
  }
  while (read(g_down, &c, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace rktest
