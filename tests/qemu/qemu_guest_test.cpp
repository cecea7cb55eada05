// The io bus on an emulated 16550 that no one here wrote, and the tty bus on the
// kernel's own serial drivers: the static tools boot in a QEMU guest (software
// emulation), run as root, as a plain user, setuid-root and under sudo's
// variables, on COM2 (an ISA 16550, the 8250 driver), a PCI 16550 card (the
// 8250_pci driver, and the io bus at its base) and a USB adapter (ftdi_sio). The
// host judges what the guest reports, what QEMU captured on each device, what
// `stty -F` sees on COM2's host pty, and QEMU's own trace of what the emulated
// hardware was programmed to, step by step between the guest's marks. One boot
// serves every case. A guest that cannot be started fails every case; nothing
// is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "guest_run.h"

namespace {

const std::string title = "ratepin2 - holds COM2 at 38400 baud while a command runs\n";
const std::string second = "The divisor latch is rewritten to 3 on every timer tick.";
const std::string setting = "\n**** Setting Continuous INT 8 baud rate monitoring ****";
const std::string disabled = "\n**** INT 8 baud rate monitoring disabled! ****\n";
const std::string at_38400 = "COM2 is set to 38400 baud.(divisor = 768, hi = 3, lo = 0 )";

// 115,200 / divisor as the report prints it, and the fastest speed that still
// reads as divisor 1 (5% over 115,200).
constexpr long uart_clock = 115200;
constexpr long max_latch_speed = uart_clock + uart_clock / 20;

// One tick of the PC timer, and what the guest's emulation may add to it.
constexpr double tick_s = 0.054925;
constexpr double emulation_slack_s = 0.045;

const rkqemu::guest_result& guest() {
  static const rkqemu::guest_result result = [] {
    rkqemu::guest_options opt;
    opt.files = rkqemu::kit_files();
    rkqemu::guest_result r = rkqemu::run_guest(opt);
    std::cout << "guest test: " << r.seconds << " s from initramfs to power-off\n";
    // RATEKIT_QEMU_KEEP=DIR keeps the guest's console and QEMU's trace there.
    if (const char* keep = std::getenv("RATEKIT_QEMU_KEEP")) {
      std::ofstream(std::string(keep) + "/console.txt") << r.console;
      std::ofstream trace(std::string(keep) + "/trace.txt");
      for (const rkqemu::trace_event& e : r.trace) {
        trace << std::fixed << e.t << " " << e.name << " " << e.args << "\n";
      }
    }
    return r;
  }();
  return result;
}

class QemuGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(guest().failure, "") << "the guest could not be started";
    ASSERT_FALSE(guest().timed_out) << "QEMU was killed at the timeout; console:\n"
                                    << guest().console;
  }

  static std::string obs(const std::string& key) {
    auto it = guest().obs.find(key);
    return it == guest().obs.end() ? "<not reported: " + key + ">" : it->second;
  }

  // The command's part of a rate lock's stdout, between its two messages.
  static std::string command_output(const std::string& out) {
    std::string head = title + second + setting;
    if (out.rfind(head, 0) != 0 || out.size() < head.size() + disabled.size() ||
        out.compare(out.size() - disabled.size(), disabled.size(), disabled) != 0) {
      return "<not framed by the lock's messages: " + out + ">";
    }
    return out.substr(head.size(), out.size() - head.size() - disabled.size());
  }

  static double mark(const std::string& step) { return rkqemu::mark_time(guest(), step); }

  using hw_setting = rkqemu::hw_setting;

  // What a device's hardware was set to between the marks of two steps.
  static std::vector<hw_setting> settings(const std::string& device, const std::string& from,
                                          const std::string& to) {
    return rkqemu::hardware_settings(guest(), device == "usb", mark(from), mark(to));
  }

  // The report's line for a latch holding divisor d: the report names the byte
  // at +0 "hi" and prints hi * 256 + lo as the divisor.
  static std::string report_for(long d) {
    char line[128];
    std::snprintf(line, sizeof line, "COM2 is set to %ld baud.(divisor = %ld, hi = %ld, lo = %ld )",
                  uart_clock / d, (d & 0xFF) * 256 + (d >> 8), d & 0xFF, d >> 8);
    return line;
  }

  static std::string probe_line(const std::string& key) {
    std::smatch m;
    std::string text = command_output(obs(key));
    return std::regex_search(text, m, std::regex("probe [^\n]*")) ? m.str()
                                                                  : "<no probe: " + text + ">";
  }
};

