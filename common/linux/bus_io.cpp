// The io bus: the PC's own UART registers, reached with single inb/outb
// instructions after ioperm (x86 only; bus_io_none.cpp stands in elsewhere). The
// program's declared port (COM1 0x3F8, COM2 0x2F8) reaches the UART at the base
// RATEKIT_COM1 / RATEKIT_COM2 name (a PCI card's), or at the declared one. The
// rights cover that UART's eight registers and are taken once, when the bus is
// opened, and the program then gives up its privileges (privileges.h). Keeping
// the rights from the command the lock runs is this bus's spawn, since only this
// bus knows it holds any. Masked sections and latch sequences hold the port's
// lock against the kit's other processes (latch_lock.h).
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/io.h>  // ioperm
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bus.h"
#include "complain.h"
#include "latch_lock.h"
#include "ports.h"
#include "privileges.h"

namespace rk::host {

namespace {

std::uint8_t port_in(std::uint16_t port) {
  std::uint8_t value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}

void port_out(std::uint16_t port, std::uint8_t value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port));
}

// Ports outside the eight the rights cover read as an absent device and ignore
// writes, as on a bus with nothing there: an inb without the right would end the
// program with SIGSEGV.
class io_bus final : public bus {
 public:
  io_bus(std::uint16_t declared, std::uint16_t base, latch_lock& lock)
      : declared_(declared), base_(base), lock_(lock) {}

  // Signal-safe.
  std::uint8_t in(std::uint16_t port) override {
    if (!covered(port)) {
      return 0xFF;
    }
    std::uint8_t value = port_in(real(port));
    if (port - declared_ == UART_LCR) {
      lock_.lcr_read(value);
    }
    return value;
  }

  // Signal-safe.
  void out(std::uint16_t port, std::uint8_t value) override {
    if (!covered(port)) {
      return;
    }
    port_out(real(port), value);
    if (port - declared_ == UART_LCR) {
      lock_.lcr_written(value);
    }
  }

  void lock() override { lock_.section_begins(); }
  void unlock() override { lock_.section_ends(); }

  int spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) override;

 private:
  bool covered(std::uint16_t port) const {
    return port >= declared_ && port - declared_ < UART_REGS;
  }
  std::uint16_t real(std::uint16_t port) const { return std::uint16_t(base_ + (port - declared_)); }

  std::uint16_t declared_;  // where the tool addresses the UART
  std::uint16_t base_;      // where it is
  latch_lock& lock_;
};

std::string hex(unsigned value) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

std::string ports_text(std::uint16_t base) {
  return "I/O ports " + hex(base) + "-" + hex(base + UART_REGS - 1u);
}

// The UART's base for the declared port: RATEKIT_COM1 / RATEKIT_COM2 when set
// (decimal or 0x hex, a multiple of 8, all eight registers inside the 64 KB I/O
// space), the declared base otherwise. false and error for any other value.
bool base_for(std::uint16_t declared, std::uint16_t& base, std::string& error) {
  const char* var = declared == COM1 ? "RATEKIT_COM1" : declared == COM2 ? "RATEKIT_COM2" : nullptr;
  const char* text = var != nullptr ? std::getenv(var) : nullptr;
  base = declared;
  if (text == nullptr || *text == '\0') {
    return true;
  }
  bool is_hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = is_hex ? text + 2 : text;
  unsigned long value = 0;
  bool number = *digits != '\0';
  for (const char* c = digits; *c != '\0' && number; c++) {
    int d = *c >= '0' && *c <= '9'             ? *c - '0'
            : is_hex && *c >= 'a' && *c <= 'f' ? *c - 'a' + 10
            : is_hex && *c >= 'A' && *c <= 'F' ? *c - 'A' + 10
                                               : -1;
    number = d >= 0;
    if (value <= 0xFFFFF) {  // past the I/O space already: no need to count on
      value = value * (is_hex ? 16u : 10u) + unsigned(number ? d : 0);
    }
  }
  const char* why = !number                        ? "not a number"
                    : value == 0 || value > 0xFFF8 ? "outside the I/O space (0x8 to 0xfff8)"
                    : value % UART_REGS != 0       ? "not a multiple of 8"
                                                   : nullptr;
  if (why != nullptr) {
    error = std::string(var) + "=" + text + ": " + why +
            " (with RATEKIT_BUS=io it names the UART's I/O base, e.g. 0xc010)";
    return false;
  }
  base = std::uint16_t(value);
  return true;
}

