// pcsim, the simulated PC's console: reset it, poke its ports, set a divisor,
// read back what a UART sent and how its line settings changed in time. The forms
// are stable; scripts and tests use them. Every port access holds the CPU lock, as
// a masked section of a tool would.
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "line_text.h"
#include "machine.h"
#include "ports.h"
#include "privileges.h"
#include "std_descriptors.h"
#include "timeline_summary.h"
#include "timeline_svg.h"
#include "timeline_text.h"

namespace {

using rk::sim::machine;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr unsigned MAX_RUNS_SHOWN = 16;

const char USAGE[] =
    "usage: pcsim reset\n"
    "       pcsim inb PORT\n"
    "       pcsim outb PORT VALUE\n"
    "       pcsim divisor COMn N\n"
    "       pcsim line COMn\n"
    "       pcsim show [COMn]\n"
    "       pcsim timeline COMn\n"
    "       pcsim plot COMn\n"
    "       pcsim --help | --version\n"
    "PORT, VALUE and N in decimal or 0x hex; COMn is COM1 to COM4.\n";

int usage() {
  std::fputs(USAGE, stderr);
  return EXIT_USAGE;
}

int bad_argument(const std::string& why) {
  std::fprintf(stderr, "pcsim: %s\n", why.c_str());
  return EXIT_USAGE;
}

// Decimal or 0x hex, digits only, no sign. A value above max is an error, never
// wrapped.
bool parse_number(const char* text, unsigned long max, const char* what, unsigned long& value,
                  std::string& error) {
  int base = 10;
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  bool too_big = false;
  unsigned long v = 0;
  if (*p == '\0') {
    p = "?";  // no digits at all
  }
  for (; *p != '\0'; p++) {
    int digit;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (base == 16 && *p >= 'a' && *p <= 'f') {
      digit = *p - 'a' + 10;
    } else if (base == 16 && *p >= 'A' && *p <= 'F') {
      digit = *p - 'A' + 10;
    } else {
      error = std::string("bad ") + what + " \"" + text + "\" (decimal or 0x hex)";
      return false;
    }
    too_big = too_big || v > (max - unsigned(digit)) / unsigned(base);
    if (!too_big) {
      v = v * unsigned(base) + unsigned(digit);
    }
  }
  if (too_big) {
    error = std::string(what) + " " + text + " out of range (0.." + std::to_string(max) + ")";
    return false;
  }
  value = v;
  return true;
}

// "COM1".."COM4", in either case; the UART's number 1..4.
bool parse_com(const char* text, int& n, std::string& error) {
  if (std::strlen(text) == 4 && (text[0] == 'C' || text[0] == 'c') &&
      (text[1] == 'O' || text[1] == 'o') && (text[2] == 'M' || text[2] == 'm') && text[3] >= '1' &&
      text[3] <= '4') {
    n = text[3] - '0';
    return true;
  }
  error = std::string("bad port name \"") + text + "\" (COM1 to COM4)";
  return false;
}

// What show prints of one UART, taken while the lock is held.
std::string describe(const rk::sim::uart& u, const rk::sim::cpu_lock& cpu, int n,
                     std::int64_t now) {
  using namespace rk;
  using rk::sim::uart_read;
  std::uint16_t divisor = rk::sim::uart_divisor(u);
  char line[160];
  std::string text;
  std::snprintf(line, sizeof line, "COM%d 0x%03x: %s, divisor %u (hi %u, lo %u), %s", n,
                unsigned(rk::sim::com_base(n)), rk::sim::rate_text(divisor).c_str(),
                unsigned(divisor), unsigned(u.dlm), unsigned(u.dll),
                rk::sim::word_format(u.lcr).c_str());
  text += line;
  if ((u.lcr & UART_LCR_SBC) != 0) {
    text += ", break";
  }
  if ((u.lcr & UART_LCR_DLAB) != 0) {
    text += ", DLAB set";
  }
  std::snprintf(line, sizeof line,
                "\n  IER 0x%02x  IIR 0x%02x  LCR 0x%02x  MCR 0x%02x  LSR 0x%02x  MSR 0x%02x"
                "  SCR 0x%02x\n",
                u.ier, uart_read(u, UART_IIR, now), u.lcr, u.mcr, uart_read(u, UART_LSR, now),
                uart_read(u, UART_MSR, now), u.scr);
  text += line;
  std::uint32_t kept = rk::sim::uart_kept(u);
  std::snprintf(line, sizeof line, "  %llu bytes sent, %u kept", (unsigned long long)u.sent,
                unsigned(kept));
  text += line;
  if (u.early != 0) {
    std::snprintf(line, sizeof line, ", %llu written before THRE was set",
                  (unsigned long long)u.early);
    text += line;
  }
  text += "\n";
  if ((cpu.restored & 1u << (n - 1)) != 0) {
    std::snprintf(line, sizeof line,
                  "  LCR put back from 0x%02x to 0x%02x: process %u died inside a masked section\n",
                  unsigned(cpu.restored_from[n - 1]), unsigned(cpu.restored_to[n - 1]),
                  unsigned(cpu.dead_holder));
    text += line;
  }
  // The kept bytes as runs of one rate and word format.
  unsigned runs = 0;
  for (std::uint32_t i = 0; i < kept;) {
    std::uint32_t j = i;
    while (j < kept && u.line[j].divisor == u.line[i].divisor && u.line[j].lcr == u.line[i].lcr) {
      j++;
    }
    if (++runs <= MAX_RUNS_SHOWN) {
      std::snprintf(line, sizeof line, "    %u bytes at %s %s\n", unsigned(j - i),
                    rk::sim::rate_text(u.line[i].divisor).c_str(),
                    rk::sim::word_format(u.line[i].lcr).c_str());
      text += line;
    }
    i = j;
  }
  if (runs > MAX_RUNS_SHOWN) {
    text += "    ... and " + std::to_string(runs - MAX_RUNS_SHOWN) + " more runs\n";
  }
  return text;
}

// One command line, parsed and checked before the machine is attached, so a
// mistyped command neither creates a state file nor touches one.
struct command {
  std::string name;
  unsigned long port = 0;   // inb, outb
  unsigned long value = 0;  // outb's value, divisor's N
  int com = 0;              // 1..4; 0 for show of every UART
};

// 0 when the command line is good; otherwise the exit status, the reason printed.
int parse(int argc, char** argv, command& c) {
  if (argc < 2) {
    return usage();
  }
  c.name = argv[1];
  int want = c.name == "reset"      ? 2
             : c.name == "inb"      ? 3
             : c.name == "outb"     ? 4
             : c.name == "divisor"  ? 4
             : c.name == "line"     ? 3
             : c.name == "show"     ? (argc == 3 ? 3 : 2)
             : c.name == "timeline" ? 3
             : c.name == "plot"     ? 3
                                    : -1;
  if (want != argc) {
    return usage();
  }
  std::string error;
  bool ok = true;
  if (c.name == "inb" || c.name == "outb") {
    ok = parse_number(argv[2], 0xFFFF, "port", c.port, error);
  }
  if (ok && c.name == "outb") {
    ok = parse_number(argv[3], 0xFF, "value", c.value, error);
  }
  if (ok && (c.name == "divisor" || c.name == "line" || c.name == "timeline" || c.name == "plot" ||
             (c.name == "show" && argc == 3))) {
    ok = parse_com(argv[2], c.com, error);
  }
  if (ok && c.name == "divisor") {
    ok = parse_number(argv[3], 0xFFFF, "divisor", c.value, error);
  }
  return ok ? 0 : bad_argument(error);
}

int line(machine& m, int n) {
  m.lock();
  const rk::sim::uart& u = m.com(n - 1);
  std::uint32_t kept = rk::sim::uart_kept(u);
  std::string bytes;
  for (std::uint32_t i = 0; i < kept; i++) {
    bytes += char(u.line[i].value);
  }
  unsigned long long sent = u.sent;
  m.unlock();
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  if (sent > kept) {
    std::fprintf(stderr, "pcsim: COM%d: %llu bytes sent, only the first %u kept\n", n, sent,
                 unsigned(kept));
    return EXIT_FAILED;
  }
  return 0;
}

int show(machine& m, int n) {
  std::string text;
  m.lock();
  std::int64_t now = rk::sim::monotonic_ns();
  for (int i = 1; i <= rk::sim::UART_COUNT; i++) {
    if (n == 0 || n == i) {
      text += describe(m.com(i - 1), m.cpu(), i, now);
    }
  }
  m.unlock();
  std::fputs(text.c_str(), stdout);
  return 0;
}

// timeline and plot: the port's timeline as text or as an SVG picture. An empty
// timeline is a message and status 1, never an empty table or picture.
int timeline(machine& m, int n, bool plot) {
  m.lock();
  rk::sim::timeline_copy copy =
      rk::sim::copy_timeline(m.line_timeline(n - 1), rk::sim::monotonic_ns());
  m.unlock();
  if (copy.events.empty()) {
    std::fprintf(stderr,
                 "pcsim: COM%d: the timeline is empty (no line-setting change since reset)\n", n);
    return EXIT_FAILED;
  }
  rk::sim::timeline_summary summary = rk::sim::summarise(copy);
  std::string text =
      plot ? rk::sim::timeline_svg(copy, summary, n) : rk::sim::timeline_text(copy, summary);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int run(machine& m, const command& c) {
  std::uint16_t base = rk::sim::com_base(c.com);
  if (c.name == "reset") {
    m.lock();
    m.reset();
    m.unlock();
  } else if (c.name == "inb") {
    m.lock();
    unsigned value = m.in(std::uint16_t(c.port));
    m.unlock();
    std::printf("%u\n", value);
  } else if (c.name == "outb") {
    m.lock();
    m.out(std::uint16_t(c.port), std::uint8_t(c.value));
    m.unlock();
  } else if (c.name == "divisor") {
    // One masked section, selecting the latch as the tools do.
    m.lock();
    std::uint8_t lcr = m.in(base + rk::UART_LCR);
    m.out(base + rk::UART_LCR, rk::UART_LCR_DLAB);
    m.out(base + rk::UART_DLL, std::uint8_t(c.value & 0xFF));
    m.out(base + rk::UART_DLM, std::uint8_t(c.value >> 8));
    m.out(base + rk::UART_LCR, lcr);
    m.unlock();
  } else if (c.name == "line") {
    return line(m, c.com);
  } else if (c.name == "timeline" || c.name == "plot") {
    return timeline(m, c.com, c.name == "plot");
  } else {
    return show(m, c.com);
  }
  return 0;
}

// The status to end with once stdout is flushed: a lost write is a failure.
int flushed(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "pcsim: standard output: %s\n", std::strerror(errno));
    return EXIT_FAILED;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: no closed standard descriptor for the state file
  // or the trace to take, and none of a setuid copy's rights.
  if (!rk::host::open_standard_descriptors()) {
    std::fputs("pcsim: /dev/null: cannot open it for a closed standard descriptor\n", stderr);
    return EXIT_FAILED;
  }
  if (std::string error; !rk::host::give_up_raised_rights(error)) {
    std::fprintf(stderr, "pcsim: %s\n", error.c_str());
    return EXIT_FAILED;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(USAGE, stdout);
    return flushed(0);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("pcsim (ratekit) %s\n", RATEKIT_VERSION);
    return flushed(0);
  }
  command c;
  if (int status = parse(argc, argv, c); status != 0) {
    return status;
  }
  std::string error;
  // reset repairs a lock word that is no lock; every other command refuses it.
  std::unique_ptr<machine> m = machine::attach_from_env(error, c.name == "reset");
  if (m == nullptr) {
    std::fprintf(stderr, "pcsim: %s\n", error.c_str());
    return EXIT_FAILED;
  }
  int status = run(*m, c);
  if (m->lost() && status == 0) {
    status = EXIT_FAILED;  // the machine said why on stderr
  }
  return flushed(status);
}
