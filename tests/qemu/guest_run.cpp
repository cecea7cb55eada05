/*
 * Boots a Linux guest under QEMU on the host and gathers what it did into one guest_result.
 * run_guest checks the host's tools, packs the files it is given into an initramfs, starts QEMU
 * with a pty behind COM2, and polls the console, QEMU's stderr and the pty until both output pipes
 * close or the deadline passes. Console lines go through take_line, which stores observations and
 * answers host checks while the guest waits. The logs and the trace are read only once QEMU has
 * been reaped. Afterwards mark_time turns a step's name into a trace time, and hardware_settings
 * lists the line settings between two times.
 */
#include "guest_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "clock.h"
#include "files.h"
#include "process.h"

namespace rkqemu {

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

bool executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// Reverses escape() in report.h. An unknown escape yields the character after the backslash, which
// is also how a doubled backslash becomes one; a lone backslash at the end of the text is kept.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 'x' && i + 2 < text.size()) {
      // For \x1b, i stands on the x, the digits 1b give 27, and i then moves to the last digit so
      // that the loop's own step leaves the escape.
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The host's side of COM2: a pty whose slave QEMU drives as a serial device,
// so the guest's divisor and word format become the pty's termios.
struct pty {
  int master = -1;
  int slave = -1;  // held open too, so the master never sees a hang-up
  // The slave's name, given both to QEMU as COM2's device and to stty in take_line.
  std::string path;

  // The slave can be opened only after grantpt and unlockpt. On failure the descriptors already
  // opened stay in the members for the destructor to close.
  bool open_pair(std::string& error) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
      error = std::string("host pty: ") + std::strerror(errno);
      return false;
    }
    path = name;
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    // Since the slave stays open, an empty pty never reads as end of file. Without O_NONBLOCK the
    // last drain in run_guest would wait forever instead of stopping on EAGAIN.
    fcntl(master, F_SETFL, O_NONBLOCK);
    return true;
  }

  ~pty() {
    if (slave >= 0) {
      close(slave);
    }
    if (master >= 0) {
      close(master);
    }
  }
};

// The read ends of QEMU's stdout and stderr; run_guest closes them and reaps the pid.
struct spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

bool spawn_qemu(const std::vector<std::string>& args, spawned& q, std::string& error) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  q.pid = rktest::spawn(args[0], args, rktest::environment_with({}), -1, out[1], err[1], error);
  // The parent must drop its write ends, or the pipes would stay open after QEMU exits and
  // run_guest would poll on until its deadline.
  close(out[1]);
  close(err[1]);
  if (q.pid < 0) {
    close(out[0]);
    close(err[0]);
    error = "cannot start " + error;
    return false;
  }
  q.out = out[0];
  q.err = err[0];
  return true;
}

// One whole console line: observations, errors, the summary, host checks.
void take_line(std::string line, guest_result& r, const pty& com2, const std::string& stty) {
  static const std::string tag = "ratekit-guest: ";
  // The tag may stand anywhere in the line, so other console output printed in front of it on the
  // same line is cut off. A line without the tag is ignored here but still kept in r.console.
  size_t at = line.find(tag);
  if (at == std::string::npos) {
    return;
  }
  line = line.substr(at + tag.size());
  auto starts = [&line](const std::string& word) { return line.rfind(word, 0) == 0; };
  if (starts("obs ")) {
    std::string rest = line.substr(4);
    size_t space = rest.find(' ');
    std::string key = rest.substr(0, space);
    // The key ends at the first space, so the value may hold spaces but a key may not. A key
    // reported twice keeps its last value.
    r.obs[key] = space == std::string::npos ? "" : unescape(rest.substr(space + 1));
  } else if (starts("error ")) {
    r.errors.push_back(line.substr(6));
  } else if (starts("summary: ")) {
    r.summary = line.substr(9);
  } else if (starts("host-check ")) {
    // The guest sits in host_check() until a byte arrives, so stty sees the settings as they stood
    // at the request. The byte is sent even when stty fails, which spares the guest its 20-second
    // wait.
    rktest::result s = rktest::run({stty, "-F", com2.path, "-a"});
    r.host_checks[line.substr(11)] = s.status == 0 ? s.out : "stty failed: " + s.err;
    if (write(com2.master, "k", 1) != 1) {
      r.errors.push_back(std::string("host: cannot answer on the pty: ") + std::strerror(errno));
    }
  }
}

}  // namespace

