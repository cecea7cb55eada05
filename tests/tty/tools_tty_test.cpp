// The built tools on RATEKIT_BUS=tty, each on a pty of its own, against stty
// from coreutils as the other program on the device. COM1 always points at a
// path that does not exist: a COM2 tool must not need it (and no test may reach
// this machine's own /dev/ttyS0).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "process.h"
#include "pty.h"

namespace {

rktest::options on_tty(const std::string& com2, const std::string& com1 = "") {
  rktest::options o;
  o.env["RATEKIT_BUS"] = "tty";
  o.env["RATEKIT_COM2"] = com2;
  o.env["RATEKIT_COM1"] = com1.empty() ? "/nonexistent/ratekit-com1" : com1;
  o.env["COMSPEC"] = "/bin/sh";
  o.timeout_s = 20;
  return o;
}

// stty -a prints a setting as a word of its own, "-" before it when off.
bool stty_shows(const std::string& out, const std::string& word) {
  std::istringstream words(out);
  std::string w;
  while (words >> w) {
    if (w == word) {
      return true;
    }
  }
  return false;
}

TEST(TtyTools, RateshowPrintsTheSpeedSetByStty) {
  struct row {
    speed_t speed;
    bool bother;  // set by TCSETS2 with BOTHER: a speed stty cannot name
    const char* line;
    int status;
    const char* err;  // after "rateshow2: PTY: "
  };
  const char* none = "COM2 has no baud rate.(divisor = 0, hi = 0, lo = 0 )";
  const row rows[] = {
      {9600, false, "COM2 is set to 9600 baud.(divisor = 3072, hi = 12, lo = 0 )", 0, ""},
      {19200, false, "COM2 is set to 19200 baud.(divisor = 1536, hi = 6, lo = 0 )", 0, ""},
      {115200, false, "COM2 is set to 115200 baud.(divisor = 256, hi = 1, lo = 0 )", 0, ""},
      // 134.5 baud: divisor 860 is the nearest, its high byte lands in lo.
      {134, false, "COM2 is set to 133 baud.(divisor = 23555, hi = 92, lo = 3 )", 0, ""},
      {50, false, "COM2 is set to 50 baud.(divisor = 9, hi = 0, lo = 9 )", 0, ""},
      {28800, true, "COM2 is set to 28800 baud.(divisor = 1024, hi = 4, lo = 0 )", 0, ""},
      // Within 5% of 115,200 (an adapter's 115,384): still divisor 1.
      {120000, true, "COM2 is set to 115200 baud.(divisor = 256, hi = 1, lo = 0 )", 0, ""},
      // Faster than any divisor: no rate on stdout, the real one on stderr.
      {125000, true, none, 1,
       "runs at 125000 baud, faster than the divisor latch can show (115200 at most)\n"},
      {230400, false, none, 1,
       "runs at 230400 baud, faster than the divisor latch can show (115200 at most)\n"},
      {3000000, false, none, 1,
       "runs at 3000000 baud, faster than the divisor latch can show (115200 at most)\n"},
  };
  rktest::pty pty;
  for (const row& r : rows) {
    SCOPED_TRACE(r.speed);
    pty.set_speed(r.speed, r.bother);
    termios2 before = pty.get();
    rktest::result res = rktest::run({"rateshow2"}, on_tty(pty.path()));
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.out, r.line);
    EXPECT_EQ(res.err, *r.err == '\0' ? "" : "rateshow2: " + pty.path() + ": " + r.err);
    rktest::expect_same_settings(before, pty.get());
  }
}

TEST(TtyTools, Com1ToolUsesRatekitCom1Only) {
  rktest::pty pty;
  pty.set_speed(19200);
  rktest::result res = rktest::run({"rateshow1"}, on_tty("/nonexistent/ratekit-com2", pty.path()));
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "COM1 is set to 19200 baud.(divisor = 1536, hi = 6, lo = 0 )");
}

