/*
 * Starts programs with posix_spawn, feeds and drains their pipes, and reaps them. run is start
 * followed by finish: start builds the arguments, environment and three pipes and hands back the
 * parent's ends in a child, and finish moves the data under a deadline, waits for the process and
 * resets that child. Failures to set up throw, while a program that overruns its time is killed
 * and shows in the result's status. Temporary directories are kept in a list shared by the whole
 * process and removed at exit.
 */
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

#include "clock.h"

extern char** environ;

namespace rktest {

namespace {

// The pointers borrow the strings' own storage, so the strings must outlive the result and stay
// unchanged; the final null ends the array as exec expects.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (const auto& s : strings) {
    p.push_back(const_cast<char*>(s.c_str()));
  }
  p.push_back(nullptr);
  return p;
}

std::vector<std::string> g_temp_dirs;
pid_t g_temp_owner = 0;  // a forked child that exits leaves the test's directories alone

// A nonzero return stops nftw, so the first entry that cannot be removed ends the walk of that
// directory.
int remove_entry(const char* path, const struct stat*, int, FTW*) {
  return ::remove(path);
}

void remove_temp_dirs() {
  // fork() copies both the list and the atexit registration, so the pid tells the owner from a
  // child.
  if (getpid() != g_temp_owner) {
    return;
  }
  for (const auto& d : g_temp_dirs) {
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
    // FTW_PHYS removes a link itself and leaves its target alone.
    nftw(d.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& settings,
                                          const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const std::string& s : settings) {
      // Compares whole names: the setting "PATH=/x" drops an inherited PATH but leaves PATHEXT in
      // place.
      drop = drop || s.compare(0, s.find('='), name) == 0;
    }
    for (const std::string& u : unset) {
      drop = drop || u == name;
    }
    if (!drop) {
      env.push_back(entry);
    }
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

pid_t spawn(const std::string& path, const std::vector<std::string>& argv,
            const std::vector<std::string>& env, int in, int out, int err, std::string& error) {
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp = pointers(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int fds[3] = {in, out, err};
  for (int target = 0; target < 3; target++) {
    if (fds[target] < 0) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                       0);
    } else {
      // The copy made by dup2 stays open across exec even when the original is marked
      // close-on-exec.
      posix_spawn_file_actions_adddup2(&fa, fds[target], target);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec; without these two settings a child
  // would start with the SIGPIPE that finish ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so strerror gets rc and not errno.
  if (rc != 0) {
    error = path + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // An empty entry, as in "/bin::/usr/bin", is skipped and does not stand for the current
    // directory.
    if (end > start && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

std::string bin_dir() {
  return RATEKIT_BIN_DIR;
}

std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rktest-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so tmpl is the real path from here on.
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  // Only the first directory sets the owner and registers the cleanup, which then covers the later
  // ones too.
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
  std::vector<std::string> settings;
  for (const auto& [name, value] : opt.env) {
    settings.push_back(name + "=" + value);
  }
  std::vector<std::string> env = environment_with(settings, opt.unset);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the spawned program; if it held a write end of
  // its own stdin, it would never see end of file there.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  std::string error;
  pid_t pid = spawn(args[0], args, env, in[0], out[1], err[1], error);
  // The parent must drop its copies of the child's ends, or reading the outputs would never reach
  // end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("spawn " + error);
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
  // Writing to a program that has closed its stdin then fails with EPIPE and does not kill the
  // test; the setting stays in force for the whole process.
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
    // poll skips negative descriptors and reports no events for them, so closed ends can keep
    // their places.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int left_ms = int((deadline - now_s()) * 1000);
    // The first expiry kills the program and allows 2 s more to drain its output; the second gives
    // up. With a timeout of 30 s, that is a kill at about 30 s and an end to polling at about 32
    // s.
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
      // A hang-up counts as readable, because the read that returns 0 is what closes the
      // descriptor and counts it off.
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
      // A failed write gives up the rest of the input, while the outputs are still drained.
      if (n < 0 || fed == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  // Closing stdin before waitpid lets a program still reading it see end of file.
  for (int fd : {in_fd, out[0], err[0]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed at the timeout gives 128 + 9 = 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  c = child{};
  return r;
}

}  // namespace rktest
