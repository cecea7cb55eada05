// How late ticks arrive on this host: a handler of this program on vector 8 notes
// CLOCK_MONOTONIC as it is entered, and each tick is set against the ideal
// schedule start + k x 54,925,493 ns (start: just before the handler goes in and
// the timer is armed, so the figures include arming). Blocks of ticks alternate
// between an idle machine and one with a busy loop on every core; the timer slack
// is at its minimum throughout. Figures: p50, p99 and max lateness per condition,
// ticks that never came (a lateness of a whole period or more), and the CPU time
// this process spends per second on nothing but taking ticks (the floor for
// what a rate lock waiting for its command costs).
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu.h"
#include "figures.h"
#include "launch.h"
#include "tick.h"

namespace {

// Shared with the handler: the stamps are preallocated, the count lock-free.
std::int64_t* g_stamps = nullptr;
std::size_t g_capacity = 0;
std::atomic<std::size_t> g_count{0};
rk::intvec g_saved;

// Signal-safe: notes the time, then lets the system tick run.
void on_tick() {
  std::size_t i = g_count.load(std::memory_order_relaxed);
  if (i < g_capacity) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    g_stamps[i] = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  g_count.store(i + 1, std::memory_order_relaxed);
  rk::chain(g_saved);
}

struct condition {
  const char* name;
  long busy;
  std::vector<std::int64_t> late;
  long missed = 0;
  double wall_ns = 0, cpu_ns = 0;
  condition(const char* n, long b) : name(n), busy(b) {}
};

// One block of ticks under a condition.
std::int64_t cpu_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void block(std::size_t ticks, condition& c) {
  bench::busy_cores busy;
  busy.start(c.busy);
  timespec settle{0, 20000000};
  nanosleep(&settle, nullptr);

  g_count.store(0);
  std::int64_t cpu_start = cpu_now_ns();
  rk::disable();
  std::int64_t start = bench::now_ns();
  g_saved = rk::getvect(rk::INT_TIMER);
  rk::setvect(rk::INT_TIMER, on_tick);
  rk::enable();
  while (g_count.load() < ticks) {
    pause();
  }
  rk::disable();
  rk::setvect(rk::INT_TIMER, g_saved);
  rk::enable();
  c.wall_ns += double(bench::now_ns() - start);
  c.cpu_ns += double(cpu_now_ns() - cpu_start);
  busy.stop();

  std::size_t n = std::min(g_count.load(), g_capacity);
  long k = 0;
  for (std::size_t i = 0; i < n; i++) {
    std::int64_t since = g_stamps[i] - start;
    k = long(since / rk::host::TICK_NS);
    c.late.push_back(since - std::int64_t(k) * rk::host::TICK_NS);
  }
  c.missed += k - long(n);
}

void print(const condition& c) {
  std::printf(
      "  %-6s (%2ld busy loops)  %5zu ticks  late p50 %10s  p99 %10s  max %10s  "
      "missed %ld  CPU %.3f ms/s\n",
      c.name, c.busy, c.late.size(), bench::pretty_ns(double(bench::median(c.late))).c_str(),
      bench::pretty_ns(double(bench::quantile(c.late, 0.99))).c_str(),
      bench::pretty_ns(double(bench::quantile(c.late, 1))).c_str(), c.missed,
      1e3 * c.cpu_ns / c.wall_ns);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t ticks = 200, per_block = 50;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--ticks" || a == "--block") && i + 1 < argc && std::atol(argv[i + 1]) > 0) {
      (a == "--ticks" ? ticks : per_block) = std::size_t(std::atol(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--ticks N per condition] [--block N]\n", argv[0]);
      return 2;
    }
  }
  per_block = std::min(per_block, ticks);

  bench::scratch dir;
  if (!dir.ok()) {
    std::fprintf(stderr, "%s: cannot make a scratch directory\n", argv[0]);
    return 1;
  }
  setenv("RATEKIT_SIM", dir.file("pc").c_str(), 1);
  bool slack = bench::minimum_timer_slack();

  // Room for a block and the tick that may come after its last.
  std::vector<std::int64_t> stamps(per_block + 16);
  g_stamps = stamps.data();
  g_capacity = stamps.size();

  std::printf(
      "tick lateness: a handler on vector 8 against the ideal schedule, %zu ticks per "
      "condition in blocks of %zu; timer slack 1 ns: %s\n",
      ticks, per_block, slack ? "set" : "REFUSED");
  bench::print_load("before");
  condition idle("idle", 0), loaded("loaded", sysconf(_SC_NPROCESSORS_ONLN));
  while (idle.late.size() < ticks || loaded.late.size() < ticks) {
    for (condition* c : {&idle, &loaded}) {
      if (c->late.size() < ticks) {
        block(std::min(per_block, ticks - c->late.size()), *c);
      }
    }
  }
  print(idle);
  print(loaded);
  std::printf(
      "  loaded/idle: p50 %.2f, p99 %.2f\n",
      double(bench::median(loaded.late)) / double(bench::median(idle.late)),
      double(bench::quantile(loaded.late, 0.99)) / double(bench::quantile(idle.late, 0.99)));
  bench::print_load("after");
  return 0;
}
