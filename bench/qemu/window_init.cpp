// The wrong-rate window benchmark's guest init (PID 1): holds COM2 (the ISA
// 16550, ttyS1 to its driver) or the USB adapter at 38,400 with one holder at a
// time while a rewriter sets 9600 every millisecond, and marks each phase in
// QEMU's trace, where the host reads what the hardware ran. The holders:
//
//   io          ratepin2 on the io bus (the rewriter writes the divisor registers)
//   tty         ratepin2 on the tty bus, ttyS1 (the rewriter uses the driver)
//   usb         ratepin2 on the tty bus, ttyUSB0
//   stty        `while :; do stty -F /dev/ttyS1 38400; sleep 0.055; done` in sh
//   reference   a bare POSIX timer at the PC's tick rate doing the tty bus's
//               termios work (read the speed, set 38,400 when it differs)
//   usbref      the same reference guard on ttyUSB0
//   kernel      the kernel's own lock: TIOCSLCKTRMIOS with the speed bits of
//               c_cflag locked, set by root; no process runs meanwhile
//
// Each round of a holder reports "obs HOLDER.ROUND.cpu_us" (the holder's CPU
// time over its life, its waited-for children included), "obs
// HOLDER.ROUND.life_ms", and "obs HOLDER.ROUND.held_cpu_us" with
// "HOLDER.ROUND.held_ms": its CPU time while the rewriter ran, between the marks
// HOLDER.ROUND.run and HOLDER.ROUND.end (the holder's own, from
// /proc/PID/schedstat, to the nanosecond; for the stty loop its children's as
// well, from /proc/PID/stat, to the clock tick).
//
//   kernel command line: ratekit.rounds=N ratekit.ms=MS (defaults 3 and 1200)
#include <asm/termbits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "boot.h"
#include "com2.h"
#include "line.h"
#include "report.h"

namespace {

using guest::fail;
using guest::observe;
using guest::step;

constexpr speed_t HELD = 38400;
constexpr long TICK_NS = 54'925'493;  // the PC timer: 1,193,182 Hz / 65,536

int g_rounds = 3;
int g_rewrite_ms = 1200;

long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// CPU time so far in microseconds: the process's own (schedstat), plus, with
// children, what its waited-for children used (stat's cutime and cstime).
long cpu_now_us(pid_t pid, bool children) {
  std::string proc = "/proc/" + std::to_string(pid);
  long us = std::atol(guest::read_text(proc + "/schedstat").c_str()) / 1000;
  if (children) {
    std::string stat = guest::read_text(proc + "/stat");
    size_t paren = stat.rfind(')');
    std::istringstream fields(paren == std::string::npos ? "" : stat.substr(paren + 2));
    std::string field;
    long cutime = 0;
    long cstime = 0;
    for (int i = 3; i <= 17 && fields >> field; i++) {  // field 3 is the state
      if (i == 16) {
        cutime = std::atol(field.c_str());
      } else if (i == 17) {
        cstime = std::atol(field.c_str());
      }
    }
    us += (cutime + cstime) * 1000000 / sysconf(_SC_CLK_TCK);
  }
  return us;
}

pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }
  return pid;
}

// Ends (when kill) and reaps a holder; its CPU time in microseconds.
long reap(pid_t pid, bool kill_it) {
  if (kill_it) {
    kill(pid, SIGKILL);
  }
  int status;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec +
         ru.ru_stime.tv_usec;
}

// The command's part: 9600 every millisecond, through the driver or the registers.
pid_t start_rewriter(const std::string& dev) {
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  long end = now_ms() + g_rewrite_ms;
  if (dev.empty()) {
    if (!guest::com2.take_ports()) {
      _exit(1);
    }
    while (now_ms() < end) {
      guest::com2.set_rate(12, 0x03);
      sleep_ms(1);
    }
    _exit(0);
  }
  int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  while (now_ms() < end) {
    guest::set_speed(fd, 9600);
    sleep_ms(1);
  }
  _exit(0);
}

int g_ref_fd = -1;

void reference_tick(int) {
  termios2 t;
  if (ioctl(g_ref_fd, TCGETS2, &t) == 0 && (t.c_ospeed != HELD || t.c_ispeed != HELD)) {
    t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD | CIBAUD)) | B38400;
    t.c_ospeed = HELD;
    t.c_ispeed = HELD;
    ioctl(g_ref_fd, TCSETS2, &t);
  }
}

// The reference guard: a child with a POSIX timer and nothing else, until killed.
pid_t start_reference(const std::string& dev) {
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  g_ref_fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = reference_tick;
  sigaction(SIGRTMIN, &sa, nullptr);
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGRTMIN;
  timer_t timer;
  timer_create(CLOCK_MONOTONIC, &ev, &timer);
  itimerspec period{{0, TICK_NS}, {0, TICK_NS}};
  timer_settime(timer, 0, &period, nullptr);
  for (;;) {
    pause();
  }
}

