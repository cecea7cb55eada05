// pcsim's forms as scripts use them, its argument errors, and what it reports
// about a machine.
#include <gtest/gtest.h>

#include "ports.h"
#include "process.h"
#include "sim/machine.h"
#include "sim_fixture.h"

namespace {

using rktest::result;

struct pcsim : simtest::sim_fixture {
  result run(const std::vector<std::string>& args, const std::string& trace = "") {
    std::vector<std::string> argv{"pcsim"};
    argv.insert(argv.end(), args.begin(), args.end());
    rktest::options opt;
    opt.env["RATEKIT_SIM"] = where.path;
    if (!trace.empty()) {
      opt.env["RATEKIT_TRACE"] = trace;
    } else {
      opt.unset.push_back("RATEKIT_TRACE");
    }
    return rktest::run(argv, opt);
  }
  // Runs a command that must succeed; its stdout.
  std::string ok(const std::vector<std::string>& args) {
    result r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
};

TEST_F(pcsim, LatchRoundTripThroughThePorts) {
  struct {
    const char* divisor;
    const char* lo;
    const char* hi;
    const char* show;
  } cases[] = {
      {"3", "3\n", "0\n", "COM2 0x2f8: 38400 baud, divisor 3 (hi 0, lo 3), 8N1\n"},
      {"768", "0\n", "3\n", "COM2 0x2f8: 150 baud, divisor 768 (hi 3, lo 0), 8N1\n"},
      {"0x1234", "52\n", "18\n", "COM2 0x2f8: 24.72 baud, divisor 4660 (hi 18, lo 52), 8N1\n"},
      {"0", "0\n", "0\n", "COM2 0x2f8: no rate, divisor 0 (hi 0, lo 0), 8N1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.divisor);
    ok({"divisor", "COM2", c.divisor});
    EXPECT_EQ(ok({"inb", "0x2fb"}), "3\n") << "LCR not restored";
    ok({"outb", "0x2fb", "0x80"});
    EXPECT_EQ(ok({"inb", "0x2f8"}), c.lo);
    EXPECT_EQ(ok({"inb", "761"}), c.hi);  // 0x2f9 in decimal
    ok({"outb", "763", "3"});
    std::string show = ok({"show", "COM2"});
    EXPECT_EQ(show.substr(0, show.find('\n') + 1), c.show);
  }
}

TEST_F(pcsim, DivisorKeepsTheWordFormat) {
  ok({"outb", "0x3fb", "0x1a"});
  ok({"divisor", "com1", "6"});
  EXPECT_EQ(ok({"inb", "0x3fb"}), "26\n");
  std::string show = ok({"show", "COM1"});
  EXPECT_EQ(show.substr(0, show.find('\n') + 1),
            "COM1 0x3f8: 19200 baud, divisor 6 (hi 0, lo 6), 7E1\n");
}

TEST_F(pcsim, LineAndShowReportWhatWasSent) {
  ok({"outb", "0x2e8", "72"});
  ok({"divisor", "COM4", "3"});
  ok({"outb", "0x2e8", "0x69"});
  ok({"outb", "0x2e8", "0"});
  EXPECT_EQ(ok({"line", "COM4"}), std::string("Hi\0", 3));
  EXPECT_EQ(ok({"line", "COM1"}), "");
  std::string show = ok({"show", "COM4"});
  EXPECT_NE(show.find("  3 bytes sent, 3 kept"), std::string::npos) << show;
  EXPECT_NE(show.find("    1 bytes at 9600 baud 8N1\n    2 bytes at 38400 baud 8N1\n"),
            std::string::npos)
      << show;
  ok({"reset"});
  EXPECT_EQ(ok({"line", "COM4"}), "");
  EXPECT_EQ(ok({"show", "COM4"}),
            "COM4 0x2e8: 9600 baud, divisor 12 (hi 0, lo 12), 8N1\n"
            "  IER 0x00  IIR 0x01  LCR 0x03  MCR 0x00  LSR 0x60  MSR 0x00  SCR 0x00\n"
            "  0 bytes sent, 0 kept\n");
  std::string all = ok({"show"});
  for (const char* head : {"COM1 0x3f8: ", "\nCOM2 0x2f8: ", "\nCOM3 0x3e8: ", "\nCOM4 0x2e8: "}) {
    EXPECT_NE(all.find(head), std::string::npos) << head;
  }
}

TEST_F(pcsim, UnmappedPortReadsFF) {
  ok({"outb", "0x300", "0"});
  EXPECT_EQ(ok({"inb", "0x300"}), "255\n");
  EXPECT_EQ(ok({"inb", "65535"}), "255\n");
}

// Past the capture's capacity the bytes kept are printed, and the loss is told.
TEST_F(pcsim, CaptureOverflowIsReported) {
  {
    auto m = attach();
    ASSERT_NE(m, nullptr);
    m->lock();
    // The slowest rate, so that every byte after the first comes before THRE.
    m->out(rk::COM3 + rk::UART_LCR, rk::UART_LCR_DLAB);
    m->out(rk::COM3 + rk::UART_DLL, 0xFF);
    m->out(rk::COM3 + rk::UART_DLM, 0xFF);
    m->out(rk::COM3 + rk::UART_LCR, 0x03);
    for (std::uint32_t i = 0; i < rk::sim::CAPTURE_BYTES + 2; i++) {
      m->out(rk::COM3 + rk::UART_THR, 'z');
    }
    m->unlock();
  }
  result r = run({"line", "COM3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(rk::sim::CAPTURE_BYTES, 'z'));
  EXPECT_EQ(r.err, "pcsim: COM3: 65538 bytes sent, only the first 65536 kept\n");
  EXPECT_NE(ok({"show", "COM3"}).find("  65538 bytes sent, 65536 kept, 65537 written before THRE"),
            std::string::npos);
}

TEST_F(pcsim, AccessesAreTracedDisplayIsNot) {
  std::string trace = dir + "/trace";
  result r = run({"divisor", "COM2", "3"}, trace);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run({"show"}, trace).status, 0);
  ASSERT_EQ(run({"line", "COM2"}, trace).status, 0);
  ASSERT_EQ(run({"reset"}, trace).status, 0);
  ASSERT_EQ(run({"inb", "0x2fd"}, trace).status, 0);
  std::vector<std::string> lines = simtest::lines_of(simtest::read_file(trace));
  ASSERT_EQ(lines.size(), 6u);
  std::string pid = lines[0].substr(0, lines[0].find(' '));
  EXPECT_EQ(lines[0], pid + " in 0x2fb 0x03");
  EXPECT_EQ(lines[1], pid + " out 0x2fb 0x80");
  EXPECT_EQ(lines[2], pid + " out 0x2f8 0x03");
  EXPECT_EQ(lines[3], pid + " out 0x2f9 0x00");
  EXPECT_EQ(lines[4], pid + " out 0x2fb 0x03");
  EXPECT_EQ(lines[5].substr(lines[5].find(' ')), " in 0x2fd 0x60");
}

// A bad command line is a usage message or a reason, status 2, and touches no
// machine: not even a state file is made.
TEST_F(pcsim, ArgumentErrors) {
  struct {
    std::vector<std::string> args;
    std::string err;  // empty: the usage message
  } cases[] = {
      {{}, ""},
      {{"frob"}, ""},
      {{"reset", "now"}, ""},
      {{"inb"}, ""},
      {{"inb", "1", "2"}, ""},
      {{"outb", "0x3f8"}, ""},
      {{"divisor", "COM1"}, ""},
      {{"line"}, ""},
      {{"show", "COM1", "COM2"}, ""},
      {{"inb", "65536"}, "pcsim: port 65536 out of range (0..65535)\n"},
      {{"inb", "0x10000"}, "pcsim: port 0x10000 out of range (0..65535)\n"},
      {{"inb", "99999999999999999999999"},
       "pcsim: port 99999999999999999999999 out of range (0..65535)\n"},
      {{"outb", "0x3f8", "256"}, "pcsim: value 256 out of range (0..255)\n"},
      {{"divisor", "COM2", "65536"}, "pcsim: divisor 65536 out of range (0..65535)\n"},
      {{"inb", "-1"}, "pcsim: bad port \"-1\" (decimal or 0x hex)\n"},
      {{"inb", "0x"}, "pcsim: bad port \"0x\" (decimal or 0x hex)\n"},
      {{"inb", ""}, "pcsim: bad port \"\" (decimal or 0x hex)\n"},
      {{"inb", " 1"}, "pcsim: bad port \" 1\" (decimal or 0x hex)\n"},
      {{"outb", "1", "12a"}, "pcsim: bad value \"12a\" (decimal or 0x hex)\n"},
      {{"divisor", "COM2", "0x1g"}, "pcsim: bad divisor \"0x1g\" (decimal or 0x hex)\n"},
      {{"line", "COM5"}, "pcsim: bad port name \"COM5\" (COM1 to COM4)\n"},
      {{"show", "COM"}, "pcsim: bad port name \"COM\" (COM1 to COM4)\n"},
      {{"divisor", "2", "3"}, "pcsim: bad port name \"2\" (COM1 to COM4)\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) {
      shown += " [" + a + "]";
    }
    SCOPED_TRACE(shown);
    result r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      EXPECT_EQ(r.err.rfind("usage: pcsim reset\n", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  struct stat st;
  EXPECT_NE(stat(where.path.c_str(), &st), 0) << "an argument error created the state file";
}

TEST_F(pcsim, RefusedMachineEndsWithItsReason) {
  int fd = open(where.path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  result r = run({"inb", "0x3f8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pcsim: simulated PC " + where.path + ": wrong mode (0644, expected 0600)\n");
}

}  // namespace
