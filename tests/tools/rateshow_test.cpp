// The rate reports end to end on the simulated PC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "files.h"
#include "tools_fixture.h"

namespace {

// One latch setting and the report expected for it. The report's "hi" is the byte at base + 0 and
// "lo" the one at base + 1, so its printed divisor is at0 * 256 + at1, the reverse of the UART's
// own order.
struct latch_case {
  int at0, at1;      // the latch bytes at port base + 0 and + 1
  const char* rest;  // the line after "COMn "
};

// Rates are 115200 over the UART's divisor, rounded down: 7 gives 16457, and 65535 gives 1. For
// {128, 1} the UART divides by 1 * 256 + 128 = 384, hence 300 baud, while the report prints 128 *
// 256 + 1 = 32769.
const latch_case latch_cases[] = {
    {3, 0, "is set to 38400 baud.(divisor = 768, hi = 3, lo = 0 )"},
    {6, 0, "is set to 19200 baud.(divisor = 1536, hi = 6, lo = 0 )"},
    {1, 0, "is set to 115200 baud.(divisor = 256, hi = 1, lo = 0 )"},
    {12, 0, "is set to 9600 baud.(divisor = 3072, hi = 12, lo = 0 )"},
    {192, 0, "is set to 600 baud.(divisor = 49152, hi = 192, lo = 0 )"},
    {7, 0, "is set to 16457 baud.(divisor = 1792, hi = 7, lo = 0 )"},
    // The UART's own divisor is (+1) * 256 + (+0): these show the port's true rate.
    {128, 1, "is set to 300 baud.(divisor = 32769, hi = 128, lo = 1 )"},
    {1, 1, "is set to 448 baud.(divisor = 257, hi = 1, lo = 1 )"},
    {0, 1, "is set to 450 baud.(divisor = 1, hi = 0, lo = 1 )"},
    {255, 255, "is set to 1 baud.(divisor = 65535, hi = 255, lo = 255 )"},
};

class Rateshow : public SimTest {};

TEST_F(Rateshow, PrintsTheLatchAsOneLineWithNoLineEnd) {
  struct build {
    const char* tool;
    const char* com;
  };
  for (build b : {build{"rateshow1", "COM1"}, build{"rateshow2", "COM2"}}) {
    for (const auto& c : latch_cases) {
      SCOPED_TRACE(std::string(b.tool) + " " + std::to_string(c.at0) + "," + std::to_string(c.at1));
      // pcsim takes the divisor in the UART's order, so at1 is the high byte here.
      ASSERT_EQ(pcsim({"divisor", b.com, std::to_string(c.at1 * 256 + c.at0)}).status, 0);
      auto r = run({b.tool});
      EXPECT_EQ(r.out, std::string(b.com) + " " + c.rest);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  }
}

TEST_F(Rateshow, PowerOnAndArgumentsChangeNothing) {
  // Read before any divisor is set, so this is the power-on value: 115200 / 12 = 9600.
  EXPECT_EQ(run({"rateshow2"}).out, "COM2 is set to 9600 baud.(divisor = 3072, hi = 12, lo = 0 )");
  ASSERT_EQ(pcsim({"divisor", "COM1", "3"}).status, 0);
  // COM2 still holds 12, so a tool that heeded its first argument would report 9600 instead of
  // 38400.
  auto r = run({"rateshow1", "COM2", "--help", ""});
  EXPECT_EQ(r.out, "COM1 is set to 38400 baud.(divisor = 768, hi = 3, lo = 0 )");
  EXPECT_EQ(r.status, 0);
}

// The exact five accesses, and LCR back as found, whatever it held.
TEST_F(Rateshow, FiveAccessesAndLcrBackAsFound) {
  // 0x83 already has DLAB (bit 7) set, so merely clearing that bit afterwards would fail; 0x1F
  // catches a fixed 0x03 being written back.
  for (int lcr : {0x03, 0x83, 0x1F}) {
    SCOPED_TRACE(lcr);
    ASSERT_EQ(pcsim({"divisor", "COM2", "6"}).status, 0);
    ASSERT_EQ(pcsim({"outb", "0x2fb", std::to_string(lcr)}).status, 0);
    std::string trace = dir + "/trace" + std::to_string(lcr);
    opt.env["RATEKIT_TRACE"] = trace;
    auto r = run({"rateshow2"});
    // Dropped at once so that the pcsim calls of this and the next round run without the trace
    // setting.
    opt.env.erase("RATEKIT_TRACE");
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02x", lcr);
    std::string lines = rktest::read_file(trace);
    // Drop the PIDs: the order and the values are what matter.
    std::string got;
    size_t pos = 0;
    while (pos < lines.size()) {
      size_t end = lines.find('\n', pos);
      std::string line = lines.substr(pos, end - pos);
      // Cuts through the first space: "123 in 0x2fb 0x03" becomes "in 0x2fb 0x03".
      got += line.substr(line.find(' ') + 1) + "\n";
      pos = end + 1;
    }
    // LCR is read, DLAB set to expose the latch, both latch bytes read, then the saved LCR written
    // back.
    EXPECT_EQ(got, std::string("in 0x2fb ") + hex +
                       "\nout 0x2fb 0x80\nin 0x2f8 0x06\nin 0x2f9 0x00\nout 0x2fb " + hex + "\n");
    EXPECT_EQ(inb("0x2fb"), lcr);
    EXPECT_EQ(r.out, "COM2 is set to 19200 baud.(divisor = 1536, hi = 6, lo = 0 )");
  }
}

TEST_F(Rateshow, ZeroLatchHasNoRate) {
  ASSERT_EQ(pcsim({"divisor", "COM2", "0"}).status, 0);
  auto r = run({"rateshow2"});
  EXPECT_EQ(r.out, "COM2 has no baud rate.(divisor = 0, hi = 0, lo = 0 )");
  EXPECT_EQ(r.status, 1);
  // LCR must be restored on the failing path too.
  EXPECT_EQ(inb("0x2fb"), 0x03);
}

TEST_F(Rateshow, UnreachableMachineIsOneLineOnStderrAndNothingElse) {
  rktest::write_file(dir + "/bad", "not a simulated PC");
  opt.env["RATEKIT_SIM"] = dir + "/bad";
  auto r = run({"rateshow2"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 2);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.err.rfind("rateshow2: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(dir + "/bad"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  // RATEKIT_SIM still names the bad file, yet the message must name the bus variable.
  opt.env["RATEKIT_BUS"] = "carrier-pigeon";
  r = run({"rateshow2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("RATEKIT_BUS"), std::string::npos) << r.err;
}

}  // namespace
