// RATEKIT_TRACE as a hostile neighbour or a faulty reader would have it: a
// planted link or file in a shared directory, a FIFO nobody reads, a reader that
// leaves. The trace is never turned against its user, and never ends or stalls
// a tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "files.h"
#include "pty.h"
#include "tools_fixture.h"

namespace {

constexpr uid_t other = 65534;  // another user: the one who plants things

class Trace : public SimTest {
 protected:
  rktest::result traced(const std::string& trace, const std::vector<std::string>& argv) {
    rktest::options o = opt;
    o.unset.clear();
    o.env["RATEKIT_TRACE"] = trace;
    o.timeout_s = 10;
    return rktest::run(argv, o);
  }
};

// The victim's own private file, and a name for it in a shared directory.
TEST_F(Trace, WhatOthersPlantInASharedDirectoryIsNotAppendedTo) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to plant files owned by another user";
  }
  std::string victim = dir + "/private";
  enum kind { symlink_to_it, hard_link_to_it, file_of_other };
  struct plant_case {
    const char* what;
    mode_t dir_mode;
    uid_t dir_owner;
    kind planted;
    uid_t owner;  // of the link or file planted
    bool used;
  };
  const plant_case cases[] = {
      {"another's symlink, sticky directory", 01777, 0, symlink_to_it, other, false},
      {"another's symlink, writable directory", 0777, 0, symlink_to_it, other, false},
      {"own symlink, sticky directory", 01777, 0, symlink_to_it, 0, true},
      // Not sticky: anyone could swap the link between the look and the open.
      {"own symlink, writable directory", 0777, 0, symlink_to_it, 0, false},
      {"the directory owner's symlink", 01777, other, symlink_to_it, other, true},
      {"another's symlink, private directory", 0755, 0, symlink_to_it, other, true},
      {"a hard link to the victim's file", 01777, 0, hard_link_to_it, 0, false},
      {"another's file, sticky directory", 01777, 0, file_of_other, other, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rktest::write_file(victim, "secret\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    std::string shared = dir + "/shared" + std::to_string(n++);
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.dir_mode), 0);
    ASSERT_EQ(chown(shared.c_str(), c.dir_owner, c.dir_owner), 0);
    std::string trace = shared + "/trace";
    std::string target = victim;
    if (c.planted == symlink_to_it) {
      ASSERT_EQ(symlink(victim.c_str(), trace.c_str()), 0);
      ASSERT_EQ(lchown(trace.c_str(), c.owner, c.owner), 0);
    } else if (c.planted == hard_link_to_it) {
      ASSERT_EQ(link(victim.c_str(), trace.c_str()), 0);
    } else {
      rktest::write_file(trace, "");
      ASSERT_EQ(chown(trace.c_str(), c.owner, c.owner), 0);
      target = trace;
    }
    auto r = traced(trace, {"rateshow2"});
    if (c.used) {
      EXPECT_EQ(r.status, 0) << r.err;
      std::string text = rktest::read_file(target);
      ASSERT_EQ(text.rfind("secret\n", 0), 0u);
      EXPECT_TRUE(rktest::all_lines_match(text.substr(7), TRACE_LINE)) << text;
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("rateshow2: trace file " + trace + ": ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("shared directory"), std::string::npos) << r.err;
      EXPECT_EQ(rktest::read_file(target), c.planted == file_of_other ? "" : "secret\n");
    }
  }
}

