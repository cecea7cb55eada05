// The rate lock under attack, on the simulated PC: ratepin2 runs latch_rewriter,
// which rewrites COM2's divisor to 12 as fast as it can for a while. Runs
// alternate between an idle machine and one with a busy loop on every core, all
// with the timer slack at its minimum (with --gentle US, a third run on the idle
// machine has the command spin US between rewrites, outside its masked
// section: the guard then seldom waits for the CPU lock, which shows what
// contention for it costs; with --busy-nice N the busy loops run at nice N,
// which shows how much of the loaded lateness is the scheduler's). Figures,
// per condition:
//   - how long the latch was not 3: each window from a rewrite to the next guard
//     write, as its upper bound (the lower bound of the longest beside it),
//     against the tick period;
//   - how late the guard writes came, each against the earliest of its run on
//     the tick schedule (jitter: a window is the period plus the next write's
//     lateness minus this one's), and ticks with no guard write seen;
//   - the CPU time the lock itself spends per second of holding while its
//     command runs (the scheduler's sum for the lock, read by the command at its
//     start and end), and over its whole life with the banner (wait4's figure
//     for the lock minus what its command used).
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "figures.h"
#include "launch.h"
#include "process.h"
#include "tick.h"

namespace {

constexpr double TICK_NS = double(rk::host::TICK_NS);

struct report {  // what one run's latch_rewriter wrote
  long long run_ns = 0, loops = 0, self_cpu_ns = -1, lock_cpu_start_ns = -1, lock_cpu_end_ns = -1;
  std::string lock_comm, lock_slack;
  std::vector<std::int64_t> a, b, c;  // per guard write seen: see latch_rewriter.cpp
};

bool read_report(const std::string& path, report& r) {
  std::ifstream in(path);
  std::string key;
  while (in >> key) {
    if (key == "seen") {
      std::int64_t a, b, c;
      in >> a >> b >> c;
      r.a.push_back(a);
      r.b.push_back(b);
      r.c.push_back(c);
    } else if (key == "run_ns") {
      in >> r.run_ns;
    } else if (key == "loops") {
      in >> r.loops;
    } else if (key == "self_cpu_ns") {
      in >> r.self_cpu_ns;
    } else if (key == "lock_cpu_start_ns") {
      in >> r.lock_cpu_start_ns;
    } else if (key == "lock_cpu_end_ns") {
      in >> r.lock_cpu_end_ns;
    } else if (key == "lock_comm") {
      in >> r.lock_comm;
    } else if (key == "lock_timerslack_ns") {
      in >> r.lock_slack;
    } else {
      std::string skip;
      in >> skip;
    }
  }
  return r.run_ns > 0 && r.b.size() >= 3 && r.lock_cpu_start_ns >= 0;
}

struct condition {
  const char* name;
  long busy;         // busy loops running meanwhile
  double target_ns;  // longest window allowed
  long pause_us;     // the command's spin between rewrites
  std::vector<std::int64_t> upper, late;
  std::int64_t worst_upper = 0, worst_lower = 0, worst_spread = 0;
  long missed = 0;
  double command_s = 0, command_cpu_s = 0;  // while the command ran
  double life_s = 0, life_cpu_s = 0;        // the lock's whole run
  double loops = 0;
  std::vector<std::string> slack;

