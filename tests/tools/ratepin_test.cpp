// The rate locks end to end on the simulated PC.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <regex>

#include "files.h"
#include "tick.h"
#include "tools_fixture.h"

namespace {

const std::string setting = "\n**** Setting Continuous INT 8 baud rate monitoring ****";
const std::string disabled = "\n**** INT 8 baud rate monitoring disabled! ****\n";
const std::string second = "The divisor latch is rewritten to 3 on every timer tick.";
std::string title(const std::string& tool, const std::string& com) {
  return tool + " - holds " + com + " at 38400 baud while a command runs\n";
}

class Ratepin : public SimTest {
 protected:
  // A command interpreter that records its arguments, one a line, and runs nothing.
  std::string recording_comspec() {
    std::string path = dir + "/comspec.sh";
    rktest::write_file(path, "#!/bin/sh\n{ echo $#; for a in \"$@\"; do echo \"$a\"; done; } > " +
                                 dir + "/args\n");
    chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(Ratepin, BannerOnTheLineAndTheConsoleByteForByte) {
  struct build {
    const char* tool;
    const char* com;
    const char* other;
    std::string line;  // what the port's line receives
  };
  const build builds[] = {
      {"ratepin1", "COM1", "COM2", title("ratepin1", "COM1") + second},
      {"ratepin2", "COM2", "COM1", title("ratepin2", "COM2") + "\n\r" + second + "\n\r"},
  };
  for (const auto& b : builds) {
    SCOPED_TRACE(b.tool);
    ASSERT_EQ(pcsim({"reset"}).status, 0);
    auto r = run({b.tool, "printf 'same line'"});
    EXPECT_EQ(r.out, title(b.tool, b.com) + second + setting + "same line" + disabled);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(pcsim({"line", b.com}).out, b.line);
    EXPECT_EQ(pcsim({"line", b.other}).out, "");
  }
}

TEST_F(Ratepin, ACommandsRateIsUndoneWithinATickAndItsWordFormatStays) {
  for (const char* divisor : {"12", "1000", "65535"}) {
    SCOPED_TRACE(divisor);
    auto r = run({"ratepin2", std::string("pcsim divisor COM2 ") + divisor +
                                  " && pcsim outb 0x2fb 0x1a && sleep 0.15 && rateshow2 && echo && "
                                  "pcsim inb 0x2fb"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.out.find(setting + "COM2 is set to 38400 baud.(divisor = 768, hi = 3, lo = 0 )\n26\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(run({"rateshow2"}).out, "COM2 is set to 38400 baud.(divisor = 768, hi = 3, lo = 0 )")
        << "the port keeps divisor 3 after the run";
    EXPECT_EQ(inb("0x2fb"), 0x1a);
  }
}

TEST_F(Ratepin, OnlyTheFirstArgumentRunsAndNoneStartsTheInterpreterBare) {
  opt.env["COMSPEC"] = recording_comspec();
  struct args_case {
    std::vector<std::string> args;
    std::string recorded;
  };
  const args_case cases[] = {
      {{}, "0\n"},
      {{""}, "0\n"},
      {{"echo a", "echo b"}, "2\n-c\necho a\n"},
      {{"  spaced   out  "}, "2\n-c\n  spaced   out  \n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"ratepin2"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(rktest::read_file(dir + "/args"), c.recorded);
  }
}

TEST_F(Ratepin, InteractiveInterpreterRunsUntilTheUserLeaves) {
  opt.input = "echo interactive\nexit 3\n";
  auto r = run({"ratepin2"});
  EXPECT_EQ(r.out, title("ratepin2", "COM2") + second + setting + "interactive\n" + disabled);
  EXPECT_EQ(r.status, 3);
}

TEST_F(Ratepin, StatusOfTheCommandIsTheRunsStatus) {
  EXPECT_EQ(run({"ratepin2", "exit 7"}).status, 7);
  EXPECT_EQ(run({"ratepin1", "kill -TERM $$"}).status, 128 + SIGTERM);
}

TEST_F(Ratepin, NoInterpreterRunsNothingButSaysSoAndFails) {
  struct case_ {
    const char* what;
    const char* comspec;  // null: unset
    const char* why;
  };
  for (case_ c : {case_{"unset", nullptr, "COMSPEC is not set"},
                  case_{"missing", "/no/such/shell", "/no/such/shell"}}) {
    SCOPED_TRACE(c.what);
    rktest::options o = opt;
    if (c.comspec == nullptr) {
      o.env.erase("COMSPEC");
      o.unset.push_back("COMSPEC");
    } else {
      o.env["COMSPEC"] = c.comspec;
    }
    auto r = rktest::run({"ratepin2", "touch " + dir + "/ran"}, o);
    EXPECT_EQ(r.out, title("ratepin2", "COM2") + second + setting + disabled);
    EXPECT_EQ(r.err.rfind("ratepin2: cannot start the command interpreter: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 127);
    EXPECT_FALSE(rktest::exists(dir + "/ran"));
  }
}

TEST_F(Ratepin, SigtermDuringALongCommandEndsTheRunPromptly) {
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  // exec: the shell becomes sleep, so the signal passed on reaches it. The
  // signal goes once the command has started.
  auto c = rktest::start({"ratepin2", "touch " + dir + "/ready && exec sleep 20"}, opt);
  ASSERT_TRUE(rktest::wait_for_file(dir + "/ready", 10)) << "the command did not start";
  ASSERT_EQ(kill(c.pid, SIGTERM), 0);
  auto r = rktest::finish(c);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  EXPECT_LT(t1.tv_sec - t0.tv_sec, 10);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, title("ratepin2", "COM2") + second + setting + disabled)
      << "the guard is removed and the run ends as usual";
  EXPECT_EQ(run({"rateshow2"}).status, 0) << "the machine is not left locked";
}

// While the lock ticks, another process sends bytes through THR: none may land
// in the latch, and all reach the line in order.
TEST_F(Ratepin, BytesSentUnderTheGuardAllReachTheLine) {
  const int count = 400;
  auto r =
      run({"ratepin2", rktest::bin_dir() + "/../tests/thr_writer 0x2f8 " + std::to_string(count)});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected = title("ratepin2", "COM2") + "\n\r" + second + "\n\r";
  for (int i = 0; i < count; i++) {
    expected += char(i & 0xFF);
  }
  EXPECT_EQ(pcsim({"line", "COM2"}).out, expected);
  EXPECT_EQ(run({"rateshow2"}).out, "COM2 is set to 38400 baud.(divisor = 768, hi = 3, lo = 0 )");
}

// The lock's work as the port's timeline tells it: a command that sets 9600 three
// times leaves three stretches at 9600, each shorter than one tick plus the margin
// the lock benchmark allows a loaded machine.
TEST_F(Ratepin, TimelineShowsEachWrongRateUndoneWithinATick) {
  constexpr double LOADED_MARGIN_MS = 5;
  auto r =
      run({"ratepin2", "for i in 1 2 3; do sleep 0.2; pcsim divisor COM2 12; done; sleep 0.2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto t = pcsim({"timeline", "COM2"});
  ASSERT_EQ(t.status, 0) << t.err;
  std::string summary = t.out.substr(t.out.rfind("summary: "));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      summary, m,
      std::regex("^summary: [0-9.]+ ms; 38400 baud [0-9.]+ ms in [0-9]+ stretches, "
                 "9600 baud [0-9.]+ ms in 3 stretches; longest at another rate than "
                 "38400 baud: 9600 baud for ([0-9.]+) ms from [0-9.]+ ms; 0 events "
                 "dropped\n$")))
      << t.out;
  double longest_ms = std::stod(m[1]);
  EXPECT_LT(longest_ms, double(rk::host::TICK_NS) / 1e6 + LOADED_MARGIN_MS) << t.out;
  EXPECT_GT(longest_ms, 0);
}

// A parent that blocks the tick signal: the lock lets that one in and holds the
// port, and leaves the rest of the parent's mask alone (while it waits for the
// command: SIGUSR1 as the parent left it, SIGCHLD its own).
TEST_F(Ratepin, HoldsWhenTheParentBlocksTheTickSignal) {
  auto r = run({rktest::bin_dir() + "/../tests/blocked_exec", rktest::bin_dir() + "/ratepin2",
                "pcsim divisor COM2 12 && sleep 0.3 && rateshow2 && echo && "
                "grep SigBlk /proc/$PPID/status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, title("ratepin2", "COM2") + second + setting +
                       "COM2 is set to 38400 baud.(divisor = 768, hi = 3, lo = 0 )\n"
                       "SigBlk:\t0000000000010200\n" +
                       disabled);
}

// No timer signal to be had (none may be queued): the lock says so and runs nothing.
TEST_F(Ratepin, NoTimerTickIsOneLineAndNoRun) {
  auto r = run({"/usr/bin/prlimit", "--sigpending=0", rktest::bin_dir() + "/ratepin2",
                "touch " + dir + "/ran"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("ratepin2: cannot start the timer tick: ", 0), 0u) << r.err;
  EXPECT_FALSE(rktest::exists(dir + "/ran"));
}

}  // namespace