// The lock against stty inside its own command: the speed goes back to 38400
// while the word format stty set stays; the banner reaches the other side.
TEST(TtyTools, RatepinHoldsThePtyAt38400AgainstStty) {
  rktest::pty pty;
  rktest::stty(pty.path(), "9600 -cstopb -parodd -opost");  // -opost: bytes leave as written
  std::string command =
      "stty -F " + pty.path() + " 1200 cstopb parodd; sleep 0.3; stty -F " + pty.path() + " -a";
  rktest::result res = rktest::run({"ratepin2", command}, on_tty(pty.path()));
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.err, "");

  EXPECT_NE(res.out.find("speed 38400 baud;"), std::string::npos) << res.out;
  EXPECT_TRUE(stty_shows(res.out, "cstopb")) << res.out;
  EXPECT_TRUE(stty_shows(res.out, "parodd")) << res.out;

  // The banner as the console shows it: the title line (ending in a line end),
  // then the second line, then the first message.
  std::size_t end = res.out.find("\n**** Setting Continuous INT 8 baud rate monitoring ****");
  ASSERT_NE(end, std::string::npos) << res.out;
  std::size_t title_end = res.out.find('\n') + 1;
  ASSERT_LT(title_end, end);
  std::string title = res.out.substr(0, title_end);
  std::string second = res.out.substr(title_end, end - title_end);
  EXPECT_EQ(pty.drain(), title + "\n\r" + second + "\n\r");

  termios2 left = pty.get();
  EXPECT_EQ(left.c_ospeed, 38400u);
  EXPECT_NE(left.c_cflag & CSTOPB, 0u);
  EXPECT_NE(left.c_cflag & PARODD, 0u);
}

// The device hangs up while the command runs (the pty's master closes, as an
// adapter unplugged would): one line on stderr at the first failed call, none
// after; the lock still waits for its command and ends with its closing message;
// a command's 0 becomes 2, any other status stays the command's.
TEST(TtyTools, DeviceThatHangsUpMidRunIsReportedOnce) {
  for (int command_status : {0, 5}) {
    SCOPED_TRACE(command_status);
    rktest::pty pty;
    std::string path = pty.path();
    rktest::child c = rktest::start(
        {"ratepin2", "sleep 0.6; exit " + std::to_string(command_status)}, on_tty(path));
    usleep(250000);  // the banner is out, the guard ticks
    pty.hang_up();
    rktest::result res = rktest::finish(c);
    EXPECT_EQ(res.status, command_status == 0 ? 2 : command_status);
    EXPECT_EQ(res.err, "ratepin2: " + path + ": Input/output error: the rate is no longer held\n");
    const std::string closing = "\n**** INT 8 baud rate monitoring disabled! ****\n";
    EXPECT_GE(res.out.size(), closing.size());
    EXPECT_EQ(res.out.substr(res.out.size() - std::min(res.out.size(), closing.size())), closing);
  }
}

TEST(TtyTools, DeviceThatIsNoTerminalEndsTheToolBeforeAnyOutput) {
  std::string dir = rktest::temp_dir();
  std::string plain = dir + "/plain";
  std::ofstream(plain) << "not a tty\n";
  std::string marker = dir + "/ran";
  struct row {
    std::string path;
    std::string why;
  };
  const row rows[] = {
      {dir + "/missing", "No such file or directory"},
      {plain, "not a terminal"},
      {"/dev/null", "not a terminal"},
  };
  for (const row& r : rows) {
    for (const char* tool : {"rateshow2", "ratepin2"}) {
      SCOPED_TRACE(std::string(tool) + " on " + r.path);
      rktest::result res = rktest::run({tool, "echo ran >" + marker}, on_tty(r.path));
      EXPECT_EQ(res.status, 2);
      EXPECT_EQ(res.out, "");
      EXPECT_EQ(res.err, std::string(tool) + ": " + r.path + ": " + r.why + "\n");
      EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran";
    }
  }
}

}  // namespace
