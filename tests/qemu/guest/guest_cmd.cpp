// The guest's command interpreter (COMSPEC): run as `guest_cmd -c "VERB ARGS
// VERB ARGS ..."`, it carries out each verb in turn and prints one line per verb
// for the guest's init to report. There is no shell in the guest.
//
//   probe              ids, groups, whether COM2's registers are reachable
//                      without asking, whether ioperm works, whether root returns,
//                      the capabilities its parent (the lock) holds meanwhile
//   base PORT          the UART setrate works on (default COM2, 0x2F8), hex
//   setrate D LCR      takes the ports itself, sets divisor D and word format LCR,
//                      reads it back, then watches the latch until it holds 3
//   line DEV SPEED FMT sets a device's word format (e.g. 7E1), then its speed,
//                      through its driver, as stty would
//   hangup DEV         sets a device's speed to 0, the hang-up speed
//   loops N M          N processes at once, each running rateshow2 M times; says
//                      how many reports there were and how many said 38400
//   latchloops N M     N processes at once, each running `latch_loop M`; says
//                      how many of the N * M sequences stayed whole
//   wait MS            sleeps
//   exit N             ends with status N
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "com2.h"
#include "line.h"

namespace {

guest::uart g_uart = guest::com2;

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Whether the registers answer without this process asking for them: a child
// tries one read of the scratch register, which without the right is SIGSEGV.
const char* ports_reachable() {
  pid_t pid = fork();
  if (pid == 0) {
    guest::com2.in(rk::UART_SCR);
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    return "unknown";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return "yes";
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV ? "no" : "unknown";
}

// "PRM/EFF" of a process's permitted and effective capability sets, as hex.
std::string capabilities_of(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  std::string prm = "?";
  std::string eff = "?";
  char line[256];
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    std::string l = line;
    std::string value = l.substr(l.find('\t') + 1, 16);
    if (l.rfind("CapPrm:", 0) == 0) {
      prm = value;
    } else if (l.rfind("CapEff:", 0) == 0) {
      eff = value;
    }
  }
  if (f != nullptr) {
    std::fclose(f);
  }
  return prm + "/" + eff;
}

void probe() {
  uid_t ur, ue, us;
  gid_t gr, ge, gs;
  getresuid(&ur, &ue, &us);
  getresgid(&gr, &ge, &gs);
  gid_t groups[64];
  int n = getgroups(64, groups);
  std::string list;
  for (int i = 0; i < n; i++) {
    list += (i ? "," : "") + std::to_string(groups[i]);
  }
  const char* reach = ports_reachable();
  std::string ioperm_result = guest::com2.take_ports() ? "ok" : std::strerror(errno);
  guest::com2.give_ports_back();
  const char* root = ue == 0 ? "is-root" : setuid(0) == 0 ? "regained" : "refused";
  std::printf("probe uid=%u/%u/%u gid=%u/%u/%u groups=%s ports=%s ioperm=%s root=%s lockcaps=%s\n",
              ur, ue, us, gr, ge, gs, list.c_str(), reach, ioperm_result.c_str(), root,
              capabilities_of(getppid()).c_str());
}

void setrate(unsigned divisor, unsigned lcr) {
  if (!g_uart.take_ports()) {
    std::printf("setrate ioperm: %s\n", std::strerror(errno));
    return;
  }
  // A tick between the writes and the read-back would already have put 3 back:
  // set it again then, so the line shows what a write does before any tick.
  unsigned now = 0;
  for (int tries = 0; tries < 5 && now != divisor; tries++) {
    g_uart.set_rate(divisor, std::uint8_t(lcr));
    now = g_uart.read_divisor();
  }
  double start = now_ms();
  unsigned held = now;
  while (held != 3 && now_ms() - start < 3000) {
    sleep_ms(2);
    held = g_uart.read_divisor();
  }
  std::printf("setrate %u lcr=0x%02x: read back %u, then %u after %.0f ms, lcr=0x%02x\n", divisor,
              lcr, now, held, now_ms() - start, g_uart.in(rk::UART_LCR));
  g_uart.give_ports_back();
}

// Through the device's driver, as stty would; speed 0 hangs up.
void line(const std::string& dev, speed_t speed, const std::string& format) {
  int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::printf("line %s: %s\n", dev.c_str(), std::strerror(errno));
    return;
  }
  bool ok = (format.empty() || guest::set_format(fd, format)) && guest::set_speed(fd, speed);
  std::printf("%s %s %u %s: %s\n", format.empty() ? "hangup" : "line", dev.c_str(), speed,
              format.c_str(), ok ? "ok" : std::strerror(errno));
  close(fd);
}

