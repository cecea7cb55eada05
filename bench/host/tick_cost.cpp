// Cost of one tick of the guard on the simulated PC, measured three ways side by
// side, round after round:
//   dispatch  raise_tick(): mask, CPU lock, the guard (chain to the system tick,
//             its five port accesses), unlock: the in-process part of a tick;
//   signal    the tick signal sent to this process: kernel delivery, the signal
//             handler, the same dispatch, and the return to the interrupted code;
//   bare      a signal with an empty handler: what delivery alone costs here.
// The real timer is switched off meanwhile, so only the ticks sent here run.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu.h"
#include "figures.h"
#include "guard.h"
#include "ports.h"
#include "tick.h"

namespace {

constexpr std::uint16_t port = rk::COM2;

void empty_handler(int) {}

struct options {
  int rounds = 2000;
  int batch = 50;
};

bool parse(int argc, char** argv, options& opt) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--rounds" || a == "--batch") && i + 1 < argc) {
      int v = std::atoi(argv[++i]);
      if (v <= 0) {
        return false;
      }
      (a == "--rounds" ? opt.rounds : opt.batch) = v;
    } else {
      return false;
    }
  }
  return true;
}

// Divisor latch of COM2 as the guard leaves it (DLAB set around the two reads).
unsigned read_latch() {
  rk::disable();
  std::uint8_t lcr = rk::inportb(port + rk::UART_LCR);
  rk::outportb(port + rk::UART_LCR, rk::UART_LCR_DLAB);
  unsigned lo = rk::inportb(port + rk::UART_DLL);
  unsigned hi = rk::inportb(port + rk::UART_DLM);
  rk::outportb(port + rk::UART_LCR, lcr);
  rk::enable();
  return hi * 256 + lo;
}

void write_latch(unsigned divisor) {
  rk::disable();
  std::uint8_t lcr = rk::inportb(port + rk::UART_LCR);
  rk::outportb(port + rk::UART_LCR, rk::UART_LCR_DLAB);
  rk::outportb(port + rk::UART_DLL, std::uint8_t(divisor & 0xFF));
  rk::outportb(port + rk::UART_DLM, std::uint8_t(divisor >> 8));
  rk::outportb(port + rk::UART_LCR, lcr);
  rk::enable();
}

// Mean ns per call over one batch.
template <typename Fn>
std::int64_t batch_ns(int batch, Fn fn) {
  std::int64_t t0 = bench::now_ns();
  for (int i = 0; i < batch; i++) {
    fn();
  }
  return (bench::now_ns() - t0) / batch;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  if (!parse(argc, argv, opt)) {
    std::fprintf(stderr, "usage: %s [--rounds N] [--batch N]\n", argv[0]);
    return 2;
  }

  // A simulated PC of this run's own.
  char dir[] = "/tmp/ratekit-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::fprintf(stderr, "%s: mkdtemp: %s\n", argv[0], std::strerror(errno));
    return 1;
  }
  std::string state = std::string(dir) + "/pc";
  setenv("RATEKIT_SIM", state.c_str(), 1);

  // The guard goes in as the rate lock puts it in; that also sets up the tick
  // signal's handler. Then the timer stops: from here on only the ticks sent
  // below arrive.
  install_guard();
  rk::host::use_timer(false);

  const int peer = rk::host::tick_signal() + 1;
  struct sigaction sa {};
  sa.sa_handler = empty_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(peer, &sa, nullptr);

  // The guard really runs on these ticks: a latch set to 12 is 3 after one.
  write_latch(12);
  rk::host::raise_tick();
  bool dispatch_guards = read_latch() == 3;
  write_latch(12);
  raise(rk::host::tick_signal());
  bool signal_guards = read_latch() == 3;

  std::printf("tick cost: one tick of the guard on the simulated PC (%d rounds x %d ticks)\n",
              opt.rounds, opt.batch);
  bench::print_load("before");

  unsigned long ticks0 = rk::host::ticks();
  std::vector<std::int64_t> dispatch, signal_tick, bare;
  for (int r = 0; r < opt.rounds; r++) {
    dispatch.push_back(batch_ns(opt.batch, [] { rk::host::raise_tick(); }));
    signal_tick.push_back(batch_ns(opt.batch, [] { raise(rk::host::tick_signal()); }));
    bare.push_back(batch_ns(opt.batch, [peer] { raise(peer); }));
  }
  unsigned long taken = rk::host::ticks() - ticks0;
  unsigned long sent = 2UL * unsigned(opt.rounds) * unsigned(opt.batch);

  remove_guard();
  unlink(state.c_str());
  rmdir(dir);

  std::int64_t d = bench::median(dispatch), s = bench::median(signal_tick), b = bench::median(bare);
  std::printf("  dispatch (raise_tick)          median %6lld ns   p90 %6lld ns\n", (long long)d,
              (long long)bench::quantile(dispatch, 0.9));
  std::printf("  signal   (tick signal, raise)  median %6lld ns   p90 %6lld ns\n", (long long)s,
              (long long)bench::quantile(signal_tick, 0.9));
  std::printf("  bare     (empty handler)       median %6lld ns   p90 %6lld ns\n", (long long)b,
              (long long)bench::quantile(bare, 0.9));
  std::printf("  ratios: signal/dispatch %.2f, signal/bare %.2f; signal - bare = %lld ns\n",
              double(s) / double(d), double(s) / double(b), (long long)(s - b));
  std::printf(
      "  checks: guard ran on a dispatched tick: %s; on a signalled tick: %s; "
      "ticks counted %lu of %lu sent\n",
      dispatch_guards ? "yes" : "NO", signal_guards ? "yes" : "NO", taken, sent);
  bench::print_load("after");
  return 0;
}
