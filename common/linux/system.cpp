// The command interpreter on Linux: COMSPEC names a program that takes "-c
// COMMAND", as a POSIX shell does. It is started with posix_spawn and waited for
// the way system(3) waits: SIGINT and SIGQUIT ignored meanwhile (the command gets
// them from the terminal), and a SIGTERM or SIGHUP sent to the caller passed on to
// the command, so that stopping the caller stops the command it runs.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "console.h"
#include "os.h"
#include "start_command.h"
#include "syscall.h"
#include "tick.h"

extern char** environ;

namespace rk {

namespace {

char g_error[256] = "";

void set_error(std::initializer_list<const char*> parts) {
  std::size_t n = 0;
  for (const char* p : parts) {
    for (; *p != '\0' && n < sizeof g_error - 1; p++) {
      g_error[n++] = *p;
    }
  }
  g_error[n] = '\0';
}

static_assert(sizeof(pid_t) <= sizeof(sig_atomic_t), "a pid must fit a sig_atomic_t");
volatile sig_atomic_t g_child = 0;   // the running command, 0 when there is none
volatile sig_atomic_t g_passed = 0;  // the last signal passed on to it

// Signal-safe.
void pass_on(int sig) {
  int saved = errno;
  g_passed = sig;
  if (g_child > 0) {
    kill(pid_t(g_child), sig);
  }
  errno = saved;
}

// What system() does to a signal while the command runs.
struct change {
  int sig;
  void (*handler)(int);
  struct sigaction before;
  bool made;
};

// Exit code, or 128+N for a command ended by signal N.
int status_of(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

}  // namespace

int system(const char* command) {
  const char* comspec = std::getenv("COMSPEC");
  if (comspec == nullptr) {
    set_error({"COMSPEC is not set"});
    return -1;
  }
  if (*comspec == '\0') {
    set_error({"COMSPEC is empty"});
    return -1;
  }
  host::flush_console();

  // Until the child's pid is known, a SIGTERM or SIGHUP waits here; SIGCHLD stays
  // held until the command has been reaped, so that a handler of the caller cannot
  // take its status.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGHUP);
  sigaddset(&held, SIGCHLD);
  sigset_t caller_mask;
  sigprocmask(SIG_BLOCK, &held, &caller_mask);
  g_child = 0;
  g_passed = 0;

  // The command gets the default action for the tick (it belongs to this process
  // alone) and for every signal changed here, except one the caller had ignored
  // from the start: the command of a nohup'd caller keeps SIGHUP ignored.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, host::tick_signal());
  change changes[] = {
      {SIGINT, SIG_IGN, {}, false},
      {SIGQUIT, SIG_IGN, {}, false},
      {SIGTERM, pass_on, {}, false},
      {SIGHUP, pass_on, {}, false},
  };
  for (change& c : changes) {
    sigaction(c.sig, nullptr, &c.before);
    if (c.before.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction sa {};
    sa.sa_handler = c.handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGHUP);
    c.made = sigaction(c.sig, &sa, nullptr) == 0;
    sigaddset(&defaults, c.sig);
  }
  // A caller that lets the system reap its children would lose the command's
  // status: SIGCHLD takes its default while the command runs (the command inherits
  // that default too).
  struct sigaction chld_before;
  sigaction(SIGCHLD, nullptr, &chld_before);
  bool chld_changed = chld_before.sa_handler == SIG_IGN || (chld_before.sa_flags & SA_NOCLDWAIT);
  if (chld_changed) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
  }

  sigset_t child_mask = caller_mask;
  sigdelset(&child_mask, host::tick_signal());
  char* argv[] = {const_cast<char*>(comspec), nullptr, nullptr, nullptr};
  if (command != nullptr && *command != '\0') {
    argv[1] = const_cast<char*>("-c");
    argv[2] = const_cast<char*>(command);
  }

  pid_t pid = 0;
  posix_spawnattr_t attr;
  int rc = posix_spawnattr_init(&attr);
  if (rc == 0) {
    posix_spawnattr_setsigmask(&attr, &child_mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    rc = host::start_command(&pid, comspec, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
  }

  int result = -1;
  if (rc != 0) {
    set_error({"cannot run ", comspec, ": ", std::strerror(rc)});
  } else {
    g_child = pid;
    sigset_t wait_mask = caller_mask;
    sigaddset(&wait_mask, SIGCHLD);
    sigprocmask(SIG_SETMASK, &wait_mask, nullptr);  // a signal held so far is passed on now

    // Wait without reaping, so that a signal passed on can never reach another
    // process that has taken the pid meanwhile; reap once passing on has stopped.
    siginfo_t info{};
    int waited =
        host::retry_eintr([&] { return waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT); });
    int wait_errno = errno;
    sigprocmask(SIG_BLOCK, &held, nullptr);
    g_child = 0;
    int ignored;
    host::retry_eintr([&] { return waitpid(pid, &ignored, 0); });

    if (waited != 0) {
      set_error({"cannot wait for ", comspec, ": ", std::strerror(wait_errno)});
    } else {
      result = g_passed != 0 ? 128 + int(g_passed) : status_of(info);
    }
  }

  for (const change& c : changes) {
    if (c.made) {
      sigaction(c.sig, &c.before, nullptr);
    }
  }
  if (chld_changed) {
    sigaction(SIGCHLD, &chld_before, nullptr);
  }
  sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
  return result;
}

const char* system_error() {
  return g_error;
}

}  // namespace rk
