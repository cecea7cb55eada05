// The guest's init (PID 1 in the QEMU guest): runs the kit's tools on the
// emulated 16550 at COM2 through the io bus, as root, as a plain user, as a
// setuid program, as a program given CAP_SYS_RAWIO and under sudo's variables;
// then loads the USB serial modules and runs the tools through the tty bus on the
// kernel's own drivers (8250 on COM2, 8250_pci on the PCI card, ftdi_sio on the
// USB adapter), and the io bus at the PCI card's base. It reports what it saw on the console (COM1)
// as lines "ratekit-guest: obs KEY VALUE" for the host to judge, with "ratekit-guest: host-check
// WHAT" where the host is to look at COM2's pty and answer with one byte, and marks each step in
// QEMU's trace (marks.h), reported as "obs mark.STEP N". Ends with a summary line, then powers the
// guest off. It refuses to run as anything but PID 1, so it never touches a host's ports.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "boot.h"
#include "com2.h"
#include "line.h"
#include "report.h"

namespace {

using guest::fail;
using guest::observe;
using guest::say;
using guest::step;

constexpr uid_t user = 1000;  // an unprivileged user of the guest
constexpr gid_t user_group = 1000;
constexpr int run_timeout_ms = 20000;
constexpr int host_timeout_ms = 20000;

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
  std::map<std::string, std::string> vars = {{"PATH", "/bin"},
                                             {"RATEKIT_BUS", "io"},
                                             {"RATEKIT_GUEST", "1"},
                                             {"COMSPEC", "/bin/guest_cmd"}};
  for (const std::string& e : req.env) {
    size_t eq = e.find('=');
    vars[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  std::vector<std::string> env;
  for (const auto& v : vars) {
    env.push_back(v.first + "=" + v.second);
  }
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
  if (!guest::com2.take_ports()) {
    fail("ioperm COM2");
    return false;
  }
  work();
  guest::com2.give_ports_back();
  return true;
}

// Puts the divisor back to 12 (9,600 baud) and keeps the word format.
void set_divisor_12() {
  with_ports([] {
    guest::com2.set_rate(12, std::uint8_t(guest::com2.in(rk::UART_LCR) & ~rk::UART_LCR_DLAB));
  });
}

void observe_lcr(const std::string& key) {
  with_ports([&] { observe(key, hex2(guest::com2.in(rk::UART_LCR))); });
}

// Asks the host to look at COM2's pty (stty -F) and waits for its one byte on
// COM2's receiver.
void host_check(const std::string& what) {
  with_ports([&] {
    while (guest::com2.in(rk::UART_LSR)&rk::UART_LSR_DR) {
      guest::com2.in(rk::UART_RBR);
    }
    say("host-check " + what);
    std::string answer = "timeout";
    for (int waited = 0; waited < host_timeout_ms; waited += 5) {
      if (guest::com2.in(rk::UART_LSR)&rk::UART_LSR_DR) {
        guest::com2.in(rk::UART_RBR);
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
      guest::com2.in(rk::UART_SCR);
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
    guest::com2.out(rk::UART_IER, 0);
    guest::com2.set_rate(12, 0x03);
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

  // Eight processes reading the latch at once under a ticking lock: each latch
  // sequence is kept whole against the others and the guard's, so every report
  // says 38400 and LCR ends as it began.
  with_ports([] { guest::com2.set_rate(3, 0x03); });
  observe_run("concurrent.ratepin2", ratepin2("loops 8 25 latchloops 8 2000"));
  observe_lcr("concurrent.lcr-after");

  // A kit process stopped inside its latch sequence holds the port's lock: the
  // next kit process sees it stopped after a short wait and goes ahead.
  with_ports([] { guest::com2.out(rk::UART_LCR, 0x03); });
  pid_t holder = fork();
  if (holder == 0) {
    char* const env[] = {const_cast<char*>("RATEKIT_BUS=io"), nullptr};
    execle("/bin/latch_loop", "latch_loop", "stop", static_cast<char*>(nullptr), env);
    _exit(126);
  }
  int status = 0;
  waitpid(holder, &status, WUNTRACED);
  observe("stalled.holder", WIFSTOPPED(status) ? "stopped" : "not stopped");
  timespec start;
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  observe_run("stalled.rateshow2", rateshow2());
  clock_gettime(CLOCK_MONOTONIC, &end);
  long ms = (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
  observe("stalled.rateshow2.ms", std::to_string(ms));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  with_ports([] { guest::com2.out(rk::UART_LCR, 0x03); });
}

// ---- The kernel's own drivers -------------------------------------------

struct pci_card {
  unsigned base = 0;
  std::string tty;  // e.g. ttyS4
};

// QEMU's PCI 16550 (vendor 0x1b36, device 0x0002) as a user would find it:
// its I/O base in the first line of sysfs's resource file, its tty below it.
pci_card find_pci_card() {
  pci_card card;
  const std::string root = "/sys/bus/pci/devices/";
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) {
    fail("opendir " + root);
    return card;
  }
  while (dirent* e = readdir(dir)) {
    std::string dev = root + e->d_name;
    if (e->d_name[0] == '.' || guest::read_text(dev + "/vendor") != "0x1b36\n" ||
        guest::read_text(dev + "/device") != "0x0002\n") {
      continue;
    }
    card.base = unsigned(std::stoul(guest::read_text(dev + "/resource"), nullptr, 16));
    if (DIR* ttys = opendir((dev + "/tty").c_str())) {
      while (dirent* t = readdir(ttys)) {
        if (t->d_name[0] != '.') {
          card.tty = t->d_name;
        }
      }
      closedir(ttys);
    }
  }
  closedir(dir);
  return card;
}

// The lines the driver reports (TIOCMGET) and, on a 16550, MCR itself.
std::string lines_of(int fd, unsigned uart_base) {
  int lines = 0;
  std::string text =
      ioctl(fd, TIOCMGET, &lines) == 0
          ? std::string(lines & TIOCM_DTR ? "dtr" : "-dtr") + (lines & TIOCM_RTS ? " rts" : " -rts")
          : std::string("TIOCMGET: ") + std::strerror(errno);
  if (uart_base != 0) {
    guest::uart u{std::uint16_t(uart_base)};
    if (u.take_ports()) {
      text += " mcr=" + hex2(u.in(rk::UART_MCR));
      u.give_ports_back();
    }
  }
  return text;
}

run_result on_tty(const std::string& dev, const std::string& tool,
                  const std::string& command = "") {
  std::vector<std::string> env = {"RATEKIT_BUS=tty", "RATEKIT_COM2=" + dev};
  if (tool == "rateshow2") {
    return rateshow2(env);
  }
  return ratepin2(command, env);
}

// The speeds a user meets, and some a latch cannot show. Each differs from the
// one before, so every row changes the hardware (or is refused).
const speed_t g_speeds[] = {2400, 9600, 19200, 38400, 57600, 115200, 50000, 230400, 921600};

// One device through its driver: rateshow2 on each speed, ratepin2 against a
// command that sets 9600 7E1, then against one that hangs up. The guest holds
// the device open throughout, so no run is the first open (which would write
// the format again) and the settings stay between runs.
void tty_device(const std::string& name, const std::string& dev, unsigned uart_base) {
  int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fail("open " + dev);
    return;
  }
  if (!guest::make_raw(fd) || !guest::set_format(fd, "8N1") || !guest::set_speed(fd, 1200)) {
    fail("set up " + dev);
  }
  for (speed_t speed : g_speeds) {
    std::string key = name + ".show." + std::to_string(speed);
    step(key);
    observe(key + ".set", guest::set_speed(fd, speed) ? "ok" : std::strerror(errno));
    observe_run(key, on_tty(dev, "rateshow2"));
  }
  step(name + ".show-end");

  // Word formats through the driver, for the record (the README's driver notes).
  guest::set_speed(fd, 38400);
  for (const char* format : {"5N1", "6N1", "7E1", "8O2", "8M1", "8S1", "8N1"}) {
    step(name + ".format." + format);
    observe(name + ".format." + format,
            guest::set_format(fd, format) ? "ok" : std::strerror(errno));
  }
  step(name + ".format-end");

  guest::set_format(fd, "8N1");
  guest::set_speed(fd, 38400);
  step(name + ".hold");
  observe_run(name + ".hold", on_tty(dev, "ratepin2", "line " + dev + " 9600 7E1 wait 400"));
  step(name + ".hold-end");

  guest::set_format(fd, "8N1");
  int up = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &up);
  observe(name + ".lines-before", lines_of(fd, uart_base));
  step(name + ".hangup");
  observe_run(name + ".hangup", on_tty(dev, "ratepin2", "hangup " + dev + " wait 400"));
  step(name + ".hangup-end");
  observe(name + ".lines-after", lines_of(fd, uart_base));
  guest::set_speed(fd, 38400);
  ioctl(fd, TIOCMBIS, &up);
  close(fd);
}

// The io bus at the PCI card's base, named in RATEKIT_COM2; the card's driver
// has the device closed meanwhile.
void pci_io(unsigned base) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", base);
  std::vector<std::string> env = {"RATEKIT_COM2=" + std::string(text)};
  guest::uart card{std::uint16_t(base)};
  if (!card.take_ports()) {
    fail("ioperm PCI card");
    return;
  }
  card.out(rk::UART_IER, 0);
  card.set_rate(12, 0x03);
  card.give_ports_back();
  with_ports([] { guest::com2.set_rate(6, 0x03); });  // COM2 at 19200: to be left so
  step("pci.io.show");
  observe_run("pci.io.show", rateshow2(env));
  step("pci.io.hold");
  observe_run("pci.io.hold",
              ratepin2("base " + std::string(text) + " setrate 12 03 wait 200", env));
  step("pci.io.hold-end");
  observe_run("pci.io.after", rateshow2(env));
  observe_run("pci.io.com2-untouched", rateshow2());
}

void drivers() {
  if (!guest::mount_dev_and_sys()) {
    return;
  }
  observe("modules.loaded", std::to_string(guest::load_modules()));
  observe("usb.appeared", guest::wait_for("/dev/ttyUSB0", 5000) ? "yes" : "no");
  pci_card card = find_pci_card();
  observe("pci.base", hex2(card.base));
  observe("pci.tty", card.tty);

  // COM2's io-bus runs are over: its driver may have the device now.
  tty_device("isa", "/dev/ttyS1", rk::COM2);
  if (!card.tty.empty()) {
    tty_device("pci", "/dev/" + card.tty, card.base);
  }
  if (card.base != 0) {
    pci_io(card.base);
  }
  tty_device("usb", "/dev/ttyUSB0", 0);
  step("end");
}

}  // namespace

int main() {
  if (getpid() != 1) {
    std::fprintf(stderr, "guest_init: runs only as PID 1 of the test guest\n");
    return 2;
  }
  mount("proc", "/proc", "proc", 0, nullptr);
  mkdir("/run", 0755);  // where the io bus keeps its lock files, as on any Linux
  say("start");
  scenario();
  drivers();
  guest::summary();
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