TEST_F(QemuGuest, BootsRunsEveryStepAndPowersOff) {
  const auto& g = guest();
  EXPECT_EQ(g.qemu_status, 0) << g.qemu_err;
  EXPECT_TRUE(g.errors.empty()) << g.errors.front();
  EXPECT_TRUE(std::regex_match(g.summary, std::regex("[0-9]+ observations, 0 errors")))
      << "summary: \"" << g.summary << "\"; console:\n"
      << g.console;
}

TEST_F(QemuGuest, RateshowReadsTheEmulatedLatch) {
  struct row {
    const char* run;
    std::string line;
  };
  const row rows[] = {
      {"poweron.rateshow2", "COM2 is set to 9600 baud.(divisor = 3072, hi = 12, lo = 0 )"},
      {"root.rateshow2-after", at_38400},
      {"sudo.rateshow2-after", at_38400},
      {"setuid.rateshow2-after", at_38400},
      {"cap.rateshow2-after", at_38400},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.run);
    EXPECT_EQ(obs(std::string(r.run) + ".out"), r.line);
    EXPECT_EQ(obs(std::string(r.run) + ".err"), "");
    EXPECT_EQ(obs(std::string(r.run) + ".status"), "0");
  }
}

// The command takes the ports itself and sets divisor 48 with 8 data bits and 2
// stop bits; the guard puts 3 back within a tick and keeps that word format, and
// the port keeps divisor 3 after the lock has ended.
TEST_F(QemuGuest, RatepinHoldsTheLatchAgainstACommandThatWritesTheRegisters) {
  std::string command = command_output(obs("root.ratepin2.out"));
  EXPECT_TRUE(std::regex_match(command,
                               std::regex("probe [^\n]*\nsetrate 48 lcr=0x07: read back 48, then 3 "
                                          "after [0-9]+ ms, lcr=0x07\n")))
      << command;
  EXPECT_EQ(obs("root.ratepin2.err"), "");
  EXPECT_EQ(obs("root.ratepin2.status"), "5");  // the command's own status
  EXPECT_EQ(obs("root.lcr-after"), "0x07");
}