// One run's stdout, read from a pipe.
std::string output_of(const char* path, const char* arg) {
  int out[2];
  if (pipe(out) != 0) {
    return "pipe failed";
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(path, path, arg, static_cast<char*>(nullptr));
    _exit(126);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, size_t(n));
  }
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

void loops(int processes, int runs) {
  const std::string held = "COM2 is set to 38400 baud.(divisor = 768, hi = 3, lo = 0 )";
  int counts[2];
  if (pipe(counts) != 0) {
    std::printf("loops: pipe: %s\n", std::strerror(errno));
    return;
  }
  for (int p = 0; p < processes; p++) {
    if (fork() == 0) {
      close(counts[0]);
      char good = 0;
      for (int i = 0; i < runs; i++) {
        good = char(good + (output_of("/bin/rateshow2", nullptr) == held ? 1 : 0));
      }
      if (write(counts[1], &good, 1) != 1) {
        _exit(1);
      }
      _exit(0);
    }
  }
  close(counts[1]);
  int good = 0;
  int reported = 0;
  char c;
  while (read(counts[0], &c, 1) == 1) {
    good += c;
    reported += runs;
  }
  close(counts[0]);
  while (wait(nullptr) > 0) {
  }
  std::printf("loops %dx%d: %d reports, %d at 38400\n", processes, runs, reported, good);
}

void latchloops(int processes, long runs) {
  int sums[2];
  if (pipe(sums) != 0) {
    std::printf("latchloops: pipe: %s\n", std::strerror(errno));
    return;
  }
  std::string count = std::to_string(runs);
  for (int p = 0; p < processes; p++) {
    if (fork() == 0) {
      close(sums[0]);
      long whole = std::atol(output_of("/bin/latch_loop", count.c_str()).c_str());
      if (write(sums[1], &whole, sizeof whole) != sizeof whole) {
        _exit(1);
      }
      _exit(0);
    }
  }
  close(sums[1]);
  long whole = 0;
  long part;
  while (read(sums[0], &part, sizeof part) == sizeof part) {
    whole += part;
  }
  close(sums[0]);
  while (wait(nullptr) > 0) {
  }
  std::printf("latchloops %dx%ld: %ld of %ld whole\n", processes, runs, whole,
              long(processes) * runs);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("RATEKIT_GUEST") == nullptr) {
    std::fprintf(stderr, "guest_cmd: runs only inside the test guest\n");
    return 2;
  }
  if (argc < 3 || std::strcmp(argv[1], "-c") != 0) {
    std::fprintf(stderr, "guest_cmd: usage: guest_cmd -c \"VERB ARGS ...\"\n");
    return 2;
  }
  std::istringstream words(argv[2]);
  std::string verb;
  while (words >> verb) {
    if (verb == "probe") {
      probe();
    } else if (verb == "setrate") {
      unsigned divisor = 0;
      unsigned lcr = 0;
      words >> divisor >> std::hex >> lcr >> std::dec;
      setrate(divisor, lcr);
    } else if (verb == "base") {
      unsigned base = 0;
      words >> std::hex >> base >> std::dec;
      g_uart = guest::uart{std::uint16_t(base)};
    } else if (verb == "line") {
      std::string dev;
      std::string format;
      speed_t speed = 0;
      words >> dev >> speed >> format;
      line(dev, speed, format);
    } else if (verb == "hangup") {
      std::string dev;
      words >> dev;
      line(dev, 0, "");
    } else if (verb == "loops") {
      int processes = 0;
      int runs = 0;
      words >> processes >> runs;
      loops(processes, runs);
    } else if (verb == "latchloops") {
      int processes = 0;
      long runs = 0;
      words >> processes >> runs;
      latchloops(processes, runs);
    } else if (verb == "wait") {
      long ms = 0;
      words >> ms;
      sleep_ms(ms);
    } else if (verb == "exit") {
      int status = 0;
      words >> status;
      std::fflush(stdout);
      return status;
    } else {
      std::fprintf(stderr, "guest_cmd: unknown verb %s\n", verb.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
