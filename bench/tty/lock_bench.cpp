// The rate lock on the tty bus against the peer a Linux user would write
// instead, `while :; do stty -F DEV 38400; sleep 0.055; done`. Each holds the
// same pty in turn while this program rewrites its speed to 1200 at random
// moments and times how long the wrong speed lasts. Printed side by side, from
// one run: CPU time per second of holding, and the longest and mean window at a
// wrong speed.
//
//   tty_lock_bench [--seconds S]     S seconds of rewrites per holder (default 10)
//
// The lock's CPU time is ratepin2's own (its command, a sleep, is not holding
// anything); the loop's is the shell's and every stty and sleep it ran. A third
// row, measured alongside the lock, is a process that only takes the same timer
// signal at the same rate and does nothing with it: the floor under any tick.
#include <asm/termbits.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr speed_t HELD = 38400;
constexpr long TICK_NS = 54'925'493;              // the PC timer: 1,193,182 Hz / 65,536
constexpr long POLL_NS = 100'000;                 // how often the window's end is looked for
constexpr long GIVE_UP_NS = 1'000'000'000;        // a window this long counts as not restored
constexpr int GAP_MIN_MS = 10, GAP_MAX_MS = 110;  // between a restore and the next rewrite

long now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1'000'000'000L + t.tv_nsec;
}

void sleep_ns(long ns) {
  timespec t{ns / 1'000'000'000L, ns % 1'000'000'000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tty_lock_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

speed_t speed_of(int fd) {
  termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) {
    fail("TCGETS2");
  }
  return t.c_ospeed;
}

void set_code(int fd, tcflag_t code) {
  termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) {
    fail("TCGETS2");
  }
  t.c_cflag = (t.c_cflag & ~(CBAUD | CIBAUD)) | code;
  if (ioctl(fd, TCSETS2, &t) != 0) {
    fail("TCSETS2");
  }
}

struct windows {
  int count = 0;
  int lost = 0;  // not restored within GIVE_UP_NS
  long longest_ns = 0;
  long total_ns = 0;
};

// Sets the wrong speed and waits until the holder has put 38400 back.
long one_window(int fd) {
  set_code(fd, B1200);
  long start = now_ns();
  while (speed_of(fd) != HELD) {
    if (now_ns() - start > GIVE_UP_NS) {
      set_code(fd, B38400);
      return -1;
    }
    sleep_ns(POLL_NS);
  }
  return now_ns() - start;
}

windows rewrite_for(int fd, double seconds, std::mt19937& rng) {
  std::uniform_int_distribution<int> gap_ms(GAP_MIN_MS, GAP_MAX_MS);
  windows w;
  long end = now_ns() + long(seconds * 1e9);
  while (now_ns() < end) {
    sleep_ns(gap_ms(rng) * 1'000'000L);
    long ns = one_window(fd);
    if (ns < 0) {
      w.lost++;
      ns = GIVE_UP_NS;
    }
    w.count++;
    w.total_ns += ns;
    if (ns > w.longest_ns) {
      w.longest_ns = ns;
    }
  }
  return w;
}

// Started in a process group of its own, stdout to /dev/null.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    env.emplace_back(*e);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  for (const auto& e : env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    fail(args[0]);
  }
  return pid;
}

struct figures {
  double cpu_ms_per_s;
  windows w;
};

double cpu_ns(clockid_t clock) {
  timespec t;
  if (clock_gettime(clock, &t) != 0) {
    fail("clock_gettime");
  }
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// A process that takes a timer signal at the tick rate and does nothing else.
void empty_handler(int) {}

pid_t spawn_bare_ticker() {
  pid_t pid = fork();
  if (pid < 0) {
    fail("fork");
  }
  if (pid > 0) {
    return pid;
  }
  struct sigaction sa {};
  sa.sa_handler = empty_handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGRTMIN;
  timer_t timer;
  itimerspec period{};
  period.it_value.tv_nsec = TICK_NS;
  period.it_interval.tv_nsec = TICK_NS;
  if (sigaction(SIGRTMIN, &sa, nullptr) != 0 || timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0 ||
      timer_settime(timer, 0, &period, nullptr) != 0) {
    _exit(1);
  }
  for (;;) {
    pause();
  }
}

clockid_t cpu_clock_of(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) {
    fail("clock_getcpuclockid");
  }
  return clock;
}

