// The guest's init (PID 1 in the QEMU guest): runs the kit's tools on the
// emulated 16550 at COM2 through the io bus, as root, as a plain user, as a
// setuid program, as a program given CAP_SYS_RAWIO and under sudo's variables,
// and reports what it saw on the
// console (COM1) as lines "ratekit-guest: obs KEY VALUE" for the host to judge,
// with "ratekit-guest: host-check WHAT" where the host is to look at COM2's pty
// and answer with one byte. Ends with a summary line, then powers the guest off.
// It refuses to run as anything but PID 1, so it never touches a host's ports.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "com2.h"

namespace {

constexpr uid_t user = 1000;  // an unprivileged user of the guest
constexpr gid_t user_group = 1000;
constexpr int run_timeout_ms = 20000;
constexpr int host_timeout_ms = 20000;

int g_observations = 0;
int g_errors = 0;

// One line of the value: backslash escapes for control bytes and the backslash.
std::string escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

void say(const std::string& line) {
  std::string text = "ratekit-guest: " + line + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) {
    g_errors++;
  }
}

void observe(const std::string& key, const std::string& value) {
  g_observations++;
  say("obs " + key + " " + escape(value));
}

void fail(const std::string& what) {
  g_errors++;
  say("error " + what + ": " + std::strerror(errno));
}

std::string hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

struct run_request {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  bool as_user = false;  // start as the unprivileged user
};

struct run_result {
  int status = -1;  // exit code, 128+N for signal N
  std::string out;
  std::string err;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) {
    p.push_back(s.data());
  }
  p.push_back(nullptr);
  return p;
}

// Runs a program with stdout and stderr captured; killed past the timeout.
run_result run(run_request req) {
  run_result r;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    fail("pipe");
    return r;
  }
  std::vector<std::string> env = {"PATH=/bin", "RATEKIT_BUS=io", "RATEKIT_GUEST=1",
                                  "COMSPEC=/bin/guest_cmd"};
  env.insert(env.end(), req.env.begin(), req.env.end());
  std::vector<char*> argv = pointers(req.argv);
  std::vector<char*> envp = pointers(env);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (req.as_user &&
        (setgroups(1, &user_group) != 0 || setresgid(user_group, user_group, user_group) != 0 ||
         setresuid(user, user, user) != 0)) {
      _exit(125);
    }
    execve(req.path.c_str(), argv.data(), envp.data());
    _exit(126);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    fail("fork");
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int open_pipes = 2;
  bool killed = false;
  while (open_pipes > 0) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed > run_timeout_ms) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, 100) < 0 && errno != EINTR) {
      fail("poll");
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) {
        char buffer[4096];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, size_t(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          open_pipes--;
        }
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) {
      close(f.fd);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (killed) {
    errno = ETIMEDOUT;
    fail(req.path + " ran too long");
  }
  return r;
}

void observe_run(const std::string& key, const run_result& r) {
  observe(key + ".status", std::to_string(r.status));
  observe(key + ".out", r.out);
  observe(key + ".err", r.err);
}

run_result rateshow2(std::vector<std::string> env = {}, bool as_user = false) {
  return run({"/bin/rateshow2", {"rateshow2"}, std::move(env), as_user});
}

run_result ratepin2(const std::string& command, std::vector<std::string> env = {},
                    bool as_user = false, const std::string& path = "/bin/ratepin2") {
  return run({path, {"ratepin2", command}, std::move(env), as_user});
}

// The guest's own register work: the rights held only around it, so that no
// program it starts inherits them.
template <typename Work>
bool with_ports(Work work) {
  if (!guest::take_ports()) {
    fail("ioperm COM2");
    return false;
  }
  work();
  guest::give_ports_back();
  return true;
}

// Puts the divisor back to 12 (9,600 baud) and keeps the word format.
void set_divisor_12() {
  with_ports(
      [] { guest::set_rate(12, std::uint8_t(guest::in(rk::UART_LCR) & ~rk::UART_LCR_DLAB)); });
}

void observe_lcr(const std::string& key) {
  with_ports([&] { observe(key, hex2(guest::in(rk::UART_LCR))); });
}

