#include "process.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace rktest {

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<std::string> make_env(const options& opt) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = opt.env.count(name) != 0;
    for (const auto& u : opt.unset) {
      drop = drop || u == name;
    }
    if (!drop) {
      env.push_back(entry);
    }
  }
  for (const auto& [name, value] : opt.env) {
    env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) {
    p.push_back(s.data());
  }
  p.push_back(nullptr);
  return p;
}

std::vector<std::string> g_temp_dirs;
pid_t g_temp_owner = 0;  // a forked child that exits leaves the test's directories alone

int remove_entry(const char* path, const struct stat*, int, FTW*) {
  return ::remove(path);
}

void remove_temp_dirs() {
  if (getpid() != g_temp_owner) {
    return;
  }
  for (const auto& d : g_temp_dirs) {
    nftw(d.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

}  // namespace

std::string bin_dir() {
  return RATEKIT_BIN_DIR;
}

std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rktest-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  if (g_temp_dirs.empty()) {
    g_temp_owner = getpid();
    std::atexit(remove_temp_dirs);
  }
  g_temp_dirs.push_back(tmpl);
  return tmpl;
}

child start(const std::vector<std::string>& argv, const options& opt) {
  std::vector<std::string> args = argv;
  if (!args.empty() && args[0].find('/') == std::string::npos) {
    args[0] = bin_dir() + "/" + args[0];
  }
  std::vector<std::string> env = make_env(opt);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawn(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("spawn " + args[0] + ": " + std::strerror(rc));
  }

  child c;
  c.pid = pid;
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  c.input = opt.input;
  c.timeout_s = opt.timeout_s;
  return c;
}

result run(const std::vector<std::string>& argv, const options& opt) {
  child c = start(argv, opt);
  return finish(c);
}

result finish(child& c) {
  // Feed stdin and drain both outputs together, so that no pipe fills up.
  result r;
  signal(SIGPIPE, SIG_IGN);
  size_t fed = 0;
  int in_fd = c.in;
  int out[1] = {c.out};
  int err[1] = {c.err};
  pid_t pid = c.pid;
  const std::string& input = c.input;
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  double deadline = now_s() + c.timeout_s;
  bool killed = false;
  int open_fds = 2;
  while (open_fds > 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int left_ms = int((deadline - now_s()) * 1000);
    if (left_ms <= 0) {
      if (killed) {
        break;  // something the child started still holds the pipes
      }
      kill(pid, SIGKILL);
      killed = true;
      deadline = now_s() + 2;
      left_ms = 2000;
    }
    if (poll(fds, 3, left_ms) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? r.out : r.err).append(buf, size_t(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          (i == 0 ? out[0] : err[0]) = -1;
          open_fds--;
        }
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = write(in_fd, input.data() + fed, input.size() - fed);
      if (n > 0) {
        fed += size_t(n);
      }
      if (n < 0 || fed == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {in_fd, out[0], err[0]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  c = child{};
  return r;
}

}  // namespace rktest