  condition(const char* n, long b, double t, long p = 0)
      : name(n), busy(b), target_ns(t), pause_us(p) {}
};

long long tv_ns(const timeval& tv) {
  return (long long)tv.tv_sec * 1000000000 + tv.tv_usec * 1000;
}

void add_windows(const report& r, condition& c) {
  std::size_t n = r.b.size();
  for (std::size_t i = 1; i < n; i++) {
    std::int64_t lower = r.a[i] - r.c[i - 1], upper = r.b[i] - r.b[i - 1];
    c.upper.push_back(upper);
    if (upper > c.worst_upper) {
      c.worst_upper = upper;
      c.worst_lower = lower;
    }
  }
  for (std::size_t i = 0; i < n; i++) {
    c.worst_spread = std::max(c.worst_spread, r.b[i] - r.a[i]);
  }
  // Each write's place on the tick schedule of its run, against the earliest.
  // The first 3 seen is the one the latch held when the command started, not a
  // write seen as it came, so the schedule starts at the second.
  std::vector<std::int64_t> offset;
  long ticks = 0;
  for (std::size_t i = 1; i < n; i++) {
    double since = double(r.b[i] - r.b[1]);
    ticks = std::lround(since / TICK_NS);
    offset.push_back(std::int64_t(since - double(ticks) * TICK_NS));
  }
  std::int64_t earliest = *std::min_element(offset.begin(), offset.end());
  for (std::int64_t o : offset) {
    c.late.push_back(o - earliest);
  }
  c.missed += ticks + 1 - long(offset.size());
}

int g_busy_nice = 0;

// One run of ratepin2 with latch_rewriter; false with a message on failure.
bool run_once(const std::string& ratepin, const std::string& rewriter, double seconds,
              condition& c) {
  bench::scratch dir;
  if (!dir.ok()) {
    std::fprintf(stderr, "lock_hold: cannot make a scratch directory\n");
    return false;
  }
  std::string out = dir.file("windows");
  char secs[32];
  std::snprintf(secs, sizeof secs, "%g", seconds);
  std::string command = "exec " + rewriter + " " + secs + " " + out;
  if (c.pause_us > 0) {
    command += " " + std::to_string(c.pause_us);
  }
  bench::program lock{ratepin, {ratepin, command}};
  auto env = rktest::environment_with({"RATEKIT_SIM=" + dir.file("pc"), "COMSPEC=/bin/sh"});

  bench::busy_cores busy;
  busy.start(c.busy, g_busy_nice);
  bench::outcome o = bench::run(lock, env, dir.file("console"));
  busy.stop();

  report r;
  if (o.status != 0 || !read_report(out, r)) {
    std::ifstream console(dir.file("console"));
    std::ostringstream text;
    text << console.rdbuf();
    std::fprintf(stderr,
                 "lock_hold: ratepin2 ended with status %d %s(or its command saw fewer than "
                 "two guard writes); its output:\n%s\n",
                 o.status, o.error.c_str(), text.str().c_str());
    return false;
  }
  if (r.lock_comm != "ratepin2") {
    std::fprintf(stderr, "lock_hold: the rewriter's parent was %s, not ratepin2\n",
                 r.lock_comm.c_str());
    return false;
  }
  add_windows(r, c);
  c.command_s += double(r.run_ns) / 1e9;
  c.command_cpu_s += double(r.lock_cpu_end_ns - r.lock_cpu_start_ns) / 1e9;
  c.life_s += double(o.wall_ns) / 1e9;
  c.life_cpu_s += double(tv_ns(o.usage.ru_utime) + tv_ns(o.usage.ru_stime) - r.self_cpu_ns) / 1e9;
  c.loops += double(r.loops);
  c.slack.push_back(r.lock_slack);
  return true;
}

std::string ns(double v) {
  return bench::pretty_ns(v);
}

void print(const condition& c) {
  std::printf("  %s (%ld busy loops", c.name, c.busy);
  if (c.busy > 0 && g_busy_nice != 0) {
    std::printf(" at nice %d", g_busy_nice);
  }
  if (c.pause_us > 0) {
    std::printf(", %ld us spin between rewrites", c.pause_us);
  }
  std::printf("), timer slack of the lock:");
  for (const std::string& s : c.slack) {
    std::printf(" %s ns", s.c_str());
  }
  std::printf("\n    latch not 3: %zu windows, median %s, p99 %s, longest %s (at least %s)\n",
              c.upper.size(), ns(double(bench::median(c.upper))).c_str(),
              ns(double(bench::quantile(c.upper, 0.99))).c_str(), ns(double(c.worst_upper)).c_str(),
              ns(double(c.worst_lower)).c_str());
  std::printf("    longest / tick period %.3f; target <= %s (period + %s): %s\n",
              double(c.worst_upper) / TICK_NS, ns(c.target_ns).c_str(),
              ns(c.target_ns - TICK_NS).c_str(),
              double(c.worst_upper) <= c.target_ns ? "met" : "MISSED");
  std::printf(
      "    guard writes late against the earliest: p50 %s, p99 %s, max %s; "
      "ticks without a write seen: %ld\n",
      ns(double(bench::median(c.late))).c_str(), ns(double(bench::quantile(c.late, 0.99))).c_str(),
      ns(double(bench::quantile(c.late, 1))).c_str(), c.missed);
  std::printf("    each guard write seen within %s; %.0f rewrites per second\n",
              ns(double(c.worst_spread)).c_str(), c.loops / c.command_s);
  std::printf(
      "    lock CPU per second held: %.3f ms while the command runs (%.1f s); "
      "%.3f ms over its whole life with the banner (%.1f s)\n",
      1e3 * c.command_cpu_s / c.command_s, c.command_s, 1e3 * c.life_cpu_s / c.life_s, c.life_s);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int rounds = 1;
  long gentle_us = 0;
  std::string bin = RATEKIT_BIN_DIR, bench_dir = RATEKIT_BENCH_DIR;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc && std::atof(argv[i + 1]) > 0) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--gentle" && i + 1 < argc && std::atol(argv[i + 1]) > 0) {
      gentle_us = std::atol(argv[++i]);
    } else if (a == "--busy-nice" && i + 1 < argc) {
      g_busy_nice = std::atoi(argv[++i]);
    } else if (a == "--bin" && i + 1 < argc) {
      bin = argv[++i];
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--seconds S] [--rounds N] [--gentle US] [--busy-nice N] [--bin DIR]\n",
          argv[0]);
      return 2;
    }
  }
  std::string ratepin = bench::built(bin, "ratepin2");
  std::string rewriter = bench::built(bench_dir, "latch_rewriter");
  if (ratepin.empty() || rewriter.empty()) {
    std::fprintf(stderr, "%s: ratepin2 (in %s) or latch_rewriter (in %s) not found\n", argv[0],
                 bin.c_str(), bench_dir.c_str());
    return 1;
  }
  bool slack = bench::minimum_timer_slack();
  long cores = sysconf(_SC_NPROCESSORS_ONLN);

  std::printf(
      "rate lock: ratepin2 against a command rewriting COM2's divisor to 12, "
      "%g s a run, %d round(s) of idle + loaded; timer slack 1 ns: %s\n",
      seconds, rounds, slack ? "set" : "REFUSED");
  bench::print_load("before");
  condition idle("idle", 0, TICK_NS + 1e6);
  condition loaded("loaded", cores, TICK_NS + 5e6);
  condition gentle("idle, gentle command", 0, TICK_NS + 1e6, gentle_us);
  for (int r = 0; r < rounds; r++) {
    if (!run_once(ratepin, rewriter, seconds, idle) ||
        !run_once(ratepin, rewriter, seconds, loaded) ||
        (gentle_us > 0 && !run_once(ratepin, rewriter, seconds, gentle))) {
      return 1;
    }
  }
  print(idle);
  print(loaded);
  if (gentle_us > 0) {
    print(gentle);
  }
  bench::print_load("after");
  return 0;
}