figures run_lock(const std::string& bin, const std::string& dev, int fd, double seconds,
                 std::mt19937& rng, double& bare_ms_per_s) {
  set_code(fd, B38400);
  pid_t pid = spawn({bin + "/ratepin2", "sleep " + std::to_string(int(seconds) + 30)},
                    {"RATEKIT_BUS=tty", "RATEKIT_COM2=" + dev,
                     "RATEKIT_COM1=/nonexistent/ratekit-com1", "COMSPEC=/bin/sh"});
  clockid_t clock = cpu_clock_of(pid);
  pid_t bare = spawn_bare_ticker();
  clockid_t bare_clock = cpu_clock_of(bare);
  // Holding once a rewrite is undone: the guard is in place.
  long ready_by = now_ns() + 5'000'000'000L;
  while (one_window(fd) < 0) {
    if (now_ns() > ready_by) {
      errno = ETIMEDOUT;
      fail("ratepin2 never restored the speed");
    }
  }
  double cpu0 = cpu_ns(clock);
  double bare0 = cpu_ns(bare_clock);
  long t0 = now_ns();
  windows w = rewrite_for(fd, seconds, rng);
  double cpu1 = cpu_ns(clock);
  double bare1 = cpu_ns(bare_clock);
  long t1 = now_ns();
  kill(-pid, SIGTERM);
  kill(bare, SIGKILL);
  waitpid(pid, nullptr, 0);
  waitpid(bare, nullptr, 0);
  double s = double(t1 - t0) / 1e9;
  bare_ms_per_s = (bare1 - bare0) / 1e6 / s;
  return figures{(cpu1 - cpu0) / 1e6 / s, w};
}

figures run_loop(const std::string& dev, int fd, double seconds, std::mt19937& rng) {
  set_code(fd, B38400);
  long t0 = now_ns();
  pid_t pid =
      spawn({"/bin/sh", "-c", "while :; do stty -F \"$0\" 38400; sleep 0.055; done", dev}, {});
  windows w = rewrite_for(fd, seconds, rng);
  kill(-pid, SIGKILL);
  long t1 = now_ns();
  rusage ru{};
  wait4(pid, nullptr, 0, &ru);
  double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return figures{cpu / (double(t1 - t0) / 1e9), w};
}

void print_row(const char* name, const figures& f) {
  std::printf("%-12s %10.3f %9d %6d %12.1f %10.1f\n", name, f.cpu_ms_per_s, f.w.count, f.w.lost,
              double(f.w.longest_ns) / 1e6,
              f.w.count ? double(f.w.total_ns) / f.w.count / 1e6 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  std::string bin = RATEKIT_BIN_DIR;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: tty_lock_bench [--seconds S]\n");
      return 2;
    }
  }
  if (!(seconds > 0)) {
    std::fprintf(stderr, "tty_lock_bench: --seconds wants a positive number\n");
    return 2;
  }

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    fail("posix_openpt");
  }
  std::string dev = ptsname(master);
  // The bench's own descriptor of the slave keeps its settings between holders.
  int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fail(dev);
  }

  std::mt19937 rng(std::random_device{}());
  std::printf("%s held at 38400 baud, rewritten to 1200 every %d-%d ms, %.1f s per holder\n",
              dev.c_str(), GAP_MIN_MS, GAP_MAX_MS, seconds);
  double bare_ms_per_s = 0;
  figures lock = run_lock(bin, dev, fd, seconds, rng, bare_ms_per_s);
  figures loop = run_loop(dev, fd, seconds, rng);

  std::printf("%-12s %10s %9s %6s %12s %10s\n", "holder", "cpu ms/s", "rewrites", "lost",
              "longest ms", "mean ms");
  print_row("ratepin2", lock);
  print_row("stty loop", loop);
  std::printf("%-12s %10.3f   (a bare timer signal at the tick rate, beside the lock)\n",
              "bare tick", bare_ms_per_s);
  double cpu_ratio = loop.cpu_ms_per_s > 0 ? lock.cpu_ms_per_s / loop.cpu_ms_per_s : 0;
  double window_ratio =
      loop.w.longest_ns > 0 ? double(lock.w.longest_ns) / double(loop.w.longest_ns) : 0;
  std::printf("lock/loop cpu time:      %.4f (1/%.0f; target at most 1/50)  %s\n", cpu_ratio,
              cpu_ratio > 0 ? 1 / cpu_ratio : 0.0, cpu_ratio <= 1.0 / 50 ? "met" : "MISSED");
  std::printf("lock/loop longest window: %.3f (target at most 1)  %s\n", window_ratio,
              window_ratio <= 1 && lock.w.lost == 0 ? "met" : "MISSED");
  close(fd);
  close(master);
  return 0;
}
