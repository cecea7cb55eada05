// Every program's standard streams as a hostile start leaves them: one of them
// closed (the file it opens next, the trace or the file it patches, must not
// become stdout or stderr), or stdout that cannot be written (the failure must
// show in the status and on stderr).
#include <gtest/gtest.h>

#include <cstdio>

#include "files.h"
#include "tools_fixture.h"

namespace {

const std::string patchee = "xxxxxxxxxxxxxxxxxxxxxxxxx";

struct program_case {
  const char* what;
  std::vector<std::string> argv;
  std::string patched;  // the file it patches afterwards; empty: the trace is the victim
};

// Only whole trace lines, one per access.
bool only_trace_lines(const std::string& text) {
  return rktest::all_lines_match(text, TRACE_LINE) && text.back() == '\n';
}

// argv run through the shell with a redirection applied first (after setup).
std::vector<std::string> redirected(const std::string& redirection,
                                    const std::vector<std::string>& argv,
                                    const std::string& setup = "") {
  std::vector<std::string> sh = {"/bin/sh", "-c", setup + "exec \"$0\" \"$@\" " + redirection,
                                 rktest::bin_dir() + "/" + argv[0]};
  sh.insert(sh.end(), argv.begin() + 1, argv.end());
  return sh;
}

class ClosedDescriptor : public SimTest {};

TEST_F(ClosedDescriptor, NeverTakenByAFileTheProgramOpens) {
  std::string target = dir + "/target.dat";
  std::string trace = dir + "/trace";
  // The command writes to stderr and reads stdin, so whatever it inherits shows.
  const std::string command = "cat; echo from-the-command >&2";
  const program_case programs[] = {
      {"ratepin1", {"ratepin1", command}, ""},
      {"ratepin2", {"ratepin2", command}, ""},
      {"rateshow1", {"rateshow1"}, ""},
      {"rateshow2", {"rateshow2"}, ""},
      {"spdset38", {"spdset38", target}, "xxxxxxxxxxxxx3840038400xx"},
      {"spdset19", {"spdset19", target}, "xxxxxxxxxxxxx1920019200xx"},
      {"pcsim", {"pcsim", "inb", "0x2f8"}, ""},
  };
  const char* closings[] = {"<&-", ">&-", "2>&-"};
  for (const auto& p : programs) {
    // What the program writes with every descriptor open.
    rktest::write_file(target, patchee);
    auto reference = run(p.argv);
    ASSERT_EQ(reference.status, 0) << p.what << reference.err;
    for (int fd = 0; fd < 3; fd++) {
      SCOPED_TRACE(std::string(p.what) + " " + closings[fd]);
      rktest::write_file(target, patchee);
      rktest::write_file(trace, "");
      rktest::options o = opt;
      o.env["RATEKIT_TRACE"] = trace;
      o.unset.clear();
      auto r = rktest::run(redirected(closings[fd], p.argv), o);
      EXPECT_EQ(r.status, 0) << r.err;
      if (fd != 1) {
        EXPECT_EQ(r.out, reference.out);
      }
      if (fd != 2) {
        EXPECT_EQ(r.err, reference.err);
      }
      if (!p.patched.empty()) {
        EXPECT_EQ(rktest::read_file(target), p.patched);
      } else {
        std::string text = rktest::read_file(trace);
        EXPECT_TRUE(only_trace_lines(text)) << text.substr(0, 400);
      }
    }
  }
}

class UnwritableStdout : public SimTest {};

// The text is lost, so the run is not a success: one line says why. The lock
// still runs its command to the end and removes its guard before it says so; a
// failure status of the run's own stands.
TEST_F(UnwritableStdout, IsOneLineOnStderrAndNoSuccess) {
  std::string ran = dir + "/ran";
  // A pipe whose reader has left, for a program that ignores SIGPIPE: the shell
  // opens a FIFO both ways, takes a write end and closes the only read end.
  std::string fifo = dir + "/fifo";
  const std::string no_reader =
      "trap '' PIPE; mkfifo " + fifo + "; exec 4<>" + fifo + " 5>" + fifo + " 4<&-; ";
  struct output_case {
    std::vector<std::string> argv;
    bool pipe;  // the pipe without a reader; else /dev/full
    int status;
  };
  const output_case cases[] = {
      {{"rateshow1"}, false, 1},
      {{"rateshow2"}, false, 1},
      {{"ratepin1", "touch " + ran}, false, 1},
      {{"ratepin2", "touch " + ran}, false, 1},
      {{"ratepin2", "touch " + ran + "; exit 3"}, false, 3},
      {{"spdset38", dir + "/missing"}, false, 1},
      {{"pcsim", "show"}, false, 1},
      {{"rateshow2"}, true, 1},
      {{"ratepin2", "touch " + ran}, true, 1},
  };
  for (const auto& c : cases) {
    std::string tool = c.argv[0];
    SCOPED_TRACE(tool + (c.pipe ? " to a pipe without a reader" : " to /dev/full"));
    std::remove(ran.c_str());
    std::remove(fifo.c_str());
    auto r = rktest::run(
        c.pipe ? redirected(">&5 5>&-", c.argv, no_reader) : redirected(">/dev/full", c.argv), opt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, tool + ": standard output: " +
                         (c.pipe ? "Broken pipe" : "No space left on device") + "\n");
    if (tool.rfind("ratepin", 0) == 0) {
      EXPECT_TRUE(rktest::exists(ran)) << "the command ran to its end";
      EXPECT_EQ(pcsim({"inb", "0x2fb"}).out, "3\n") << "LCR as the lock found it";
    }
  }
}

}  // namespace
