// The simulated PC under faults, driven from outside: a holder of its CPU that is
// stopped, killed or long gone, a lock word that is stale or no lock at all, a
// process killed inside a masked section, latch sequences of many processes at
// once, and the state file pulled away under a running lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>

#include "clock.h"
#include "files.h"
#include "sim/state.h"
#include "tools_fixture.h"

namespace {

const std::string at38400 = "COM2 is set to 38400 baud.(divisor = 768, hi = 3, lo = 0 )";
const std::string at9600 = "COM2 is set to 9600 baud.(divisor = 3072, hi = 12, lo = 0 )";
const std::string disabled = "\n**** INT 8 baud rate monitoring disabled! ****\n";

class SimFaults : public SimTest {
 protected:
  std::string pc() { return dir + "/pc"; }

  // cpu_holder started and inside its masked section.
  rktest::child hold(std::vector<std::string> args = {}) {
    args.insert(args.begin(), rktest::bin_dir() + "/../tests/cpu_holder");
    rktest::child c = rktest::start(args, opt);
    char held[5] = {};
    EXPECT_EQ(read(c.out, held, sizeof held), ssize_t(sizeof held));
    EXPECT_EQ(std::string(held, sizeof held), "held\n");
    return c;
  }

  void end(rktest::child& c) {
    kill(c.pid, SIGKILL);
    kill(c.pid, SIGCONT);
    rktest::finish(c);
  }

  void set_lock_word(std::uint32_t w) {
    std::string bytes = rktest::read_file(pc());
    std::size_t at = offsetof(rk::sim::pc_state, cpu.word);
    bytes.replace(at, sizeof w, reinterpret_cast<const char*>(&w), sizeof w);
    rktest::write_file(pc(), bytes);
  }
};

// A holder that stays inside its masked section: every program gives up within a
// few seconds, naming it, stopped or not. Once it is killed, the next program
// recovers the machine.
TEST_F(SimFaults, HolderThatStaysIsNamedAndOneThatVanishesIsRecovered) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "alive");
    rktest::child h = hold();
    if (stop) {
      ASSERT_EQ(kill(h.pid, SIGSTOP), 0);
    }
    const std::string why = ": simulated PC " + pc() + ": the CPU is held by process " +
                            std::to_string(h.pid) + (stop ? " (stopped)" : " (alive)") +
                            "; gave up after 1 s\n";
    const std::vector<std::vector<std::string>> programs = {
        {"rateshow2"}, {"ratepin2", "touch " + dir + "/ran"}, {"pcsim", "reset"}};
    for (const auto& argv : programs) {
      SCOPED_TRACE(argv[0]);
      double t0 = rktest::now_s();
      auto r = run(argv);
      EXPECT_LT(rktest::now_s() - t0, 5);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, argv[0] + why);
    }
    EXPECT_FALSE(rktest::exists(dir + "/ran"));
    end(h);
    double t0 = rktest::now_s();
    auto r = run({"rateshow2"});
    EXPECT_LT(rktest::now_s() - t0, 5);
    EXPECT_EQ(r.out, at9600);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// A running lock whose ticks find the CPU held by a stopped process takes them
// later instead of waiting in its tick handler, so SIGTERM still ends the run:
// passed on to the command, then the lock gives up on the CPU and says why.
TEST_F(SimFaults, SigtermEndsALockWhoseTicksFindTheCpuHeld) {
  rktest::child lock = rktest::start({"ratepin2", "exec sleep 20"}, opt);
  timespec nap{0, 300000000};
  nanosleep(&nap, nullptr);
  rktest::child h = hold();
  ASSERT_EQ(kill(h.pid, SIGSTOP), 0);
  nanosleep(&nap, nullptr);
  double t0 = rktest::now_s();
  ASSERT_EQ(kill(lock.pid, SIGTERM), 0);
  auto r = rktest::finish(lock);
  EXPECT_LT(rktest::now_s() - t0, 5);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ratepin2: simulated PC " + pc() + ": the CPU is held by process " +
                       std::to_string(h.pid) + " (stopped); gave up after 1 s\n");
  end(h);
  EXPECT_EQ(run({"rateshow2"}).status, 0);
}