std::string qemu_binary() {
  return env_or("RATEKIT_QEMU", rktest::find_on_path("qemu-system-x86_64"));
}

namespace {

// RATEKIT_QEMU_CACHE is taken as it stands; the other choices get a suffix. With only
// HOME=/home/user set, the result is /home/user/.cache/ratekit/qemu.
std::string cache_dir() {
  return env_or("RATEKIT_QEMU_CACHE",
                env_or("XDG_CACHE_HOME", env_or("HOME", "/root") + "/.cache") + "/ratekit/qemu");
}

// "PID@SECONDS.MICROS:NAME ARGS"
bool parse_trace_line(const std::string& line, trace_event& e) {
  size_t at = line.find('@');
  size_t colon = line.find(':', at == std::string::npos ? 0 : at);
  if (at == std::string::npos || colon == std::string::npos) {
    return false;
  }
  char* end = nullptr;
  e.t = std::strtod(line.c_str() + at + 1, &end);
  if (end != line.c_str() + colon) {
    return false;
  }
  size_t space = line.find(' ', colon);
  e.name =
      line.substr(colon + 1, space == std::string::npos ? std::string::npos : space - colon - 1);
  e.args = space == std::string::npos ? "" : line.substr(space + 1);
  return true;
}

std::vector<trace_event> read_trace(const std::string& path) {
  std::vector<trace_event> events;
  std::istringstream lines(rktest::read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    trace_event e;
    if (parse_trace_line(line, e)) {
      events.push_back(e);
    }
  }
  return events;
}

}  // namespace

std::string kernel_image() {
  return env_or("RATEKIT_QEMU_KERNEL", cache_dir() + "/vmlinux");
}

// Each entry reads GUESTPATH=HOSTPATH, with an optional :MODE in octal; 4755 makes the setuid copy
// that the guest starts as a plain user. The modules are the ones named in the cache's order file,
// which goes into the guest too.
std::vector<std::string> kit_files() {
  std::vector<std::string> files = {
      std::string("init=") + RKQEMU_GUEST_INIT,
      std::string("bin/guest_cmd=") + RKQEMU_GUEST_CMD,
      std::string("bin/latch_loop=") + RKQEMU_LATCH_LOOP,
      std::string("bin/rateshow2=") + RKQEMU_RATESHOW2,
      std::string("bin/ratepin2=") + RKQEMU_RATEPIN2,
      std::string("suid/ratepin2=") + RKQEMU_RATEPIN2 + ":4755",
  };
  std::string modules = cache_dir() + "/modules";
  std::istringstream order(rktest::read_file(modules + "/order"));
  std::string name;
  int count = 0;
  while (std::getline(order, name)) {
    if (!name.empty()) {
      files.push_back("lib/modules/" + name + "=" + modules + "/" + name + ":644");
      count++;
    }
  }
  // Without modules the whole list is dropped, programs included, because run_guest takes an empty
  // list as its sign that the modules are absent.
  if (count == 0) {
    return {};
  }
  files.push_back("lib/modules/order=" + modules + "/order:644");
  return files;
}

