// The command the rate-lock benchmark runs under ratepin2 (as `exec latch_rewriter
// SECONDS OUT [PAUSE_US]`, so that the lock is its parent): for SECONDS it
// rewrites COM2's divisor to 12 as fast as it can (or spinning PAUSE_US between
// rewrites without the CPU lock: a peer that keeps a core as busy but leaves the
// lock mostly free), each time in one masked section that reads the latch first. A read of 3 means
// a guard write came since the last rewrite; the time between two such reads bounds how long the
// latch was not 3.
//
// A guard write falls between two masked sections (the CPU lock keeps it out of
// them), so each one is known to within one loop: for every section that read 3,
// OUT gets "seen A B C": the previous section ended at A, this one began at B
// (the guard wrote between A and B) and ended at C (its rewrite of 12 was done by
// C). Then the loop count, this process's CPU time, and the CPU time of its
// parent (the lock) at the start and just before the end, with the parent's name
// and timer slack.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu.h"
#include "figures.h"
#include "ports.h"

namespace {

constexpr std::uint16_t port = rk::COM2;
constexpr std::uint8_t rewrite_lo = 12;  // 9,600 baud
constexpr std::uint8_t rewrite_hi = 0;
constexpr std::uint8_t guard_lo = 3;  // the guard's 38,400 baud
constexpr std::uint8_t guard_hi = 0;

// /proc/PID/FILE without its last line end, or "" when it cannot be read.
std::string proc_text(pid_t pid, const char* file) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    text.assign(buf, n);
    std::fclose(f);
  }
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

// The CPU time a process has run so far, in ns, from the scheduler's own sum
// (/proc/PID/sched gives it in ms with six decimals); -1 when unavailable.
long long cpu_ns_of(pid_t pid) {
  std::string text = proc_text(pid, "sched");
  std::size_t at = text.find("se.sum_exec_runtime");
  if (at == std::string::npos || text.find(':', at) == std::string::npos) {
    return -1;
  }
  double ms = std::strtod(text.c_str() + text.find(':', at) + 1, nullptr);
  return (long long)(ms * 1e6);
}

long long tv_ns(const timeval& tv) {
  return (long long)tv.tv_sec * 1000000000 + tv.tv_usec * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc != 3 && argc != 4) || std::atof(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: %s SECONDS OUTFILE [PAUSE_US]\n", argv[0]);
    return 2;
  }
  double seconds = std::atof(argv[1]);
  std::int64_t pause_ns = argc == 4 ? std::atol(argv[3]) * std::int64_t(1000) : 0;
  pid_t lock = getppid();
  long long lock_cpu_start = cpu_ns_of(lock);

  // Ticks come about 18.2 a second; room for many more guard writes than that.
  std::size_t capacity = std::size_t(seconds * 200) + 1000;
  std::vector<std::int64_t> seen_a(capacity), seen_b(capacity), seen_c(capacity);
  std::size_t seen = 0;
  long long loops = 0;

  std::int64_t t_start = bench::now_ns();
  std::int64_t deadline = t_start + std::int64_t(seconds * 1e9);
  std::int64_t prev_after = t_start;
  for (std::int64_t before = bench::now_ns(); before < deadline;) {
    rk::disable();
    std::uint8_t lcr = rk::inportb(port + rk::UART_LCR);
    rk::outportb(port + rk::UART_LCR, rk::UART_LCR_DLAB);
    std::uint8_t lo = rk::inportb(port + rk::UART_DLL);
    std::uint8_t hi = rk::inportb(port + rk::UART_DLM);
    rk::outportb(port + rk::UART_DLL, rewrite_lo);
    rk::outportb(port + rk::UART_DLM, rewrite_hi);
    rk::outportb(port + rk::UART_LCR, lcr);
    rk::enable();
    std::int64_t after = bench::now_ns();
    loops++;
    if (lo == guard_lo && hi == guard_hi && seen < capacity) {
      seen_a[seen] = prev_after;
      seen_b[seen] = before;
      seen_c[seen] = after;
      seen++;
    }
    // A spin, not a sleep: a guard write is still seen as soon as the wait ends.
    while (pause_ns > 0 && bench::now_ns() - after < pause_ns) {
    }
    prev_after = after;
    before = bench::now_ns();
  }
  std::int64_t t_end = bench::now_ns();

  // The lock's figures last, just before this process (its command) ends.
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  long long lock_cpu_end = cpu_ns_of(lock);
  std::string comm = proc_text(lock, "comm");
  std::string slack = proc_text(lock, "timerslack_ns");

  FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[2], std::strerror(errno));
    return 1;
  }
  std::fprintf(out, "run_ns %lld\nloops %lld\nself_cpu_ns %lld\n", (long long)(t_end - t_start),
               loops, tv_ns(self.ru_utime) + tv_ns(self.ru_stime));
  std::fprintf(out,
               "lock_pid %d\nlock_cpu_start_ns %lld\nlock_cpu_end_ns %lld\nlock_comm %s\n"
               "lock_timerslack_ns %s\n",
               int(lock), lock_cpu_start, lock_cpu_end, comm.empty() ? "?" : comm.c_str(),
               slack.empty() ? "?" : slack.c_str());
  for (std::size_t i = 0; i < seen; i++) {
    std::fprintf(out, "seen %lld %lld %lld\n", (long long)seen_a[i], (long long)seen_b[i],
                 (long long)seen_c[i]);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
