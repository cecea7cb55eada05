// The io bus on an emulated 16550 that no one here wrote: the static tools boot in
// a QEMU guest (software emulation), run as root, as a plain user, setuid-root and
// under sudo's variables, and the host judges what the guest reports, what QEMU
// captured on COM2 and what `stty -F` sees on COM2's host pty. One boot serves
// every case. A guest that cannot be started fails every case; nothing is skipped.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <string>

#include "guest_run.h"

namespace {

const std::string title = "ratepin2 - holds COM2 at 38400 baud while a command runs\n";
const std::string second = "The divisor latch is rewritten to 3 on every timer tick.";
const std::string setting = "\n**** Setting Continuous INT 8 baud rate monitoring ****";
const std::string disabled = "\n**** INT 8 baud rate monitoring disabled! ****\n";
const std::string at_38400 = "COM2 is set to 38400 baud.(divisor = 768, hi = 3, lo = 0 )";

const rkqemu::guest_result& guest() {
  static const rkqemu::guest_result result = [] {
    rkqemu::guest_options opt;
    opt.files = rkqemu::kit_files();
    rkqemu::guest_result r = rkqemu::run_guest(opt);
    std::cout << "guest test: " << r.seconds << " s from initramfs to power-off\n";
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

// Four rate locks ran with the ports (root, sudo, setuid, capability); the
// user's lock without them sent nothing. QEMU's log of COM2 and the pty both hold
// the bytes.
TEST_F(QemuGuest, BannerReachesCom2ByteForByte) {
  std::string banner = title + "\n\r" + second + "\n\r";
  EXPECT_EQ(guest().com2_log, banner + banner + banner + banner);
  EXPECT_EQ(guest().com2_pty, banner + banner + banner + banner);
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
