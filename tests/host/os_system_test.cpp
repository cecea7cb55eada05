// system(): the status it returns, the cases where nothing runs, the arguments the
// interpreter gets, the console flushed first, and the signals of the caller and
// of the command. Signal cases run in a child that plays the caller.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "env.h"
#include "forked.h"
#include "os.h"
#include "process.h"
#include "tick.h"

using rktest::console;
using rktest::forked;

namespace {

using env_var = rktest::scoped_env;

// Gives each test a directory of its own and two interpreters to name in COMSPEC. The recorder
// replaces itself with /bin/sh for "-c COMMAND", so the command's own status is what system()
// sees; called any other way it ends with 0.
class System : public testing::Test {
 protected:
  void SetUp() override {
    // Comes first, because at() puts dir_ into the file names and the script below.
    dir_ = rktest::temp_dir();
    // An interpreter that writes down the arguments it got and runs "-c COMMAND".
    rktest::write_file(at("{d}/recorder"),
                       at("#!/bin/sh\n"
                          "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } > {d}/args\n"
                          "[ \"$1\" = -c ] && exec /bin/sh -c \"$2\"\n"
                          "exit 0\n"),
                       0755);
    // With no execute bit set at all, running it is refused even for root.
    rktest::write_file(at("{d}/plain"), "#!/bin/sh\n", 0644);
  }

  // text with each "{d}" standing for the test's directory.
  std::string at(std::string text) const {
    // The search goes on from where dir_ was just put in, so one text may hold several "{d}", but
    // dir_ itself must not contain "{d}" or the loop would never end.
    for (auto i = text.find("{d}"); i != std::string::npos; i = text.find("{d}", i)) {
      text.replace(i, 3, dir_);
    }
    return text;
  }