struct spawn_call {
  std::uint16_t base;  // the ports whose rights the thread gives back
  pid_t* pid;
  const char* path;
  const posix_spawn_file_actions_t* actions;
  const posix_spawnattr_t* attr;
  char* const* argv;
  char* const* envp;
  sigset_t caller_mask;
  int result;
};

// The attributes asked for, plus the caller's signal mask for the child where
// none was given: the thread that starts it has every signal blocked.
int attr_with_mask(const spawn_call& call, posix_spawnattr_t& attr) {
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    return rc;
  }
  short flags = 0;
  if (call.attr != nullptr) {
    sigset_t set;
    pid_t group;
    int policy;
    sched_param param;
    posix_spawnattr_getflags(call.attr, &flags);
    posix_spawnattr_getsigdefault(call.attr, &set);
    posix_spawnattr_setsigdefault(&attr, &set);
    posix_spawnattr_getpgroup(call.attr, &group);
    posix_spawnattr_setpgroup(&attr, group);
    posix_spawnattr_getschedpolicy(call.attr, &policy);
    posix_spawnattr_setschedpolicy(&attr, policy);
    posix_spawnattr_getschedparam(call.attr, &param);
    posix_spawnattr_setschedparam(&attr, &param);
  }
  posix_spawnattr_setsigmask(&attr, &call.caller_mask);
  return posix_spawnattr_setflags(&attr, short(flags | POSIX_SPAWN_SETSIGMASK));
}

// Runs in a thread of its own: it gives back its share of the port rights (that
// needs no privilege and leaves the other threads' rights alone), then starts
// the child, which gets a share of nothing.
void* spawn_without_ports(void* arg) {
  spawn_call& call = *static_cast<spawn_call*>(arg);
  if (ioperm(call.base, UART_REGS, 0) != 0) {
    call.result = errno;
    return nullptr;
  }
  short flags = 0;
  if (call.attr != nullptr) {
    posix_spawnattr_getflags(call.attr, &flags);
  }
  if (flags & POSIX_SPAWN_SETSIGMASK) {
    call.result = posix_spawn(call.pid, call.path, call.actions, call.attr, call.argv, call.envp);
    return nullptr;
  }
  posix_spawnattr_t attr;
  call.result = attr_with_mask(call, attr);
  if (call.result == 0) {
    call.result = posix_spawn(call.pid, call.path, call.actions, &attr, call.argv, call.envp);
    posix_spawnattr_destroy(&attr);
  }
  return nullptr;
}

}  // namespace

bus* open_io_bus(std::string& error) {
  std::uint16_t declared = declared_port();
  if (declared == 0) {
    error = "RATEKIT_BUS=io: this program declares no serial port to open";
    return nullptr;
  }
  std::uint16_t base = declared;
  if (!base_for(declared, base, error)) {
    return nullptr;
  }
  // The rights first, while the program may still hold the privilege they need.
  if (ioperm(base, UART_REGS, 1) != 0) {
    int err = errno;
    error = ports_text(base) + ": " + std::strerror(err);
    if (err == EPERM && geteuid() == 0) {
      error += " even as root (is the kernel locked down?); RATEKIT_BUS=tty works without it";
    } else if (err == EPERM) {
      error += " (RATEKIT_BUS=io needs root or CAP_SYS_RAWIO; RATEKIT_BUS=tty does not)";
    } else if (err == ENOSYS) {
      error += " (this kernel has no ioperm; use RATEKIT_BUS=tty)";
    }
    return nullptr;
  }
  // The lock file while the program may still create it in /run. Without one
  // the tools still work, but say that other kit processes may interleave.
  static latch_lock lock;
  std::string no_lock;
  if (!lock.open(latch_lock::path_for(base), no_lock)) {
    complain_now(no_lock.c_str(), "the latch sequence is not kept from the kit's other processes");
  }
  if (!give_up_rights_after_port_access(error)) {
    return nullptr;
  }
  static io_bus the_bus(declared, base, lock);
  return &the_bus;
}

// The port rights are a thread's, and every thread or child a thread creates
// starts with a share of them that survives execve. A command started straight
// from here would get the ports it was never given, so it is started from a
// short-lived thread that has given its share back first.
int io_bus::spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                  const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  spawn_call call{base_, pid, path, actions, attr, argv, envp, {}, 0};
  // No signal may reach the thread: a tick taken there would touch the ports
  // without the right.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &call.caller_mask);
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, spawn_without_ports, &call);
  pthread_sigmask(SIG_SETMASK, &call.caller_mask, nullptr);
  if (rc != 0) {
    return rc;
  }
  pthread_join(thread, nullptr);
  return call.result;
}

}  // namespace rk::host
