// The speed-field patchers end to end: file bytes before and after, console text
// and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "process.h"

using rktest::read_file;
using rktest::write_file;

namespace {

// Runs the two patchers as child processes on files in fresh temporary directories, then compares
// console text, exit status and the whole file afterwards. The tables share one layout: the first
// field is bytes 13 to 17, the second 18 to 22, and an L at byte 18 keeps the second from being
// written. Later tests make opens, seeks, reads, writes and the close fail, and check how much of
// the file had changed by then. Both tools are expected to print this same title, spdset19
// included.
const std::string title = "spdset38 - writes a speed text into a file's two speed fields\n";

std::string x(size_t n) {
  return std::string(n, 'x');
}
// The count constructor keeps NUL bytes as content; a string built from a plain literal would end
// at the first one.
std::string zeros(size_t n) {
  return std::string(n, '\0');
}

// One run: the complete file contents before and after, so a changed length or a stray byte
// outside the fields shows up too.
struct patch_case {
  const char* what;
  const char* tool;
  std::string before;
  std::string after;
};

// 0         1         2
// 0123456789012345678901234
// xxxxxxxxxxxxx3840038400xx
const patch_case patch_cases[] = {
    {"25 bytes", "spdset38", x(25), x(13) + "3840038400" + x(2)},
    {"L at 18 keeps the second field", "spdset38", x(18) + "L" + x(6), x(13) + "38400L" + x(6)},
    {"l at 18 does not", "spdset38", x(18) + "l" + x(6), x(13) + "3840038400" + x(2)},
    {"L at 19 does not", "spdset38", x(19) + "L" + x(5), x(13) + "3840038400" + x(2)},
    {"exactly 23 bytes", "spdset19", x(23), x(13) + "1920019200"},
    {"20 bytes grow to 23", "spdset38", x(20), x(13) + "3840038400"},
    {"19 bytes with L at 18", "spdset38", x(18) + "L", x(13) + "38400L"},
    {"18 bytes: no byte 18, both fields", "spdset38", x(18), x(13) + "3840038400"},
    {"13 bytes", "spdset38", x(13), x(13) + "3840038400"},
    {"5 bytes: the gap is zeros", "spdset38", "abcde", "abcde" + zeros(8) + "3840038400"},
    {"empty file", "spdset19", "", zeros(13) + "1920019200"},
    {"already patched", "spdset38", x(13) + "3840038400" + x(4), x(13) + "3840038400" + x(4)},
    {"spdset19 over spdset38", "spdset19", x(13) + "3840038400" + x(4),
     x(13) + "1920019200" + x(4)},
    {"spdset19 over spdset38 with L", "spdset19", x(13) + "38400L8400" + x(4),
     x(13) + "19200L8400" + x(4)},
    {"binary bytes pass untranslated", "spdset38", std::string("\r\n\x1a\xff", 4) + zeros(21),
     std::string("\r\n\x1a\xff", 4) + zeros(9) + "3840038400" + zeros(2)},
};

TEST(Spdset, PatchesTheSpeedFields) {
  std::string dir = rktest::temp_dir();
  for (const auto& c : patch_cases) {
    SCOPED_TRACE(c.what);
    // All rows reuse this path, so each depends on write_file replacing what the previous row
    // left, even when the new content is shorter.
    std::string path = dir + "/target.dat";
    write_file(path, c.before);
    auto r = rktest::run({c.tool, path});
    EXPECT_EQ(r.out, title + "Opening " + path + "...");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path), c.after);
  }
}

