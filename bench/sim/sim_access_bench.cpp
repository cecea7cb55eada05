// Cost of one uncontended port access on the simulated PC, through the sim bus,
// against the ~1 us a real ISA/LPC port access takes (target: at most 100 ns
// median for a single access, lock included). A system call measured in the same
// run gives the machine's own scale. Run by hand: bench_sim_access [samples].
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bus.h"
#include "ports.h"

namespace {

constexpr int BATCH = 1000;           // accesses per sample
constexpr double HARDWARE_NS = 1000;  // one ISA/LPC port access
constexpr double TARGET_NS = 100;

double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Median cost of one call of op, over samples batches of BATCH calls.
double median_ns(int samples, const std::function<void()>& op) {
  std::vector<double> per_op;
  for (int s = 0; s < samples; s++) {
    double t0 = now_ns();
    for (int i = 0; i < BATCH; i++) {
      op();
    }
    per_op.push_back((now_ns() - t0) / BATCH);
  }
  std::nth_element(per_op.begin(), per_op.begin() + samples / 2, per_op.end());
  return per_op[samples / 2];
}

rk::host::bus* open_bus(const char* trace) {
  if (trace != nullptr) {
    setenv("RATEKIT_TRACE", trace, 1);
  } else {
    unsetenv("RATEKIT_TRACE");
  }
  std::string error;
  rk::host::bus* b = rk::host::open_sim_bus(error);
  if (b == nullptr) {
    std::fprintf(stderr, "bench_sim_access: %s\n", error.c_str());
    std::exit(1);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2001;
  char dir[] = "/tmp/rkbench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string state = std::string(dir) + "/pc";
  setenv("RATEKIT_SIM", state.c_str(), 1);  // a machine of its own, not the user's

  auto b = open_bus(nullptr);
  auto traced = open_bus("/dev/null");
  volatile unsigned sink = 0;
  const std::uint16_t lcr = rk::COM2 + rk::UART_LCR;
  const std::uint16_t lsr = rk::COM2 + rk::UART_LSR;

  struct row {
    const char* what;
    double ns;
  } rows[] = {
      {"single access: lock, in LCR, unlock", median_ns(samples,
                                                        [&] {
                                                          b->lock();
                                                          sink = sink + b->in(lcr);
                                                          b->unlock();
                                                        })},
      {"in LCR inside a masked section",
       [&] {
         b->lock();
         double ns = median_ns(samples, [&] { sink = sink + b->in(lcr); });
         b->unlock();
         return ns;
       }()},
      {"in LSR inside a masked section (reads the clock)",
       [&] {
         b->lock();
         double ns = median_ns(samples, [&] { sink = sink + b->in(lsr); });
         b->unlock();
         return ns;
       }()},
      {"out SCR inside a masked section",
       [&] {
         b->lock();
         double ns = median_ns(samples, [&] { b->out(rk::COM2 + rk::UART_SCR, 0x55); });
         b->unlock();
         return ns;
       }()},
      {"single access, traced to /dev/null", median_ns(samples,
                                                       [&] {
                                                         traced->lock();
                                                         sink = sink + traced->in(lcr);
                                                         traced->unlock();
                                                       })},
      {"peer: getppid() system call",
       median_ns(samples, [&] { sink = sink + unsigned(getppid()); })},
  };

  std::printf("simulated PC port access, median of %d samples of %d (ns per access)\n", samples,
              BATCH);
  std::printf("%-52s %9s %12s\n", "", "ns", "vs 1 us ISA");
  for (const row& r : rows) {
    std::printf("%-52s %9.1f %11.3fx\n", r.what, r.ns, r.ns / HARDWARE_NS);
  }
  std::printf("single access vs getppid(): %.2fx; target <= %.0f ns: %s\n", rows[0].ns / rows[5].ns,
              TARGET_NS, rows[0].ns <= TARGET_NS ? "met" : "MISSED");

  unlink(state.c_str());
  rmdir(dir);
  return 0;
}