// A missing requirement or a failed start sets r.failure and returns early. Trouble once QEMU is
// running goes to r.errors or r.timed_out instead, and what was collected is still returned.
guest_result run_guest(const guest_options& opt) {
  guest_result r;
  const std::string how = " (tests/qemu/setup.sh installs QEMU and fetches the kernel)";
  std::string qemu = qemu_binary();
  std::string kernel = kernel_image();
  std::string stty = rktest::find_on_path("stty");
  if (qemu.empty() || !executable(qemu)) {
    r.failure = "no qemu-system-x86_64 on PATH" + how;
    return r;
  }
  struct stat st;
  if (stat(kernel.c_str(), &st) != 0 || st.st_size == 0) {
    r.failure = "no kernel image at " + kernel + how;
    return r;
  }
  std::string python = rktest::find_on_path("python3");
  if (stty.empty() || python.empty()) {
    r.failure = stty.empty() ? "no stty on PATH" : "no python3 on PATH (it writes the initramfs)";
    return r;
  }

  if (opt.files.empty()) {
    r.failure = "no USB serial modules in " + cache_dir() + "/modules" + how;
    return r;
  }

  double start = rktest::now_s();
  std::string dir = rktest::temp_dir();
  std::string initrd = dir + "/initrd.gz";
  std::vector<std::string> mk = {python, RKQEMU_MKINITRAMFS, initrd};
  mk.insert(mk.end(), opt.files.begin(), opt.files.end());
  rktest::result made = rktest::run(mk);
  if (made.status != 0) {
    r.failure = "mkinitramfs.py failed: " + made.err;
    return r;
  }

  // Opened before QEMU starts, since its path goes into the arguments, and kept until return so
  // that the pty can be drained after QEMU has gone.
  pty com2;
  if (!com2.open_pair(r.failure)) {
    return r;
  }
  std::string log = dir + "/com2.out";
  std::string pci_log = dir + "/pci.out";
  std::string usb_log = dir + "/usb.out";
  std::string trace = dir + "/trace.log";
  // Always TCG: a KVM guest here hangs without a word. COM2 is a host serial
  // device (the pty), so QEMU applies the guest's divisor to it as a speed.
  std::vector<std::string> args = {
      qemu,       "-accel",
      "tcg",      "-m",
      "256",      "-smp",
      "2",        "-display",
      "none",     "-monitor",
      "none",     "-nic",
      "none",     "-no-reboot",
      "-kernel",  kernel,
      "-initrd",  initrd,
      "-append",  "console=ttyS0 quiet panic=-1 " + opt.append,
      "-chardev", "stdio,id=com1,signal=off",
      "-serial",  "chardev:com1",
      "-chardev", "serial,id=com2,path=" + com2.path + ",logfile=" + log,
      "-serial",  "chardev:com2",
      "-chardev", "file,id=pci,path=" + pci_log,
      "-device",  "pci-serial,chardev=pci",
      "-device",  "qemu-xhci",
      "-chardev", "file,id=usb,path=" + usb_log,
      "-device",  "usb-serial,chardev=usb",
      "-D",       trace,
      "-msg",     "timestamp=on"};  // each trace line begins PID@SECONDS.MICROS:
  // mark_time and hardware_settings can find only events switched on here.
  for (const char* event : {"serial_update_parameters", "usb_serial_set_baud",
                            "usb_serial_set_data", "usb_serial_handle_control", "fw_cfg_select"}) {
    args.push_back("-trace");
    args.push_back(event);
  }
  spawned q;
  if (!spawn_qemu(args, q, r.failure)) {
    return r;
  }

  // The time allowed starts after the initramfs is built, whereas r.seconds counts the building
  // too.
  double deadline = rktest::now_s() + opt.timeout_s;
  std::string pending;
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    int left_ms = int((deadline - rktest::now_s()) * 1000);
    if (left_ms <= 0) {
      kill(q.pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    // poll skips a negative descriptor, so a pipe that has ended no longer wakes the loop. The pty
    // has no part in the loop's condition because it never reports an end.
    pollfd fds[3] = {{out_open ? q.out : -1, POLLIN, 0},
                     {err_open ? q.err : -1, POLLIN, 0},
                     {com2.master, POLLIN, 0}};
    if (poll(fds, 3, left_ms) < 0 && errno != EINTR) {
      r.errors.push_back(std::string("host: poll: ") + std::strerror(errno));
      break;
    }
    char buffer[4096];
    if (fds[2].revents & POLLIN) {
      ssize_t n = read(com2.master, buffer, sizeof buffer);
      if (n > 0) {
        r.com2_pty.append(buffer, size_t(n));
      }
    }
    // Tests for any event, not just POLLIN: a hang-up must also lead to the read that returns 0
    // and marks the pipe as ended.
    if (fds[1].revents != 0) {
      ssize_t n = read(q.err, buffer, sizeof buffer);
      if (n > 0) {
        r.qemu_err.append(buffer, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        err_open = false;
      }
    }
    if (fds[0].revents != 0) {
      ssize_t n = read(q.out, buffer, sizeof buffer);
      if (n > 0) {
        pending.append(buffer, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        out_open = false;
      }
      size_t end;
      // A read may stop in mid-line. From "obs a 1\r\nobs" the first line is taken without its
      // carriage return, and "obs" waits in pending for the next read.
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        r.console += line + "\n";
        take_line(line, r, com2, stty);
      }
    }
  }
  // An unfinished last line is kept as console text but never interpreted.
  r.console += pending;
  close(q.out);
  close(q.err);
  int status = 0;
  while (waitpid(q.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Signals map as in a shell: a QEMU killed at the deadline by SIGKILL (9) gives 137.
  r.qemu_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.seconds = rktest::now_s() - start;

  // What QEMU wrote last may still wait in the pty.
  for (;;) {
    char buffer[4096];
    ssize_t n = read(com2.master, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    r.com2_pty.append(buffer, size_t(n));
  }
  r.com2_log = rktest::read_file(log);
  r.pci_log = rktest::read_file(pci_log);
  r.usb_log = rktest::read_file(usb_log);
  r.trace = read_trace(trace);
  return r;
}

// Returns the host time of the first matching mark, or -1 when the guest did not report the step
// or the trace lacks its key.
double mark_time(const guest_result& r, const std::string& step) {
  auto it = r.obs.find("mark." + step);
  if (it == r.obs.end()) {
    return -1;
  }
  char key[32];
  // Must agree with MARK_KEY in marks.h. Step number 18 is 0x12, so the text sought is "key 0x5a12
  // "; the closing space keeps it from matching the start of a longer number.
  std::snprintf(key, sizeof key, "key 0x%04x ", 0x5a00 | std::atoi(it->second.c_str()));
  for (const trace_event& e : r.trace) {
    if (e.name == "fw_cfg_select" && e.args.find(key) != std::string::npos) {
      return e.t;
    }
  }
  return -1;
}

// The window includes from but not to, so adjoining steps never share an event. The serial event
// is read without any port name, so the window alone tells one 16550 from another.
std::vector<hw_setting> hardware_settings(const guest_result& r, bool usb, double from, double to) {
  std::vector<hw_setting> out;
  // Carried from event to event, because the USB adapter reports speed and word format separately.
  // A change of both gives two entries, the first pairing the new speed with the format seen
  // before it in the window, or with the default if there was none.
  hw_setting now;
  for (const trace_event& e : r.trace) {
    if (e.t < from || e.t >= to) {
      continue;
    }
    int baud = 0;
    char parity = 0;
    int data = 0;
    int stop = 0;
    if (!usb && e.name == "serial_update_parameters" &&
        std::sscanf(e.args.c_str(), "baudrate=%d parity='%c' data=%d stop=%d", &baud, &parity,
                    &data, &stop) == 4) {
      now.baud = baud;
      now.format = std::to_string(data) + parity + std::to_string(stop);
    } else if (usb && e.name == "usb_serial_set_baud" &&
               std::sscanf(e.args.c_str(), "dev %*d:%*d baud rate %d", &baud) == 1) {
      now.baud = baud;
    } else if (usb && e.name == "usb_serial_set_data" &&
               std::sscanf(e.args.c_str(), "dev %*d:%*d parity %c, data bits %d, stop bits %d",
                           &parity, &data, &stop) == 3) {
      // Parity E, data bits 7 and stop bits 1 become "7E1", the notation set_format() takes in the
      // guest.
      now.format = std::to_string(data) + parity + std::to_string(stop);
    } else {
      continue;
    }
    now.t = e.t;
    out.push_back(now);
  }
  return out;
}

}  // namespace rkqemu
