// Port decoding, the CPU lock and tracing for one attached machine. lock, unlock,
// in and out run at tick time: no allocation, no stdio.
#include "machine.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ports.h"
#include "trace.h"

namespace rk::sim {

namespace {

constexpr std::uint16_t BASES[UART_COUNT] = {COM1, COM2, COM3, COM4};
constexpr std::uint8_t UNMAPPED = 0xFF;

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

// A lock that can neither be taken nor given back is a bug in the layer above
// (re-entry, a foreign unlock): say so on stderr and stop. Signal-safe.
[[noreturn]] void lock_failed(const char* what, int rc) {
  const char* why = rc == EDEADLK           ? "already held by this thread"
                    : rc == EPERM           ? "not held by this thread"
                    : rc == ENOTRECOVERABLE ? "not recoverable"
                                            : "failed";
  const char* parts[] = {"simulated PC: CPU lock: ", what, ": ", why, "\n"};
  for (const char* part : parts) {
    ssize_t ignored = write(STDERR_FILENO, part, std::strlen(part));
    (void)ignored;
  }
  abort();
}

}  // namespace

std::uint16_t com_base(int n) {
  return n >= 1 && n <= UART_COUNT ? BASES[n - 1] : 0;
}

std::int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::unique_ptr<machine> machine::attach_from_env(std::string& error) {
  return attach(state_location_from_env(), std::getenv("RATEKIT_TRACE"), error);
}

std::unique_ptr<machine> machine::attach(const state_location& where, const char* trace_path,
                                         std::string& error) {
  pc_state* state = map_state(where, error);
  if (state == nullptr) {
    return nullptr;
  }
  // The trace only once the state file has passed its checks: a refused machine
  // creates no trace file.
  std::unique_ptr<machine> m(new machine(state, where.path));
  if (trace_path != nullptr && *trace_path != '\0' && !m->trace_.open(trace_path, error)) {
    return nullptr;
  }
  return m;
}

machine::machine(pc_state* state, std::string path) : state_(state), path_(std::move(path)) {}

machine::~machine() {
  unmap_state(state_);
}

void machine::lock() {
  int rc = pthread_mutex_lock(&state_->cpu);
  if (rc == EOWNERDEAD) {
    // Its last access was a whole register write; nothing is half done.
    rc = pthread_mutex_consistent(&state_->cpu);
  }
  if (rc != 0) {
    lock_failed("lock", rc);
  }
}

void machine::unlock() {
  int rc = pthread_mutex_unlock(&state_->cpu);
  if (rc != 0) {
    lock_failed("unlock", rc);
  }
}

std::uint8_t machine::in(std::uint16_t port) {
  int n = decode(port);
  std::uint8_t value = UNMAPPED;
  if (n >= 0) {
    value = uart_read(state_->com[n], port & (UART_REGS - 1), monotonic_ns());
  }
  trace_.write(op::in, port, value);
  return value;
}

void machine::out(std::uint16_t port, std::uint8_t value) {
  int n = decode(port);
  if (n >= 0) {
    uart_write(state_->com[n], port & (UART_REGS - 1), value, monotonic_ns());
  }
  trace_.write(op::out, port, value);
}

void machine::reset() {
  reset_state(*state_);
}

const uart& machine::com(int n) const {
  return state_->com[n];
}

}  // namespace rk::sim
