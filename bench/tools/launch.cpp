/*
 * Starts programs as children, times each one until it is reaped, and turns the samples into
 * medians and printed lines. run() takes one sample, time_alternately() calls it in rotating
 * order, and time_and_print() hands the samples on to print_times(). A failure travels up as text,
 * and time_and_print() then drops the figures already taken. The scratch directory and the busy
 * loops belong to objects whose destructors remove the files and kill the processes.
 */
#include "launch.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "figures.h"
#include "process.h"

namespace bench {

std::string built(const std::string& dir, const std::string& name) {
  std::string p = dir + "/" + name;
  return access(p.c_str(), X_OK) == 0 ? p : "";
}

outcome run(const program& p, const std::vector<std::string>& env, const std::string& out_path) {
  outcome o;
  std::int64_t t0 = now_ns();
  // Appends and never truncates, so a caller that wants the output of one run alone must unlink
  // the file first.
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    o.error = out_path + ": " + std::strerror(errno);
    return o;
  }
  pid_t pid = rktest::spawn(p.path, p.args, env, -1, out, out, o.error);
  close(out);
  if (pid < 0) {
    return o;
  }
  int st = 0;
  pid_t w;
  do {
    // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would add up all those reaped
    // so far. A signal may interrupt the wait, and giving up then would leave the child unreaped.
    w = wait4(pid, &st, 0, &o.usage);
  } while (w < 0 && errno == EINTR);
  o.wall_ns = now_ns() - t0;
  if (w < 0) {
    o.error = std::string("wait4: ") + std::strerror(errno);
    return o;
  }
  // A child killed by SIGKILL (9) gives 137, the same as one that exits with 137 itself.
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return o;
}

std::vector<std::vector<std::int64_t>> time_alternately(const std::vector<program>& programs,
                                                        const std::vector<int>& expected,
                                                        const std::vector<std::string>& env,
                                                        int rounds, std::string& error) {
  constexpr int warm_up = 20;
  std::size_t n = programs.size();
  std::vector<std::vector<std::int64_t>> times(n);
  for (int r = -warm_up; r < rounds; r++) {
    for (std::size_t k = 0; k < n; k++) {
      // Adding warm_up keeps the sum from going negative before the cast. With three programs the
      // first round runs 0, 1, 2 and the next 1, 2, 0.
      std::size_t i = (std::size_t(r + warm_up) + k) % n;
      outcome o = run(programs[i], env);
      if (o.status != expected[i]) {
        error = o.error.empty()
                    ? programs[i].path + " ended with status " + std::to_string(o.status) +
                          ", expected " + std::to_string(expected[i])
                    : o.error;
        return times;
      }
      if (r >= 0) {
        times[i].push_back(o.wall_ns);
      }
    }
  }
  return times;
}

std::vector<double> time_and_print(const std::vector<program>& programs,
                                   const std::vector<std::string>& labels,
                                   const std::vector<std::string>& env, int rounds,
                                   const char* who) {
  std::string error;
  auto times = time_alternately(programs, std::vector<int>(programs.size(), 0), env, rounds, error);
  if (!error.empty()) {
    std::fprintf(stderr, "%s: %s\n", who, error.c_str());
    return {};
  }
  std::vector<double> medians;
  for (std::size_t i = 0; i < programs.size(); i++) {
    print_times(labels[i], times[i]);
    medians.push_back(double(median(times[i])));
  }
  return medians;
}

scratch::scratch() {
  char dir[] = "/tmp/ratekit-bench-XXXXXX";
  if (mkdtemp(dir) != nullptr) {
    path_ = dir;
  }
}

scratch::~scratch() {
  if (path_.empty()) {
    return;
  }
  // FTW_DEPTH visits a directory after its contents, since remove() fails on one that is not
  // empty. FTW_PHYS removes symbolic links themselves instead of following them.
  nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

void busy_cores::start(long count, int nice) {
  for (long i = 0; i < count; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      if (nice != 0) {
        setpriority(PRIO_PROCESS, 0, nice);
      }
      for (;;) {
        // Keeps the compiler from treating the endless loop as free of effects and dropping it.
        asm volatile("" ::: "memory");
      }
    }
    if (pid > 0) {
      pids_.push_back(pid);
    }
  }
}

void busy_cores::stop() {
  // Signals them all before waiting for the first, so the loops end together.
  for (pid_t pid : pids_) {
    kill(pid, SIGKILL);
  }
  for (pid_t pid : pids_) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Makes a second stop(), such as the destructor's, do nothing; the old pids may by then belong
  // to other processes.
  pids_.clear();
}

bool minimum_timer_slack() {
  // A slack of 0 would mean the default, not none.
  return prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
}

void print_times(const std::string& label, const std::vector<std::int64_t>& ns) {
  std::printf("  %-34s median %10s   p10 %10s   p90 %10s   (%zu runs)\n", label.c_str(),
              pretty_ns(double(median(ns))).c_str(), pretty_ns(double(quantile(ns, 0.1))).c_str(),
              pretty_ns(double(quantile(ns, 0.9))).c_str(), ns.size());
}

std::string pretty_ns(double ns) {
  char text[32];
  if (ns < 1e3) {
    std::snprintf(text, sizeof text, "%.0f ns", ns);
  } else if (ns < 1e6) {
    std::snprintf(text, sizeof text, "%.3f us", ns / 1e3);
  } else if (ns < 1e9) {
    std::snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.3f s", ns / 1e9);
  }
  return text;
}

bool rounds_and_bin(int argc, char** argv, int& rounds, std::string& bin) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // A count of 0 or one that is not a number falls through to the usage line.
    if (a == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--bin" && i + 1 < argc) {
      bin = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--bin DIR]\n", argv[0]);
      return false;
    }
  }
  return true;
}

}  // namespace bench