// Asks the host to look at COM2's pty (stty -F) and waits for its one byte on
// COM2's receiver.
void host_check(const std::string& what) {
  with_ports([&] {
    while (guest::in(rk::UART_LSR)&rk::UART_LSR_DR) {
      guest::in(rk::UART_RBR);
    }
    say("host-check " + what);
    std::string answer = "timeout";
    for (int waited = 0; waited < host_timeout_ms; waited += 5) {
      if (guest::in(rk::UART_LSR)&rk::UART_LSR_DR) {
        guest::in(rk::UART_RBR);
        answer = "answered";
        break;
      }
      usleep(5000);
    }
    observe("host-check." + what, answer);
  });
}

// What the kernel does with port rights: does a forked child share them, and
// does a program it executes keep them?
void observe_inheritance() {
  with_ports([] {
    pid_t pid = fork();
    if (pid == 0) {
      guest::in(rk::UART_SCR);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    observe("kernel.fork-child-reaches-ports",
            WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "yes" : "no");
    run_result probe = run({"/bin/guest_cmd", {"guest_cmd", "-c", "probe"}, {}, false});
    observe("kernel.exec-keeps-ports.out", probe.out);
  });
}

// /cap/ratepin2: a copy of the lock given CAP_SYS_RAWIO as a file capability
// (permitted and effective), on a tmpfs, which keeps such attributes.
bool make_capability_copy() {
  if (mkdir("/cap", 0755) != 0 || mount("tmpfs", "/cap", "tmpfs", 0, "mode=0755") != 0) {
    fail("mount /cap");
    return false;
  }
  int from = open("/bin/ratepin2", O_RDONLY | O_CLOEXEC);
  int to = open("/cap/ratepin2", O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  char buffer[65536];
  ssize_t n;
  while (from >= 0 && to >= 0 && (n = read(from, buffer, sizeof buffer)) > 0) {
    if (write(to, buffer, size_t(n)) != n) {
      break;
    }
  }
  close(from);
  close(to);
  vfs_cap_data cap{};
  cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  cap.data[0].permitted = 1u << CAP_SYS_RAWIO;
  if (from < 0 || to < 0 ||
      setxattr("/cap/ratepin2", "security.capability", &cap, sizeof cap, 0) != 0) {
    fail("capability copy of ratepin2");
    return false;
  }
  return true;
}

void scenario() {
  observe_inheritance();

  // The kernel's driver programmed COM2 at boot: power-on values first.
  with_ports([] {
    guest::out(rk::UART_IER, 0);
    guest::set_rate(12, 0x03);
  });
  observe_run("poweron.rateshow2", rateshow2());
  host_check("9600");

  // Without the right to the ports, before anything is printed.
  observe_run("user.rateshow2", rateshow2({}, true));
  observe_run("user.ratepin2", ratepin2("probe", {}, true));
  observe_run("badsudo.rateshow2", rateshow2({"SUDO_UID=nobody", "SUDO_GID=1000"}));

  // Root: the command sets its own rate and word format (8 data bits, 2 stop).
  observe_run("root.ratepin2", ratepin2("probe setrate 48 07 exit 5"));
  observe_lcr("root.lcr-after");
  observe_run("root.rateshow2-after", rateshow2());

  // Raised privileges: root with sudo's variables, then a setuid-root copy.
  set_divisor_12();
  observe_run("sudo.ratepin2",
              ratepin2("probe wait 300", {"SUDO_UID=1000", "SUDO_GID=1000", "SUDO_USER=user"}));
  observe_run("sudo.rateshow2-after", rateshow2());
  set_divisor_12();
  observe_run("setuid.ratepin2", ratepin2("probe wait 300", {}, true, "/suid/ratepin2"));
  observe_run("setuid.rateshow2-after", rateshow2());
  if (make_capability_copy()) {
    set_divisor_12();
    observe_run("cap.ratepin2", ratepin2("probe wait 300", {}, true, "/cap/ratepin2"));
    observe_run("cap.rateshow2-after", rateshow2());
  }

  observe_lcr("final.lcr");
  host_check("38400");
}

}  // namespace

int main() {
  if (getpid() != 1) {
    std::fprintf(stderr, "guest_init: runs only as PID 1 of the test guest\n");
    return 2;
  }
  mount("proc", "/proc", "proc", 0, nullptr);
  say("start");
  scenario();
  say("summary: " + std::to_string(g_observations) + " observations, " + std::to_string(g_errors) +
      " errors");
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
