// The io bus: the PC's own UART registers, reached with single inb/outb
// instructions after ioperm (x86 only; bus_io_none.cpp stands in elsewhere). The
// rights cover the eight registers of the program's declared port and are taken
// once, when the bus is opened; a program started with raised privileges then
// drops them for good. Keeping the rights from the command the lock runs is here
// too (spawn_child), since only this bus knows it holds any.
#include <errno.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/io.h>  // ioperm
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bus.h"
#include "ports.h"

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
  explicit io_bus(std::uint16_t base) : base_(base) {}

  // Signal-safe.
  std::uint8_t in(std::uint16_t port) override {
    return covered(port) ? port_in(port) : std::uint8_t{0xFF};
  }

  // Signal-safe.
  void out(std::uint16_t port, std::uint8_t value) override {
    if (covered(port)) {
      port_out(port, value);
    }
  }

 private:
  bool covered(std::uint16_t port) const { return port >= base_ && port - base_ < UART_REGS; }

  std::uint16_t base_;
};

// The port base whose rights the main thread took; 0 while it holds none.
std::uint16_t g_held = 0;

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

bool parse_id(const char* text, unsigned long& id) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  id = std::strtoul(text, &end, 10);
  return errno == 0 && *end == '\0' && id < 0xFFFFFFFFul;
}

// Who the program runs as once it has its port rights: the user who started it.
// A setuid-root program goes back to its real ids and keeps that user's groups;
// root with SUDO_UID goes to the user sudo names, with that user's primary group
// alone (the others would need a look-up in the user database).
struct identity {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
  bool only_primary_group = false;
};

bool target_identity(identity& who, std::string& error) {
  if (geteuid() != 0) {
    return true;  // no root to give up (a file capability ends at the command's execve)
  }
  if (getuid() != 0) {
    who = {true, getuid(), getgid(), false};
    return true;
  }
  const char* sudo_uid = std::getenv("SUDO_UID");
  if (sudo_uid == nullptr) {
    return true;  // root itself: the command runs as root, as it was given
  }
  unsigned long uid;
  unsigned long gid;
  if (!parse_id(sudo_uid, uid) || !parse_id(std::getenv("SUDO_GID"), gid)) {
    error = "SUDO_UID, SUDO_GID: not a user and group id; cannot drop root";
    return false;
  }
  if (uid != 0) {
    who = {true, uid_t(uid), gid_t(gid), true};
  }
  return true;
}

// Groups, then the group id, then the user id, each real, effective and saved,
// so nothing is left to switch back to; then proof that root cannot be regained.
bool drop_to(const identity& who, std::string& error) {
  auto fail = [&error](const char* what) {
    error = std::string("cannot drop root privileges: ") + what + ": " + std::strerror(errno);
    return false;
  };
  if (who.only_primary_group && setgroups(1, &who.gid) != 0) {
    return fail("setgroups");
  }
  if (setresgid(who.gid, who.gid, who.gid) != 0) {
    return fail("setresgid");
  }
  if (setresuid(who.uid, who.uid, who.uid) != 0) {
    return fail("setresuid");
  }
  uid_t r, e, s;
  gid_t gr, ge, gs;
  if (getresuid(&r, &e, &s) != 0 || getresgid(&gr, &ge, &gs) != 0) {
    return fail("getresuid");
  }
  bool same = r == who.uid && e == who.uid && s == who.uid && gr == who.gid && ge == who.gid &&
              gs == who.gid;
  if (!same || setuid(0) == 0 || (who.gid != 0 && setgid(0) == 0)) {
    error = "cannot drop root privileges: root can still be regained";
    return false;
  }
  return true;
}

struct spawn_call {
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
  if (ioperm(g_held, UART_REGS, 0) != 0) {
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
  std::uint16_t base = declared_port();
  if (base == 0) {
    error = "RATEKIT_BUS=io: this program declares no serial port to open";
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
  g_held = base;
  identity who;
  if (!target_identity(who, error) || (who.drop && !drop_to(who, error))) {
    return nullptr;
  }
  static io_bus the_bus(base);
  return &the_bus;
}

// The port rights are a thread's, and every thread or child a thread creates
// starts with a share of them that survives execve. A command started straight
// from here would get the ports it was never given, so it is started from a
// short-lived thread that has given its share back first.
int spawn_child(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (g_held == 0) {
    return posix_spawn(pid, path, actions, attr, argv, envp);
  }
  spawn_call call{pid, path, actions, attr, argv, envp, {}, 0};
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