bool kernel_lock(int fd, bool on) {
  termios lock{};
  if (on) {
    lock.c_cflag = CBAUD | CIBAUD;
  }
  return ioctl(fd, TIOCSLCKTRMIOS, &lock) == 0;
}

void reset_line(int fd) {
  guest::set_format(fd, "8N1");
  guest::set_speed(fd, HELD);
}

void round(const std::string& holder, int r, int ttys1) {
  std::string name = holder + "." + std::to_string(r);
  bool on_usb = holder == "usb" || holder == "usbref";
  std::string dev = on_usb ? "/dev/ttyUSB0" : "/dev/ttyS1";
  int usb = -1;
  if (holder == "io") {
    guest::com2.take_ports();
    guest::com2.set_rate(3, 0x03);
    guest::com2.give_ports_back();
  } else if (on_usb) {
    usb = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    guest::make_raw(usb);
    reset_line(usb);
  } else {
    reset_line(ttys1);
  }
  std::string wait = "wait " + std::to_string(g_rewrite_ms + 300);
  std::vector<std::string> env = {"PATH=/bin", "COMSPEC=/bin/guest_cmd", "RATEKIT_GUEST=1"};
  pid_t pid = -1;
  bool kill_it = true;
  step(name);
  long born = now_ms();
  if (holder == "io") {
    env.push_back("RATEKIT_BUS=io");
    pid = start({"/bin/ratepin2", wait}, env);
    kill_it = false;
  } else if (holder == "tty" || holder == "usb") {
    env.push_back("RATEKIT_BUS=tty");
    env.push_back("RATEKIT_COM2=" + dev);
    pid = start({"/bin/ratepin2", wait}, env);
    kill_it = false;
  } else if (holder == "stty") {
    pid = start({"/bin/sh", "-c", "while :; do stty -F " + dev + " 38400; sleep 0.055; done"}, env);
  } else if (holder == "reference" || holder == "usbref") {
    pid = start_reference(dev);
  } else if (!kernel_lock(ttys1, true)) {
    fail("TIOCSLCKTRMIOS");
  }
  sleep_ms(150);  // the holder is up and its first ticks are past
  bool children = holder == "stty";
  long cpu_before = pid > 0 ? cpu_now_us(pid, children) : 0;
  long run_start = now_ms();
  step(name + ".run");
  pid_t rewriter = start_rewriter(holder == "io" ? "" : dev);
  reap(rewriter, false);
  step(name + ".end");
  if (pid > 0) {
    observe(name + ".held_cpu_us", std::to_string(cpu_now_us(pid, children) - cpu_before));
    observe(name + ".held_ms", std::to_string(now_ms() - run_start));
  }
  if (pid > 0) {
    observe(name + ".cpu_us", std::to_string(reap(pid, kill_it)));
    observe(name + ".life_ms", std::to_string(now_ms() - born));
  } else {
    kernel_lock(ttys1, false);
  }
  if (usb >= 0) {
    close(usb);
  }
}

void bench() {
  if (!guest::mount_dev_and_sys()) {
    return;
  }
  guest::load_modules();
  if (!guest::wait_for("/dev/ttyUSB0", 5000)) {
    fail("no /dev/ttyUSB0");
  }
  mkdir("/run", 0755);
  // Rounds alternate between the holders, so a busy moment falls on all alike.
  // The io bus runs while the driver has ttyS1 closed; the others with the
  // guest holding it open, so no run is the device's first open.
  const char* holders[] = {"io", "tty", "usb", "stty", "reference", "usbref", "kernel"};
  for (int r = 0; r < g_rounds; r++) {
    int ttys1 = -1;
    for (const char* h : holders) {
      if (std::string(h) != "io" && ttys1 < 0) {
        ttys1 = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
        guest::make_raw(ttys1);
      }
      round(h, r, ttys1);
    }
    close(ttys1);
  }
}

void read_command_line() {
  std::string line = guest::read_text("/proc/cmdline");
  auto value = [&line](const std::string& key, int fallback) {
    size_t at = line.find(key + "=");
    return at == std::string::npos ? fallback : std::atoi(line.c_str() + at + key.size() + 1);
  };
  g_rounds = value("ratekit.rounds", g_rounds);
  g_rewrite_ms = value("ratekit.ms", g_rewrite_ms);
}

}  // namespace

int main() {
  if (getpid() != 1) {
    std::fprintf(stderr, "window_init: runs only as PID 1 of the benchmark guest\n");
    return 2;
  }
  mount("proc", "/proc", "proc", 0, nullptr);
  read_command_line();
  bench();
  guest::summary();
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
