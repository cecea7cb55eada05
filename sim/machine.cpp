// Port decoding, the CPU lock and tracing for one attached machine, and the
// watch on its file. lock, try_lock, unlock, in and out run at tick time: no
// allocation, no stdio.
#include "machine.h"

#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ports.h"
#include "text_out.h"
#include "trace.h"

namespace rk::sim {

namespace {

constexpr std::uint16_t BASES[UART_COUNT] = {COM1, COM2, COM3, COM4};
constexpr std::uint8_t UNMAPPED = 0xFF;

// This process's pid for the timeline, kept so that a tick pays no system call
// for it. Set when the first machine is attached; a child made by fork() sets its
// own before it runs any code of its own (a spawned program attaches anew).
pid_t own_pid = 0;

void note_own_pid() {
  own_pid = getpid();
}

// The UART a port belongs to, or -1.
int decode(std::uint16_t port) {
  std::uint16_t base = port & ~std::uint16_t(UART_REGS - 1);
  for (int i = 0; i < UART_COUNT; i++) {
    if (BASES[i] == base) {
      return i;
    }
  }
  return -1;
}

// How often lock() looks whether the file is still the one mapped: two system
// calls, so not on every access.
constexpr std::int64_t CHECK_NS = std::int64_t{100} * 1000 * 1000;

// One stderr line from pieces, the last of them null. Signal-safe.
void say(std::initializer_list<const char*> parts) {
  char line[512];
  std::size_t n = 0;
  for (const char* part : parts) {
    for (; *part != '\0' && n < sizeof line - 1; part++) {
      line[n++] = *part;
    }
  }
  line[n++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, n);
  (void)ignored;
}

// A lock that can neither be taken nor given back is a bug in the layer above
// (re-entry, a foreign unlock): say so on stderr and stop. Signal-safe.
[[noreturn]] void lock_failed(const char* what, const char* why) {
  say({"simulated PC: CPU lock: ", what, ": ", why});
  abort();
}

// The machines this process has attached, for the SIGBUS handler and the exit.
constexpr int MAX_ATTACHED = 8;
std::atomic<machine*> g_attached[MAX_ATTACHED];
struct sigaction g_old_bus;
bool g_watching = false;

void watch(machine* m) {
  for (auto& slot : g_attached) {
    machine* none = nullptr;
    if (slot.compare_exchange_strong(none, m)) {
      break;
    }
  }
}

void unwatch(machine* m) {
  for (auto& slot : g_attached) {
    machine* mine = m;
    slot.compare_exchange_strong(mine, nullptr);
  }
}

}  // namespace

// A truncated file faults on its first page past the end. A fault inside one of
// our mappings puts private zero pages in its place, so the access completes and
// the machine is marked gone; any other fault is left to what handled it before.
void on_bus_error(int sig, siginfo_t* info, void* context) {
  auto* addr = static_cast<char*>(info->si_addr);
  for (auto& slot : g_attached) {
    machine* m = slot.load();
    auto* base = reinterpret_cast<char*>(m != nullptr ? m->state_ : nullptr);
    if (base != nullptr && addr >= base && addr < base + sizeof(pc_state)) {
      // Zero pages over the mapping, so the access that faulted reads 0 and goes
      // on. Should that fail, the fault ends the program as it would have.
      if (mmap(base, sizeof(pc_state), PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
        break;
      }
      m->become_lost("the state file was truncated while in use");
      return;
    }
  }
  if ((g_old_bus.sa_flags & SA_SIGINFO) != 0 && g_old_bus.sa_sigaction != nullptr) {
    g_old_bus.sa_sigaction(sig, info, context);
  } else if (g_old_bus.sa_handler != SIG_DFL && g_old_bus.sa_handler != SIG_IGN) {
    g_old_bus.sa_handler(sig);
  } else {
    signal(sig, SIG_DFL);  // the fault comes back and ends the process as it would have
  }
}

// A process that ends normally with a latch sequence open leaves DLAB as it set
// it, and the machine free.
void end_latches() {
  for (auto& slot : g_attached) {
    machine* m = slot.load();
    if (m != nullptr && !m->lost()) {
      cpu_drop_latch(*m->state_);
    }
  }
}

std::uint16_t com_base(int n) {
  return n >= 1 && n <= UART_COUNT ? BASES[n - 1] : 0;
}

std::int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::unique_ptr<machine> machine::attach_from_env(std::string& error, bool repair_lock) {
  return attach(state_location_from_env(), std::getenv("RATEKIT_TRACE"), error, repair_lock);
}

std::unique_ptr<machine> machine::attach(const state_location& where, const char* trace_path,
                                         std::string& error, bool repair_lock) {
  static const bool pid_kept =
      (note_own_pid(), pthread_atfork(nullptr, nullptr, note_own_pid) == 0);
  (void)pid_kept;
  int fd = -1;
  pc_state* state = map_state(where, repair_lock, &fd, error);
  if (state == nullptr) {
    return nullptr;
  }
  if (repair_lock && !lock_word_valid(state->cpu.word.load())) {
    cpu_lock_init(*state);
  }
  // The trace only once the state file has passed its checks: a refused machine
  // creates no trace file.
  std::unique_ptr<machine> m(new machine(state, fd, where.path));
  if (trace_path != nullptr && *trace_path != '\0' && !m->trace_.open(trace_path, error)) {
    return nullptr;
  }
  return m;
}

machine::machine(pc_state* state, int fd, std::string path)
    : state_(state), fd_(fd), path_(std::move(path)) {
  struct stat st;
  if (fstat(fd_, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  if (char* real = realpath(path_.c_str(), nullptr); real != nullptr) {
    real_path_ = real;
    std::free(real);
  }
  if (!g_watching) {
    g_watching = true;
    struct sigaction sa {};
    sa.sa_sigaction = on_bus_error;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &g_old_bus);
    std::atexit(end_latches);
  }
  watch(this);
}

machine::~machine() {
  if (!lost()) {
    cpu_drop_latch(*state_);
  }
  unwatch(this);
  unmap_state(state_);
  close(fd_);
}

void machine::become_lost(const char* why) {
  if (lost_.exchange(true)) {
    return;
  }
  say({program_invocation_short_name, ": simulated PC ", path_.c_str(), ": ", why});
  if (on_lost_ != nullptr) {
    on_lost_();
  }
}

// False once the machine is gone. Every CHECK_NS the file is looked at: still as
// long as the mapping, still linked, still at the path, still a state file.
bool machine::usable() {
  if (lost()) {
    return false;
  }
  timespec ts;  // the coarse clock: a few ns, and fine enough for CHECK_NS
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  std::int64_t now = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  if (now - checked_at_.load(std::memory_order_relaxed) < CHECK_NS) {
    return true;
  }
  checked_at_.store(now, std::memory_order_relaxed);
  struct stat st;
  struct stat at_path;
  if (fstat(fd_, &st) != 0 || st.st_size < off_t(sizeof(pc_state))) {
    become_lost("the state file was truncated while in use");
  } else if (st.st_nlink == 0 || stat(path_.c_str(), &at_path) != 0 || at_path.st_dev != dev_ ||
             at_path.st_ino != ino_) {
    become_lost("the state file was replaced or removed while in use");
  } else if (state_->magic != STATE_MAGIC || state_->version != STATE_VERSION) {
    become_lost("the state file was overwritten while in use");
  }
  return !lost();
}

void machine::lock() {
  if (!usable()) {
    return;
  }
  lock_outcome r =
      cpu_acquire(*state_, file_id{dev_, ino_, real_path_.c_str()}, LOCK_WAIT_NS, false);
  switch (r.result) {
    case lock_result::taken:
      return;
    case lock_result::invalid:
      become_lost("the CPU lock word was overwritten while in use");
      return;
    case lock_result::reentered:
      lock_failed("lock", "already held by this thread");
    case lock_result::busy:
      break;
  }
  char pid[24];
  *put_decimal(pid, r.holder) = '\0';
  say({program_invocation_short_name, ": simulated PC ", path_.c_str(),
       ": the CPU is held by process ", pid, " (", holder_state_name(r.state),
       "); gave up after 1 s"});
  _exit(2);
}

bool machine::try_lock() {
  if (!usable()) {
    return true;  // gone: nothing to wait for, and nothing is reached
  }
  lock_outcome r = cpu_acquire(*state_, file_id{dev_, ino_, real_path_.c_str()}, TICK_WAIT_NS,
                               blocked_.load(std::memory_order_relaxed), true);
  blocked_.store(r.result == lock_result::busy, std::memory_order_relaxed);
  switch (r.result) {
    case lock_result::taken:
      return true;
    case lock_result::busy:
      return false;
    case lock_result::invalid:
      become_lost("the CPU lock word was overwritten while in use");
      return true;
    case lock_result::reentered:
      break;
  }
  lock_failed("lock", "already held by this thread");
}

void machine::unlock() {
  if (!lost() && !cpu_release(*state_)) {
    lock_failed("unlock", "not held by this thread");
  }
}

std::uint8_t machine::in(std::uint16_t port) {
  int n = decode(port);
  std::uint8_t value = UNMAPPED;
  if (n >= 0 && !lost()) {
    value = uart_read(state_->com[n], port & (UART_REGS - 1), monotonic_ns());
  }
  trace_.write(op::in, port, value);
  return value;
}

void machine::out(std::uint16_t port, std::uint8_t value) {
  int n = decode(port);
  if (n >= 0 && !lost()) {
    uart& u = state_->com[n];
    std::uint16_t offset = port & (UART_REGS - 1);
    std::uint8_t old_lcr = u.lcr;
    std::int64_t now = monotonic_ns();
    uart_write(u, offset, value, now);
    if (offset == UART_LCR) {
      cpu_note_lcr(*state_, n, old_lcr, value, now);
    }
    timeline_note(state_->lines[n], u, offset, now, own_pid);
  }
  trace_.write(op::out, port, value);
}

void machine::reset() {
  reset_state(*state_);
  state_->cpu.restored = 0;
}

const uart& machine::com(int n) const {
  return state_->com[n];
}

const timeline& machine::line_timeline(int n) const {
  return state_->lines[n];
}

const cpu_lock& machine::cpu() const {
  return state_->cpu;
}

}  // namespace rk::sim
