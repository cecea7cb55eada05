// The processor on Linux: a per-process vector table, the interrupt mask as a
// flag of this process, and the timer tick as a POSIX timer whose signal runs
// vector 8. Masking costs no system call: a tick that arrives while masked is
// only noted, and enable() takes it. A tick waits for another process only as
// long as the bus allows (2 ms on the simulated PC; the io bus's lock waits up to
// its own bound): when the machine stays held elsewhere the tick is noted the
// same way and tried again shortly.
#include "cpu.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "bus.h"
#include "console.h"
#include "os.h"
#include "tick.h"

namespace rk {

namespace {

void no_handler() {}  // a vector nobody set: an interrupt return and nothing else

// Everything a tick handler reaches is a lock-free atomic or a volatile flag.
std::atomic<handler> g_vectors[256];
volatile std::sig_atomic_t g_masked = 0;      // the interrupt flag, cleared
volatile std::sig_atomic_t g_pending = 0;     // a tick arrived while masked
volatile std::sig_atomic_t g_in_service = 0;  // the controller waits for end of interrupt
volatile std::sig_atomic_t g_gone = 0;        // the bus's machine went away
std::atomic<unsigned long> g_ticks{0};

bool g_use_timer = true;
bool g_timer_created = false;
bool g_timer_armed = false;
timer_t g_timer;
// A one-shot timer on the same signal for a tick the machine made wait; its
// signal carries RETRY so that it is not counted as a new tick. The wait doubles
// with each failed try, up to 32 ms, so a holder that stays costs little.
constexpr int RETRY = 1;
constexpr long RETRY_NS = 2L * 1000 * 1000;
constexpr int RETRY_DOUBLINGS = 4;
bool g_retry_created = false;
timer_t g_retry;
volatile std::sig_atomic_t g_retries = 0;

// The signals that end a program early, and what they did before the guard.
constexpr int g_break_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int BREAK_SIGNALS = int(sizeof g_break_signals / sizeof g_break_signals[0]);
struct sigaction g_break_saved[BREAK_SIGNALS];

handler vector_at(int n) {
  handler h = g_vectors[n & 0xFF].load(std::memory_order_relaxed);
  if (h != nullptr) {
    return h;
  }
  return n == INT_TIMER ? host::system_tick : no_handler;
}

void fence() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void retry_soon() {
  if (g_retry_created) {
    itimerspec once{};
    once.it_value.tv_nsec = RETRY_NS << g_retries;
    timer_settime(g_retry, 0, &once, nullptr);
  }
  if (g_retries < RETRY_DOUBLINGS) {
    g_retries = g_retries + 1;
  }
}

// One timer interrupt, taken: mask, run vector 8, unmask. Entered only while
// ticks are not masked, from the signal handler or from enable(). False when
// another process holds the machine: the tick stays pending and is tried again
// in RETRY_NS (or at the next tick or enable(), whichever comes first).
bool take_tick() {
  if (g_in_service) {
    return true;  // no end of interrupt yet: the controller raises nothing new
  }
  g_masked = 1;
  fence();
  if (!host::current_bus().try_lock()) {
    fence();
    g_masked = 0;
    g_pending = 1;
    retry_soon();
    return false;
  }
  g_retries = 0;
  g_pending = 0;  // a tick that waited is this one
  g_in_service = 1;
  vector_at(INT_TIMER)();
  host::current_bus().unlock();
  fence();
  g_masked = 0;
  return true;
}

void take_pending() {
  while (g_pending) {
    g_pending = 0;
    fence();
    if (!take_tick()) {
      return;
    }
  }
}

void raise_now() {
  if (g_masked) {
    g_pending = 1;
    return;
  }
  take_tick();
}

// Signal-safe.
void on_tick_signal(int, siginfo_t* info, void*) {
  int saved = errno;
  if (info->si_code == SI_TIMER && info->si_value.sival_int == RETRY) {
    if (!g_masked) {
      take_pending();
    }
  } else {
    raise_now();
  }
  errno = saved;
}

// An early end while vector 8 holds another handler: the timer stops and text
// held for a redirected stdout goes out before the signal ends the program. (The
// vector table ends with the process, so vector 8 needs no putting back.)
// Signal-safe.
void on_break_signal(int sig) {
  if (g_timer_created) {
    itimerspec off{};
    timer_settime(g_timer, 0, &off, nullptr);
  }
  host::flush_console_at_signal();
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_break_handlers() {
  for (int i = 0; i < BREAK_SIGNALS; i++) {
    sigaction(g_break_signals[i], nullptr, &g_break_saved[i]);
    if (g_break_saved[i].sa_handler == SIG_IGN) {
      continue;  // ignored from the start (nohup): stays ignored
    }
    struct sigaction sa {};
    sa.sa_handler = on_break_signal;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, host::tick_signal());
    sigaction(g_break_signals[i], &sa, nullptr);
  }
}

void restore_break_handlers() {
  for (int i = 0; i < BREAK_SIGNALS; i++) {
    sigaction(g_break_signals[i], &g_break_saved[i], nullptr);
  }
}

// A tick the program cannot have would leave the guard holding nothing while the
// run looked as usual: the program ends here, before the guard's first output.
[[noreturn]] void no_timer() {
  complain("cannot start the timer tick", std::strerror(errno));
  _exit(2);
}

// The tick signal as a parent may have left it, blocked, would never arrive.
// Only that signal is let in; the command still gets the caller's mask (system()).
void let_ticks_in() {
  sigset_t tick;
  sigemptyset(&tick);
  sigaddset(&tick, host::tick_signal());
  if (sigprocmask(SIG_UNBLOCK, &tick, nullptr) != 0) {
    no_timer();
  }
}

bool create_timer() {
  struct sigaction sa {};
  sa.sa_sigaction = on_tick_signal;
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  if (sigaction(host::tick_signal(), &sa, nullptr) != 0) {
    return false;
  }
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = host::tick_signal();
  if (timer_create(CLOCK_MONOTONIC, &ev, &g_timer) != 0) {
    return false;
  }
  g_timer_created = true;
  ev.sigev_value.sival_int = RETRY;
  g_retry_created = timer_create(CLOCK_MONOTONIC, &ev, &g_retry) == 0;
  let_ticks_in();
  return true;
}

// The timer runs while vector 8 holds a handler other than the system's own.
void update_timer() {
  bool want = g_use_timer && vector_at(INT_TIMER) != host::system_tick;
  if (want == g_timer_armed) {
    return;
  }
  if (want && !g_timer_created && !create_timer()) {
    no_timer();
  }
  itimerspec period{};
  if (want) {
    period.it_value.tv_nsec = host::TICK_NS;
    period.it_interval.tv_nsec = host::TICK_NS;
    install_break_handlers();
  } else {
    restore_break_handlers();
  }
  if (timer_settime(g_timer, 0, &period, nullptr) != 0 && want) {
    no_timer();
  }
  g_timer_armed = want;
}

}  // namespace

void disable() {
  if (g_masked) {
    return;
  }
  g_masked = 1;
  fence();
  host::current_bus().lock();
}

void enable() {
  if (!g_masked) {
    return;
  }
  host::current_bus().unlock();
  fence();
  g_masked = 0;
  fence();
  take_pending();
}

intvec getvect(int n) {
  return intvec{vector_at(n)};
}

void setvect(int n, intvec v) {
  g_vectors[n & 0xFF].store(v.fn, std::memory_order_relaxed);
  if ((n & 0xFF) == INT_TIMER) {
    update_timer();
  }
}

void setvect(int n, handler h) {
  setvect(n, intvec{h});
}

void chain(intvec v) {
  v.fn();
  if (!g_masked) {
    disable();  // the interrupt return brings back the flags pushed: masked
  }
}

namespace host {

int tick_signal() {
  return SIGRTMIN;
}

void system_tick() {
  g_ticks.fetch_add(1, std::memory_order_relaxed);
  g_in_service = 0;  // end of interrupt
}

unsigned long ticks() {
  return g_ticks.load(std::memory_order_relaxed);
}

void raise_tick() {
  raise_now();
}

bool masked() {
  return g_masked != 0;
}

void use_timer(bool on) {
  g_use_timer = on;
  update_timer();
}

void machine_gone() {
  g_gone = 1;
  if (g_timer_created) {
    itimerspec off{};
    timer_settime(g_timer, 0, &off, nullptr);
  }
  g_vectors[INT_TIMER].store(nullptr, std::memory_order_relaxed);
}

int exit_status(int status) {
  return g_gone && status == 0 ? 2 : status;
}

}  // namespace host

}  // namespace rk