// A terminal or pipe (/dev/stderr) and a regular file keep working; a new file
// is the user's alone; a machine that is refused makes no trace file.
TEST_F(Trace, OrdinaryTargetsWorkAndANewFileIsPrivate) {
  auto to_stderr = traced("/dev/stderr", {"rateshow2"});
  EXPECT_EQ(to_stderr.status, 0);
  EXPECT_TRUE(rktest::all_lines_match(to_stderr.err, TRACE_LINE)) << to_stderr.err;

  std::string file = dir + "/new-trace";
  auto r = traced(file, {"rateshow2"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(rktest::all_lines_match(rktest::read_file(file), TRACE_LINE));

  std::string unused = dir + "/unused-trace";
  std::string bad_state = dir + "/not-a-machine";
  rktest::write_file(bad_state, "not a machine");
  ASSERT_EQ(chmod(bad_state.c_str(), 0600), 0);
  opt.env["RATEKIT_SIM"] = bad_state;
  EXPECT_EQ(traced(unused, {"rateshow2"}).status, 2);
  EXPECT_FALSE(rktest::exists(unused)) << "the trace was opened before the state file's checks";
}

TEST_F(Trace, AFifoNobodyReadsIsRefusedAtOnce) {
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto r = traced(fifo, {"rateshow2"});
  EXPECT_EQ(r.status, 2) << "status 137: it waited for a reader";
  EXPECT_EQ(r.err, "rateshow2: trace file " + fifo + ": No such device or address\n");
  EXPECT_EQ(r.out, "");
}

// The lock's banner makes a flood of lines; a terminal read as it comes gets
// every one of them, though its writes are non-blocking.
TEST_F(Trace, ATerminalThatKeepsReadingGetsEveryLine) {
  rktest::pty terminal;
  std::atomic<bool> done{false};
  std::string seen;
  std::thread reader([&] {
    while (!done) {
      seen += terminal.drain();
      usleep(1000);
    }
    seen += terminal.drain();
  });
  auto r = traced(terminal.path(), {"ratepin2", "true"});
  done = true;
  reader.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string lines;
  for (char ch : seen) {
    if (ch != '\r') {  // the terminal's own output processing
      lines += ch;
    }
  }
  EXPECT_TRUE(rktest::all_lines_match(lines, TRACE_LINE)) << lines.substr(0, 400);
  EXPECT_GT(lines.size(), 10000u) << "the banner's accesses";
}

// The lock's trace into a FIFO whose reader never reads (the banner alone fills
// it) or leaves while the command runs, or into a standard error that is such a
// FIFO (the line saying so then fails too): the lock runs its command to the end
// and says once, where it can, that tracing stopped.
TEST_F(Trace, AReaderThatStallsOrLeavesStopsOnlyTheTrace) {
  ASSERT_EQ(pcsim({"divisor", "COM2", "3"}).status, 0);  // a banner of a known size
  struct reader_case {
    const char* what;
    bool leaves;
    bool via_stderr;
    std::string why;  // in the line on stderr
  };
  const reader_case cases[] = {
      {"the reader never reads", false, false, "its reader took nothing for 100 ms"},
      {"the reader leaves", true, false, "Broken pipe"},
      {"standard error's reader leaves", true, true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string fifo = dir + "/fifo" + std::to_string(n++);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    if (c.leaves && fcntl(reader, F_SETPIPE_SZ, 1 << 20) < (1 << 20)) {
      close(reader);
      GTEST_SKIP() << "no room for a whole banner's trace in a pipe";
    }
    rktest::options o = opt;
    o.unset.clear();
    o.env["RATEKIT_TRACE"] = c.via_stderr ? "/dev/stderr" : fifo;
    o.timeout_s = 20;
    std::string command = c.leaves ? "sleep 1" : "true";
    auto child = c.via_stderr ? rktest::start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + fifo,
                                               rktest::bin_dir() + "/ratepin2", command},
                                              o)
                              : rktest::start({"ratepin2", command}, o);
    if (c.leaves) {
      usleep(300000);
      close(reader);
    }
    auto r = rktest::finish(child);
    if (!c.leaves) {
      close(reader);
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.via_stderr
                         ? ""
                         : "ratepin2: trace file " + fifo + ": " + c.why + ": tracing stopped\n");
    EXPECT_NE(r.out.find("monitoring disabled"), std::string::npos) << r.out;
  }
}

}  // namespace