  std::string dir_;
};

struct status_case {
  const char* name;
  const char* comspec;  // null: unset; "{d}" is the test's directory
  const char* command;
  int status;
  // Must be set in a row whose status is -1, since at() builds a string from it; the other rows
  // never read it.
  const char* error;  // what system_error() says after -1
};
void PrintTo(const status_case& c, std::ostream* os) {
  *os << c.name;
}

// In "killed", $$ is the interpreter itself, so it dies by the signal and gives 128 + 9 = 137. The
// rows that expect -1 would leave the file "ran" behind if their command were carried out.
const status_case status_cases[] = {
    {"exit_code", "/bin/sh", "exit 3", 3, nullptr},
    {"success", "/bin/sh", "true", 0, nullptr},
    {"killed", "/bin/sh", "kill -KILL $$", 128 + SIGKILL, nullptr},
    {"environment_passed_on", "/bin/sh", "exit $RKTEST_STATUS", 4, nullptr},
    {"no_comspec", nullptr, "touch {d}/ran", -1, "COMSPEC is not set"},
    {"empty_comspec", "", "touch {d}/ran", -1, "COMSPEC is empty"},
    {"no_such_interpreter", "/no/such", "touch {d}/ran", -1,
     "cannot run /no/such: No such file or directory"},
    {"interpreter_not_executable", "{d}/plain", "touch {d}/ran", -1,
     "cannot run {d}/plain: Permission denied"},
};

class Status : public System, public testing::WithParamInterface<status_case> {};

TEST_P(Status, IsTheCommandsOrMinusOneWithAReason) {
  const status_case& c = GetParam();
  // at() cannot take a null, hence the test before it. The temporary string lives until the
  // constructor has returned.
  env_var comspec("COMSPEC", c.comspec != nullptr ? at(c.comspec).c_str() : nullptr);
  env_var code("RKTEST_STATUS", "4");
  EXPECT_EQ(rk::system(at(c.command).c_str()), c.status);
  if (c.status == -1) {
    EXPECT_EQ(rk::system_error(), at(c.error));
    EXPECT_NE(access(at("{d}/ran").c_str(), F_OK), 0) << "something ran";
  }
}

INSTANTIATE_TEST_SUITE_P(System, Status, testing::ValuesIn(status_cases),
                         [](const auto& p) { return std::string(p.param.name); });

struct args_case {
  const char* name;
  const char* command;
  int status;
  const char* args;  // what the interpreter got: the count, then each in brackets
};
void PrintTo(const args_case& c, std::ostream* os) {
  *os << c.name;
}

// A null and an empty command both start the interpreter with no arguments. In the last row the
// double blanks and the quotes must arrive inside one argument, so the count stays 2.
const args_case args_cases[] = {
    {"null_command", nullptr, 0, "0\n"},
    {"empty_command", "", 0, "0\n"},
    {"command", "exit 6", 6, "2\n[-c]\n[exit 6]\n"},
    {"blanks_and_quotes_kept", "true  \"a  b\"", 0, "2\n[-c]\n[true  \"a  b\"]\n"},
};

class Args : public System, public testing::WithParamInterface<args_case> {};

TEST_P(Args, AreMinusCAndTheCommandOrNone) {
  const args_case& c = GetParam();
  env_var comspec("COMSPEC", at("{d}/recorder").c_str());
  EXPECT_EQ(rk::system(c.command), c.status);
  EXPECT_EQ(rktest::read_file(at("{d}/args")), c.args);
}

INSTANTIATE_TEST_SUITE_P(System, Args, testing::ValuesIn(args_cases),
                         [](const auto& p) { return std::string(p.param.name); });

class Flush : public testing::TestWithParam<console> {};

TEST_P(Flush, PendingTextGoesOutBeforeTheCommandWrites) {
  // "before|" is far shorter than a block, so only a flush inside system() can send it ahead of
  // the command's text; without one the output would be "during|before|after 0".
  forked ch(GetParam(), [] {
    setenv("COMSPEC", "/bin/sh", 1);
    rk::printf("before|");
    int status = rk::system("printf 'during|'");
    rk::printf("after %d", status);
    return 0;
  });
  EXPECT_EQ(ch.wait(), 0);
  EXPECT_EQ(ch.output(), "before|during|after 0");
}

INSTANTIATE_TEST_SUITE_P(System, Flush, testing::Values(console::pipe, console::file),
                         [](const auto& p) { return rktest::name_of(p.param); });

class PassedOn : public System, public testing::WithParamInterface<int> {};

// The command's traps end it with exit 0, yet the result expected is 128 + 15 = 143 for SIGTERM
// and 128 + 1 = 129 for SIGHUP: the status tells of the signal the caller got, not of the
// command's exit code.
TEST_P(PassedOn, SignalToTheCallerEndsTheCommandAndGives128PlusN) {
  int sig = GetParam();
  // The command records what reached it; its sleep is a job of its own so that the
  // trap runs at once.
  forked ch(console::pipe, [&] {
    setenv("COMSPEC", "/bin/sh", 1);
    // "started" is written after the traps are set and s is known, so a signal sent once it exists
    // cannot come too early. The traps are in single quotes, so $s is looked up when they run. The
    // sleep's output goes to /dev/null, so it does not hold the child's stdout pipe open.
    std::string script =
        at("trap 'kill $s; echo TERM > {d}/got; exit 0' TERM\n"
           "trap 'kill $s; echo HUP > {d}/got; exit 0' HUP\n"
           "sleep 30 >/dev/null 2>&1 & s=$!\n"
           ": > {d}/started\n"
           "wait\n");
    rk::printf("result %d", rk::system(script.c_str()));
    return 0;
  });
  ASSERT_TRUE(rktest::wait_for_file(at("{d}/started")));
  kill(ch.pid(), sig);
  EXPECT_EQ(ch.wait(), 0) << "the caller itself must not be ended";
  EXPECT_EQ(ch.output(), "result " + std::to_string(128 + sig));
  EXPECT_EQ(rktest::read_file(at("{d}/got")), sig == SIGTERM ? "TERM\n" : "HUP\n");
}

INSTANTIATE_TEST_SUITE_P(System, PassedOn, testing::Values(SIGTERM, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

TEST_F(System, InterruptAndQuitAreIgnoredWhileWaiting) {
  forked ch(console::pipe, [&] {
    setenv("COMSPEC", "/bin/sh", 1);
    // The command stays alive until "go" exists, and the test writes that only after both signals
    // are sent, so they meet a caller that is still waiting.
    std::string script = at(": > {d}/started; while [ ! -e {d}/go ]; do sleep 0.01; done; exit 5");
    rk::printf("result %d", rk::system(script.c_str()));
    return 0;
  });
  ASSERT_TRUE(rktest::wait_for_file(at("{d}/started")));
  // Signals generated while ignored are dropped at once, so the command can end
  // right after these without a race.
  kill(ch.pid(), SIGINT);
  // kill() names the caller's process alone, so the command gets neither signal and its exit 5
  // must come through unchanged.
  kill(ch.pid(), SIGQUIT);
  rktest::write_file(at("{d}/go"), "", 0644);
  EXPECT_EQ(ch.wait(), 0);
  EXPECT_EQ(ch.output(), "result 5");
}

// The signal lines of a /proc/PID/status text, as bit sets.
unsigned long long sigset_line(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 matches only at the start of the line. For "SigBlk:", stoull skips the
    // tab after the colon and reads the rest as hex.
    if (line.rfind(key + ":", 0) == 0) {
      return std::stoull(line.substr(key.size() + 1), nullptr, 16);
    }
  }
  ADD_FAILURE() << "no " << key << " in " << status;
  return 0;
}

bool has(unsigned long long set, int sig) {
  // Signal N is bit N - 1: SIGHUP (1) is 0x1 and SIGTERM (15) is 0x4000.
  return (set >> (sig - 1)) & 1;
}

void on_signal(int) {}

TEST_F(System, CommandGetsTheCallersMaskAndDefaultsAndTheCallerGetsItsOwnBack) {
  // The arrays and loops below use the length 5, so they must change with this list.
  constexpr int watched[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD};
  forked ch(console::pipe, [&] {
    // dash clears the mask it inherits; bash passes it on to the commands it runs.
    setenv("COMSPEC", "/bin/bash", 1);
    signal(SIGHUP, SIG_IGN);  // as nohup leaves it
    // exec puts a caught signal back to its default but leaves an ignored one ignored, so the
    // command should see SIGTERM at its default and SIGHUP still ignored.
    signal(SIGTERM, on_signal);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, rk::host::tick_signal());
    sigprocmask(SIG_BLOCK, &block, nullptr);

    struct sigaction before[5], after[5];
    sigset_t mask_before, mask_after;
    for (int i = 0; i < 5; i++) {
      sigaction(watched[i], nullptr, &before[i]);
    }
    sigprocmask(SIG_BLOCK, nullptr, &mask_before);
    // /proc/self is cat's own entry, so the file shows the signal state a command really gets
    // through the interpreter.
    int status = rk::system(at("cat /proc/self/status > {d}/status").c_str());
    for (int i = 0; i < 5; i++) {
      sigaction(watched[i], nullptr, &after[i]);
      // A difference is printed, not asserted, because this runs in the child; the extra text then
      // makes the parent's comparison with "result 0" fail and names the signal.
      if (after[i].sa_handler != before[i].sa_handler) {
        rk::printf("%s changed; ", sigabbrev_np(watched[i]));
      }
    }
    sigprocmask(SIG_BLOCK, nullptr, &mask_after);
    for (int sig = 1; sig < NSIG; sig++) {
      if (sigismember(&mask_before, sig) != sigismember(&mask_after, sig)) {
        rk::printf("mask of %d changed; ", sig);
      }
    }
    rk::printf("result %d", status);
    return 0;
  });
  EXPECT_EQ(ch.wait(), 0);
  EXPECT_EQ(ch.output(), "result 0");

  std::string status = rktest::read_file(at("{d}/status"));
  unsigned long long blocked = sigset_line(status, "SigBlk");
  unsigned long long ignored = sigset_line(status, "SigIgn");
  EXPECT_TRUE(has(blocked, SIGUSR1)) << "the caller's mask";
  EXPECT_FALSE(has(blocked, rk::host::tick_signal())) << "the tick is not the command's";
  EXPECT_FALSE(has(blocked, SIGTERM) || has(blocked, SIGHUP) || has(blocked, SIGCHLD));
  EXPECT_TRUE(has(ignored, SIGHUP)) << "ignored from the start: stays ignored";
  // The caller ignores SIGINT and SIGQUIT while it waits, and an ignored signal would survive
  // exec, so this shows that the command does not inherit that.
  EXPECT_FALSE(has(ignored, SIGINT) || has(ignored, SIGQUIT) || has(ignored, SIGTERM));
}

TEST_F(System, StatusSurvivesACallerThatIgnoresChildren) {
  forked ch(console::pipe, [] {
    // With SIGCHLD ignored the kernel discards the status of an ended child and waitpid fails with
    // ECHILD, so the 3 can come back only if system() changes this for the wait. The check after
    // the call shows that the caller's setting is in place again.
    signal(SIGCHLD, SIG_IGN);
    setenv("COMSPEC", "/bin/sh", 1);
    int status = rk::system("exit 3");
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    rk::printf("result %d%s", status, now.sa_handler == SIG_IGN ? "" : ", SIGCHLD changed");
    return 0;
  });
  EXPECT_EQ(ch.wait(), 0);
  EXPECT_EQ(ch.output(), "result 3");
}

}  // namespace