TEST_F(QemuGuest, WithoutPortRightsOneLineOnStderrAndNothingElse) {
  const std::string why =
      ": I/O ports 0x2f8-0x2ff: Operation not permitted (RATEKIT_BUS=io needs root or "
      "CAP_SYS_RAWIO; RATEKIT_BUS=tty does not)\n";
  struct row {
    const char* run;
    std::string err;
  };
  const row rows[] = {
      {"user.rateshow2", "rateshow2" + why},
      {"user.ratepin2", "ratepin2" + why},
      {"badsudo.rateshow2",
       "rateshow2: SUDO_UID, SUDO_GID: not a user and group id; cannot drop root\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.run);
    EXPECT_EQ(obs(std::string(r.run) + ".err"), r.err);
    EXPECT_EQ(obs(std::string(r.run) + ".out"), "");
    EXPECT_EQ(obs(std::string(r.run) + ".status"), "2");
  }
}

// Started setuid-root or with CAP_SYS_RAWIO by the user, or as root with sudo's
// SUDO_UID/SUDO_GID: the command runs as the user with every id dropped, cannot
// take the ports or become root again, and the lock holds no capability while it
// runs, yet still holds the port with the rights it took first.
TEST_F(QemuGuest, RaisedPrivilegesAreDroppedForGoodBeforeTheCommand) {
  for (const char* run : {"sudo", "setuid", "cap"}) {
    SCOPED_TRACE(run);
    std::string probe = probe_line(std::string(run) + ".ratepin2.out");
    EXPECT_NE(probe.find("uid=1000/1000/1000 gid=1000/1000/1000 groups=1000 "), std::string::npos)
        << probe;
    EXPECT_NE(probe.find(" ioperm=Operation not permitted root=refused"), std::string::npos)
        << probe;
    EXPECT_NE(probe.find(" lockcaps=0000000000000000/0000000000000000"), std::string::npos)
        << probe;
    EXPECT_EQ(obs(std::string(run) + ".ratepin2.status"), "0");
    EXPECT_EQ(obs(std::string(run) + ".rateshow2-after.out"), at_38400);  // was 12 before the run
  }
}

// The kernel gives every child a share of its creator's port rights, kept across
// execve (the first two observations); the lock must not pass its rights on.
TEST_F(QemuGuest, TheCommandGetsNoPortRightsFromTheLock) {
  EXPECT_EQ(obs("kernel.fork-child-reaches-ports"), "yes");
  EXPECT_NE(obs("kernel.exec-keeps-ports.out").find(" ports=yes "), std::string::npos);
  for (const char* run : {"root", "sudo", "setuid", "cap"}) {
    SCOPED_TRACE(run);
    std::string probe = probe_line(std::string(run) + ".ratepin2.out");
    EXPECT_NE(probe.find(" ports=no "), std::string::npos) << probe;
  }
}

// On COM2 five rate locks ran with the ports (root, sudo, setuid, capability,
// the one over the concurrent loops; the user's lock without them sent nothing),
// then two on the tty bus; on the PCI card two on the tty bus and one on the io
// bus at its base; on the USB adapter two. The guest had output processing off
// (-opost): the bytes arrive as sent. QEMU's log of each device, and COM2's host
// pty, hold them.
TEST_F(QemuGuest, BannerReachesEveryDeviceByteForByte) {
  std::string banner = title + "\n\r" + second + "\n\r";
  auto times = [&banner](int n) {
    std::string all;
    for (int i = 0; i < n; i++) {
      all += banner;
    }
    return all;
  };
  EXPECT_EQ(guest().com2_log, times(7));
  EXPECT_EQ(guest().com2_pty, times(7));
  EXPECT_EQ(guest().pci_log, times(3));
  EXPECT_EQ(guest().usb_log, times(2));
}

const char* const tty_devices[] = {"isa", "pci", "usb"};

TEST_F(QemuGuest, TheUsbModulesLoadAndThePciCardIsFound) {
  EXPECT_EQ(obs("modules.loaded"), "6");
  EXPECT_EQ(obs("usb.appeared"), "yes");
  EXPECT_TRUE(std::regex_match(obs("pci.base"), std::regex("0x[0-9a-f]+[08]"))) << obs("pci.base");
  EXPECT_TRUE(std::regex_match(obs("pci.tty"), std::regex("ttyS[0-9]+"))) << obs("pci.tty");
}

// On the tty bus rateshow2 reports the divisor nearest to what the hardware
// runs, whatever the driver made of the speed asked (the 8250 driver rounds
// 50,000 to 57,600 and keeps the old speed for anything above 115,200; the
// adapter runs speeds of its own); a rate no divisor gives is no rate, status 1,
// and a line on stderr.
TEST_F(QemuGuest, TtyRateshowReportsWhatTheHardwareRuns) {
  const long speeds[] = {2400, 9600, 19200, 38400, 57600, 115200, 50000, 230400, 921600};
  int too_fast = 0;
  for (const char* dev : tty_devices) {
    for (size_t i = 0; i < std::size(speeds); i++) {
      std::string step = std::string(dev) + ".show." + std::to_string(speeds[i]);
      std::string next = i + 1 < std::size(speeds)
                             ? std::string(dev) + ".show." + std::to_string(speeds[i + 1])
                             : std::string(dev) + ".show-end";
      SCOPED_TRACE(step);
      std::vector<hw_setting> hw = settings(dev, std::string(dev) + ".show.2400", next);
      ASSERT_FALSE(hw.empty()) << "no hardware setting traced";
      long runs = hw.back().baud;
      if (runs > max_latch_speed) {
        too_fast++;
        EXPECT_EQ(obs(step + ".out"), "COM2 has no baud rate.(divisor = 0, hi = 0, lo = 0 )");
        EXPECT_EQ(obs(step + ".status"), "1");
        EXPECT_NE(obs(step + ".err").find("faster than the divisor latch can show"),
                  std::string::npos)
            << obs(step + ".err");
      } else {
        EXPECT_EQ(obs(step + ".out"), report_for((uart_clock + runs / 2) / runs))
            << "the hardware runs " << runs;
        EXPECT_EQ(obs(step + ".status"), "0");
        EXPECT_EQ(obs(step + ".err"), "");
      }
    }
  }
  EXPECT_EQ(too_fast, 2) << "only the adapter runs 230400 and 921600";
}

// Word formats set through each driver, as the hardware got them (the README's
// driver notes): the 16550s take every one (QEMU's 16550 model shows mark and
// space as odd and even); the FTDI adapter refuses 6 data bits and, in QEMU's
// model, turns 5 into 8 and refuses mark and space: what it had stays.
TEST_F(QemuGuest, WordFormatsAsEachDriverSetsTheHardware) {
  const char* formats[] = {"5N1", "6N1", "7E1", "8O2", "8M1", "8S1", "8N1"};
  struct row {
    const char* dev;
    const char* got[7];
  };
  const row rows[] = {
      {"isa", {"5N1", "6N1", "7E1", "8O2", "8O1", "8E1", "8N1"}},
      {"pci", {"5N1", "6N1", "7E1", "8O2", "8O1", "8E1", "8N1"}},
      {"usb", {"8N1", "8N1", "7E1", "8O2", "8O2", "8O2", "8N1"}},
  };
  for (const row& r : rows) {
    std::string first = std::string(r.dev) + ".format." + formats[0];
    for (size_t i = 0; i < std::size(formats); i++) {
      std::string step = std::string(r.dev) + ".format." + formats[i];
      std::string next = i + 1 < std::size(formats)
                             ? std::string(r.dev) + ".format." + formats[i + 1]
                             : std::string(r.dev) + ".format-end";
      SCOPED_TRACE(step);
      EXPECT_EQ(obs(step), "ok");
      std::vector<hw_setting> hw = settings(r.dev, first, next);  // the format as it stands
      EXPECT_EQ(hw.empty() ? "none traced" : hw.back().format, r.got[i]);
    }
  }
}

// The command sets 9600 and 7E1 through the driver; the lock's next tick puts
// the hardware back at 38,400 within one tick and keeps 7E1.
TEST_F(QemuGuest, TtyLockPutsTheHardwareBackWithinATickKeepingTheFormat) {
  for (const char* dev : tty_devices) {
    std::string run = std::string(dev) + ".hold";
    SCOPED_TRACE(run);
    EXPECT_EQ(obs(run + ".status"), "0");
    EXPECT_EQ(obs(run + ".err"), "");
    EXPECT_NE(command_output(obs(run + ".out")).find(" 9600 7E1: ok\n"), std::string::npos)
        << obs(run + ".out");
    std::vector<hw_setting> hw = settings(dev, run, run + "-end");
    auto wrong =
        std::find_if(hw.begin(), hw.end(), [](const hw_setting& s) { return s.baud == 9600; });
    ASSERT_NE(wrong, hw.end()) << "the command's 9600 was not traced";
    auto back = std::find_if(wrong, hw.end(), [](const hw_setting& s) { return s.baud == 38400; });
    ASSERT_NE(back, hw.end()) << "never back at 38400";
    EXPECT_LT(back->t - wrong->t, tick_s + emulation_slack_s);
    EXPECT_EQ(back->format, "7E1");
    EXPECT_EQ(hw.back().baud, 38400);
    EXPECT_EQ(hw.back().format, "7E1");
    for (auto it = back; it != hw.end(); ++it) {
      EXPECT_EQ(it->baud, 38400) << "at " << it->t - wrong->t << " s";
    }
  }
}

// A command that hangs up (speed 0 drops DTR and RTS): the lock holds the rate,
// and its own speed change leaves the lines down, as the command left them.
TEST_F(QemuGuest, TtyLockKeepsTheCommandsHangUp) {
  struct row {
    const char* dev;
    const char* before;
    const char* after;
  };
  const row rows[] = {
      {"isa", "dtr rts mcr=0x0b", "-dtr -rts mcr=0x08"},
      {"pci", "dtr rts mcr=0x0b", "-dtr -rts mcr=0x08"},
      {"usb", "dtr rts", "-dtr -rts"},
  };
  for (const row& r : rows) {
    std::string run = std::string(r.dev) + ".hangup";
    SCOPED_TRACE(run);
    EXPECT_EQ(obs(run + ".status"), "0");
    EXPECT_EQ(obs(std::string(r.dev) + ".lines-before"), r.before);
    EXPECT_EQ(obs(std::string(r.dev) + ".lines-after"), r.after);
    std::vector<hw_setting> hw = settings(r.dev, run, run + "-end");
    ASSERT_FALSE(hw.empty());
    EXPECT_EQ(hw.back().baud, 38400);
  }
  // The adapter's own record: its last modem-control request set both lines low.
  std::string last;
  double from = mark("usb.hangup");
  double to = mark("usb.hangup-end");
  for (const rkqemu::trace_event& e : guest().trace) {
    if (e.t >= from && e.t < to && e.name == "usb_serial_handle_control" &&
        e.args.find("control 0x4001,") != std::string::npos) {
      last = e.args;
    }
  }
  EXPECT_NE(last.find("value 0x300"), std::string::npos) << last;
}

// Eight rateshow2 loops at once under a ticking rate lock, all on the io bus,
// then eight loops of the same latch sequence through the machine layer (on two
// guest processors; without the port's lock DLAB ends set within the first few
// hundred): no process's latch sequence falls inside another's, so no report
// reads the wrong register and DLAB is never left set.
TEST_F(QemuGuest, ConcurrentLatchSequencesStayWhole) {
  EXPECT_EQ(command_output(obs("concurrent.ratepin2.out")),
            "loops 8x25: 200 reports, 200 at 38400\nlatchloops 8x2000: 16000 of 16000 whole\n");
  EXPECT_EQ(obs("concurrent.ratepin2.err"), "");
  EXPECT_EQ(obs("concurrent.lcr-after"), "0x03");
}

// A kit process stopped inside its latch sequence (DLAB set, the port's lock
// held) keeps the next one waiting a short while: that one sees from /proc/locks
// and the holder's state that it is stopped (after 20 ms, then at once on each
// later access) and goes ahead.
TEST_F(QemuGuest, AStoppedHolderOfTheLatchSequenceHoldsOthersOutBriefly) {
  EXPECT_EQ(obs("stalled.holder"), "stopped");
  EXPECT_EQ(obs("stalled.rateshow2.status"), "0");
  EXPECT_EQ(obs("stalled.rateshow2.err"), "");
  EXPECT_EQ(obs("stalled.rateshow2.out"), at_38400);  // DLAB was set: it reads the latch
  long ms = std::stol("0" + obs("stalled.rateshow2.ms"));
  EXPECT_GE(ms, 20);
  EXPECT_LT(ms, 1000);
}

// The io bus at the PCI card's base (RATEKIT_COM2=0xc010 or wherever the BIOS put
// it): the tools still address COM2, the bus translates; COM2 itself is left alone.
TEST_F(QemuGuest, IoBusReachesThePciCardAtItsBase) {
  EXPECT_EQ(obs("pci.io.show.out"), "COM2 is set to 9600 baud.(divisor = 3072, hi = 12, lo = 0 )");
  EXPECT_EQ(obs("pci.io.show.status"), "0");
  std::string command = command_output(obs("pci.io.hold.out"));
  EXPECT_TRUE(std::regex_match(
      command, std::regex("setrate 12 lcr=0x03: read back 12, then 3 after [0-9]+ ms, lcr=0x03\n")))
      << command;
  EXPECT_EQ(obs("pci.io.hold.err"), "");
  EXPECT_EQ(obs("pci.io.after.out"), at_38400);
  EXPECT_EQ(obs("pci.io.com2-untouched.out"),
            "COM2 is set to 19200 baud.(divisor = 1536, hi = 6, lo = 0 )");
  std::vector<hw_setting> hw = settings("pci", "pci.io.hold", "pci.io.hold-end");
  auto wrong =
      std::find_if(hw.begin(), hw.end(), [](const hw_setting& s) { return s.baud == 9600; });
  ASSERT_NE(wrong, hw.end());
  auto back = std::find_if(wrong, hw.end(), [](const hw_setting& s) { return s.baud == 38400; });
  ASSERT_NE(back, hw.end());
  EXPECT_LT(back->t - wrong->t, tick_s + emulation_slack_s);
  EXPECT_EQ(hw.back().baud, 38400);
}

// QEMU applies the guest's divisor and stop bits to COM2's host pty: at power-on
// values 9600 and one stop bit; at the end 38400 with the command's two stop bits.
TEST_F(QemuGuest, HostPtyTakesTheGuestDivisorAsItsSpeed) {
  struct row {
    const char* check;
    const char* speed;
    const char* stop_bits;
  };
  for (const row& r : {row{"9600", "speed 9600 baud;", " -cstopb"},
                       row{"38400", "speed 38400 baud;", " cstopb"}}) {
    SCOPED_TRACE(r.check);
    EXPECT_EQ(obs(std::string("host-check.") + r.check), "answered");
    auto it = guest().host_checks.find(r.check);
    ASSERT_NE(it, guest().host_checks.end());
    EXPECT_EQ(it->second.rfind(r.speed, 0), 0u) << it->second;
    EXPECT_NE((" " + it->second).find(r.stop_bits), std::string::npos) << it->second;
  }
}

}  // namespace