// A lock word left by a process that is long gone (a crash, a reboot) or that
// names a live process which is not attached to this file (the word was copied
// with the file) holds nobody up.
TEST_F(SimFaults, StaleLockWordIsRecovered) {
  pid_t gone = fork();
  if (gone == 0) {
    _exit(0);
  }
  waitpid(gone, nullptr, 0);
  for (pid_t holder : {gone, getpid()}) {
    SCOPED_TRACE(holder);
    for (const char* program : {"rateshow2", "pcsim"}) {
      set_lock_word(std::uint32_t(holder));
      double t0 = rktest::now_s();
      auto r = std::string(program) == "pcsim" ? pcsim({"reset"}) : run({program});
      EXPECT_LT(rktest::now_s() - t0, 5);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
  }
  // A dead holder's word that names the very process that reads it next (its pid
  // came round again), left inside a latch sequence with DLAB set: recovered like
  // any other, LCR put back, not taken for the reader's own.
  set_lock_word(0);
  ASSERT_EQ(pcsim({"outb", "0x2fb", "0x83"}).status, 0);
  set_lock_word(rk::sim::LOCK_LATCH);  // the holder's id added by the shell below
  std::string bytes = rktest::read_file(pc());
  bytes[offsetof(rk::sim::pc_state, cpu.latch_open)] = 1 << 1;  // COM2's sequence
  bytes[offsetof(rk::sim::pc_state, cpu.journal) + 1] = 0x03;
  rktest::write_file(pc(), bytes);
  std::string at = std::to_string(offsetof(rk::sim::pc_state, cpu.word));
  auto r = run({"/bin/sh", "-c",
                "w=$$; printf \"$(printf '\\\\%03o\\\\%03o\\\\%03o' $((w & 255)) $((w >> 8 & 255)) "
                "$((w >> 16 & 255)))\" | dd of=\"$RATEKIT_SIM\" bs=1 seek=" +
                    at + " conv=notrunc status=none && exec rateshow2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, at9600);
  EXPECT_EQ(inb("0x2fb"), 0x03);
}

// A lock word that is no lock is refused like any other bad file, naming it;
// pcsim reset repairs it.
TEST_F(SimFaults, LockWordThatIsNoLockIsRefusedUntilReset) {
  set_lock_word(0xdeadbeef);
  const std::string why = ": simulated PC " + pc() +
                          ": the CPU lock word is no lock (0xdeadbeef; pcsim reset repairs it)\n";
  auto r = run({"rateshow2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "rateshow2" + why);
  r = pcsim({"show", "COM2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pcsim" + why);
  r = pcsim({"reset"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run({"rateshow2"}).out, at9600);
}

// Killed with DLAB set inside its masked section: the next lock recovers the
// machine with LCR as that section found it, so its banner reaches the line and
// the port is held at 38400; pcsim show says what was put back.
TEST_F(SimFaults, KilledInsideAMaskedSectionLeavesNothingHalfDone) {
  ASSERT_EQ(pcsim({"outb", "0x2fb", "0x1b"}).status, 0);
  rktest::child h = hold({"0x2f8"});
  pid_t dead = h.pid;
  end(h);
  auto r = run({"ratepin2", "rateshow2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(at38400 + disabled), std::string::npos) << r.out;
  EXPECT_EQ(pcsim({"line", "COM2"}).out,
            "ratepin2 - holds COM2 at 38400 baud while a command runs\n\n\r"
            "The divisor latch is rewritten to 3 on every timer tick.\n\r");
  EXPECT_EQ(inb("0x2fb"), 0x1b);
  std::string show = pcsim({"show", "COM2"}).out;
  EXPECT_NE(show.find("\n  LCR put back from 0x80 to 0x1b: process " + std::to_string(dead) +
                      " died inside a masked section\n"),
            std::string::npos)
      << show;
  ASSERT_EQ(pcsim({"reset"}).status, 0);
  EXPECT_EQ(pcsim({"show", "COM2"}).out.find("put back"), std::string::npos);
}

// A command that takes the CPU again the moment it lets go, rewriting the divisor
// flat out, keeps no tick out: the guard writes 3 on nearly every tick (the
// command sees each write, see bench/tools/latch_rewriter.cpp). A tick that only
// tried once found the CPU taken most of the time and wrote on half or fewer.
TEST_F(SimFaults, TicksGetTheCpuFromACommandThatRetakesItAtOnce) {
  std::string seen_file = dir + "/seen";
  auto r =
      run({"ratepin2", "exec " + rktest::bin_dir() + "/../bench/latch_rewriter 2 " + seen_file});
  ASSERT_EQ(r.status, 0) << r.err;
  int seen = 0;
  for (const std::string& line : rktest::lines_of(rktest::read_file(seen_file))) {
    seen += line.rfind("seen ", 0) == 0 ? 1 : 0;
  }
  EXPECT_GE(seen, 30) << "of about 36 ticks in 2 s";
}

// Eight report loops at once under a ticking lock: no report reads the latch with
// DLAB cleared under it, and LCR ends as it was found. A command that leaves DLAB
// set keeps it set, and holds nobody out.
TEST_F(SimFaults, ConcurrentLatchSequencesStayWhole) {
  ASSERT_EQ(pcsim({"outb", "0x2fb", "0x1b"}).status, 0);
  std::string loops =
      "for i in 1 2 3 4 5 6 7 8; do "
      "(for j in $(seq 100); do rateshow2; echo; done > " +
      dir + "/out.$i) & done; wait";
  auto r = run({"ratepin2", loops});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 1; i <= 8; i++) {
    std::string expected;
    for (int j = 0; j < 100; j++) {
      expected += at38400 + "\n";
    }
    EXPECT_EQ(rktest::read_file(dir + "/out." + std::to_string(i)), expected) << "loop " << i;
  }
  EXPECT_EQ(inb("0x2fb"), 0x1b);
  EXPECT_EQ(pcsim({"line", "COM2"}).out,
            "ratepin2 - holds COM2 at 38400 baud while a command runs\n\n\r"
            "The divisor latch is rewritten to 3 on every timer tick.\n\r");

  r = run(
      {"ratepin2", "pcsim outb 0x2fb 0x80 && sleep 0.2 && rateshow2 && echo && pcsim inb 0x2fb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(at38400 + "\n128\n"), std::string::npos) << r.out;
}

// The state file pulled away under a running lock: one line naming it, the
// command still runs to its end, the closing line is printed, and the run fails.
TEST_F(SimFaults, StateFileGoneUnderARunningLock) {
  struct gone_case {
    const char* what;
    std::string how;
    std::string why;
  } cases[] = {
      {"truncated", "truncate -s 0 " + pc(), "the state file was truncated while in use"},
      {"cut short", "truncate -s 8192 " + pc(), "the state file was truncated while in use"},
      {"replaced", "cp -p " + pc() + " " + pc() + ".new && mv " + pc() + ".new " + pc(),
       "the state file was replaced or removed while in use"},
      {"removed", "rm " + pc(), "the state file was replaced or removed while in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(pc().c_str());
    ASSERT_EQ(pcsim({"reset"}).status, 0);
    auto r = run({"ratepin2", "sleep 0.3 && " + c.how + " && sleep 0.5 && echo went on"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ratepin2: simulated PC " + pc() + ": " + c.why + "\n");
    EXPECT_NE(r.out.find("went on\n" + disabled), std::string::npos) << r.out;
  }
}

}  // namespace