TEST(Spdset, OnlyTheFirstArgumentAndNamesAsTheyStand) {
  std::string dir = rktest::temp_dir();
  // The dash and the space are in the last path component, and the -h passed below comes after the
  // file name; neither may be taken as an option or split the name.
  std::string odd = dir + "/-odd name.dat";
  std::string other = dir + "/other.dat";
  write_file(odd, x(25));
  write_file(other, x(25));
  auto r = rktest::run({"spdset38", odd, other, "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, title + "Opening " + odd + "...");
  EXPECT_EQ(read_file(odd), x(13) + "3840038400" + x(2));
  EXPECT_EQ(read_file(other), x(25));
}

TEST(Spdset, CannotOpen) {
  std::string dir = rktest::temp_dir();
  struct open_case {
    const char* what;
    std::vector<std::string> args;
    std::string shown;
  };
  // With no argument the name prints as (null), while an empty name prints as nothing, giving
  // "Opening ...Cannot open !".
  const open_case cases[] = {
      {"no argument", {}, "(null)"},
      {"empty name", {""}, ""},
      {"missing file", {dir + "/missing.dat"}, dir + "/missing.dat"},
      {"a directory", {dir}, dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {"spdset38"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = rktest::run(argv);
    EXPECT_EQ(r.out, title + "Opening " + c.shown + "...Cannot open " + c.shown + "!");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_FALSE(rktest::exists(dir + "/missing.dat")) << "a missing file is never created";
}

// Root ignores permission bits, so the read-only case runs as an unprivileged user.
TEST(Spdset, ReadOnlyFileIsNotOpenedAndKeepsItsBytes) {
  std::string dir = rktest::temp_dir();
  // The unprivileged user needs search permission on the directory. Without it both opens would
  // fail, and the read-only row would pass for the wrong reason.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::vector<std::string> as_user;
  if (geteuid() == 0) {
    // A trial run with /bin/true tells a machine where the user switch is impossible from a
    // failure of the tool itself.
    if (rktest::run(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"})
            .status != 0) {
      GTEST_SKIP() << "no unprivileged user to run as (setpriv to uid 65534 failed)";
    }
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // The modes show up in decimal in file names and traces: 0444 gives file292.dat and 0666 gives
  // file438.dat.
  for (mode_t mode : {mode_t(0444), mode_t(0666)}) {
    SCOPED_TRACE(mode);
    std::string path = dir + "/file" + std::to_string(mode) + ".dat";
    write_file(path, x(25));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    std::vector<std::string> argv = as_user;
    argv.push_back(rktest::bin_dir() + "/spdset38");
    argv.push_back(path);
    auto r = rktest::run(argv);
    if (mode == 0444) {
      EXPECT_EQ(r.out, title + "Opening " + path + "...Cannot open " + path + "!");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(read_file(path), x(25));
    } else {  // the same user can patch a writable file: the mode made the difference
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(path), x(13) + "3840038400" + x(2));
    }
  }
}

TEST(Spdset, WriteFailuresAreReportedAndFail) {
  // /dev/full opens, seeks and reads as zeros, but refuses writes. Byte 18 is therefore no L, both
  // fields are tried, and the message appears twice with nothing between.
  auto full = rktest::run({"spdset38", "/dev/full"});
  EXPECT_EQ(full.out,
            title + "Opening /dev/full...Error writing to /dev/fullError writing to /dev/full");
  EXPECT_EQ(full.status, 1);

  // A file-size limit of 15 bytes: the first field stores 2 of its 5 bytes, the
  // second none. Neither may pass as success.
  std::string dir = rktest::temp_dir();
  std::string path = dir + "/small.dat";
  write_file(path, x(10));
  // An ignored signal stays ignored across exec, so the write past the limit returns an error
  // instead of SIGXFSZ killing the tool. From 10 bytes, the seek to 13 leaves three zeros, and
  // only "38" fits below byte 15.
  auto r = rktest::run({"/usr/bin/prlimit", "--fsize=15:15", "--", "/bin/sh", "-c",
                        "trap '' XFSZ; exec \"$0\" \"$1\"", rktest::bin_dir() + "/spdset38", path});
  EXPECT_EQ(r.out,
            title + "Opening " + path + "...Error writing to " + path + "Error writing to " + path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(path), x(10) + zeros(3) + "38");
}

// A call that fails is never taken as a result: each failure injected into the
// calls on the target file (strace) is reported on the same line and fails the
// run, and nothing is written where a seek or read failed to say where or what.
TEST(Spdset, FailedCallsAreReportedAndWriteNothingMore) {
  if (!rktest::exists("/usr/bin/strace")) {
    GTEST_SKIP() << "no strace";
  }
  std::string dir = rktest::temp_dir();
  std::string path = dir + "/target.dat";
  const std::string with_l = x(18) + "L" + x(6);
  struct inject_case {
    const char* inject;
    std::string before;
    std::string message;  // after "Opening NAME..."
    int status;
    std::string after;
  };
  // A failed seek or read stops the work, leaving at most the first field written. A failed write
  // does not: with ENOSPC on the first, the second field still lands at byte 18. An interrupted
  // read is retried and the run succeeds, whereas a failed close fails the run although both
  // fields are in place.
  const inject_case cases[] = {
      {"read:error=EIO", with_l, "Error reading ", 1, x(13) + "38400L" + x(6)},
      {"read:error=EIO", x(25), "Error reading ", 1, x(13) + "38400" + x(7)},
      {"read:error=EINTR:when=1", x(25), "", 0, x(13) + "3840038400" + x(2)},
      {"lseek:error=ESPIPE:when=1", x(25), "Error seeking in ", 1, x(25)},
      {"lseek:error=EIO:when=2", x(25), "Error seeking in ", 1, x(13) + "38400" + x(7)},
      {"lseek:error=EIO:when=3", x(25), "Error seeking in ", 1, x(13) + "38400" + x(7)},
      {"write:error=EIO:when=2", x(25), "Error writing to ", 1, x(13) + "38400" + x(7)},
      {"write:error=ENOSPC:when=1", x(25), "Error writing to ", 1, x(18) + "38400" + x(2)},
      {"close:error=EIO", x(25), "Error closing ", 1, x(13) + "3840038400" + x(2)},
  };
  rktest::options opt;
  opt.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker cannot run under ptrace
  for (const auto& c : cases) {
    // Byte 18 is added because two rows inject the same read error and differ only in that byte.
    SCOPED_TRACE(c.inject + (" on " + c.before.substr(18, 1)));
    write_file(path, c.before);
    // -P limits injection to calls on the target, so the when= counts skip the program loader's
    // own reads. Sending strace's log to /dev/null keeps stderr empty for the check below.
    auto r = rktest::run({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", path, "-e",
                          std::string("inject=") + c.inject, rktest::bin_dir() + "/spdset38", path},
                         opt);
    std::string shown = c.message.empty() ? "" : c.message + path;
    EXPECT_EQ(r.out, title + "Opening " + path + "..." + shown);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(path), c.after);
  }
}

// A FIFO opens, but cannot seek: nothing may be written into it.
TEST(Spdset, FifoIsNotWrittenThrough) {
  std::string dir = rktest::temp_dir();
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The read end is opened first and without blocking; otherwise this open would wait for a
  // writer, and a write-only open by the tool would wait for a reader.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  rktest::options opt;
  opt.timeout_s = 10;
  auto r = rktest::run({"spdset38", fifo}, opt);
  EXPECT_EQ(r.out, title + "Opening " + fifo + "...Error seeking in " + fifo);
  EXPECT_EQ(r.status, 1);
  char byte;
  // Zero means end of file: the tool has exited and the pipe is empty. Anything it had written
  // would still be buffered, because this reader stayed open, and the read would return 1.
  EXPECT_EQ(read(reader, &byte, 1), 0) << "bytes were written into the FIFO";
  close(reader);
}

}  // namespace
