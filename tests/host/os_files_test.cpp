// File services: an existing file is patched in place and never created or
// truncated; failures are -1, a write cut short by a limit is its partial count,
// and a signal never cuts a read or a write short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "forked.h"
#include "os.h"
#include "process.h"

using rktest::console;
using rktest::forked;

namespace {

class Files : public testing::Test {
 protected:
  std::string dir_ = rktest::temp_dir();
  std::string path(const char* name) const { return dir_ + "/" + name; }
};

constexpr unsigned RDWR = rk::OPEN_RDWR | rk::OPEN_BINARY;

TEST_F(Files, OpenNeverCreates) {
  EXPECT_EQ(rk::open(path("missing").c_str(), RDWR), -1);
  EXPECT_NE(access(path("missing").c_str(), F_OK), 0);
  EXPECT_EQ(rk::open(nullptr, RDWR), -1);
}

TEST_F(Files, PatchesInPlaceWithoutTruncating) {
  rktest::write_file(path("data"), "0123456789", 0644);
  int h = rk::open(path("data").c_str(), RDWR);
  ASSERT_GE(h, 0);
  EXPECT_EQ(rk::lseek(h, 3, rk::SEEK_FROM_START), 3);
  EXPECT_EQ(rk::write(h, "abc", 3), 3);
  EXPECT_EQ(rk::lseek(h, 8, rk::SEEK_FROM_START), 8);
  EXPECT_EQ(rk::write(h, "XYZ", 3), 3) << "past the end: the file grows";

  char buf[16] = "...............";
  EXPECT_EQ(rk::lseek(h, 0, rk::SEEK_FROM_START), 0);
  EXPECT_EQ(rk::read(h, buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf, 11), "012abc67XYZ");
  buf[0] = '#';
  EXPECT_EQ(rk::read(h, buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], '#') << "the end of the file leaves the buffer alone";
  EXPECT_EQ(rk::close(h), 0);
  EXPECT_EQ(rktest::read_file(path("data")), "012abc67XYZ");
  EXPECT_EQ(rk::close(h), -1);
}

TEST_F(Files, AFullDeviceStoresNothing) {
  int h = rk::open("/dev/full", RDWR);
  ASSERT_GE(h, 0);
  EXPECT_EQ(rk::write(h, "38400", 5), -1);
  rk::close(h);
}

TEST_F(Files, ASizeLimitGivesTheShortCountThenMinusOne) {
  rktest::write_file(path("limited"), "", 0644);
  std::string name = path("limited");
  forked ch(console::pipe, [&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    char buf[150] = {};
    int h = rk::open(name.c_str(), RDWR);
    int first = rk::write(h, buf, sizeof buf);
    int second = rk::write(h, buf, 10);
    rk::printf("%d %d", first, second);
    return 0;
  });
  EXPECT_EQ(ch.wait(), 0);
  EXPECT_EQ(ch.output(), "100 -1");
}

// A child that takes a signal every millisecond, with no SA_RESTART, while it
// reads or writes a pipe; each signal taken is reported on the pipe `taken`.
int g_taken = -1;

void on_alarm(int) {
  int saved = errno;
  (void)!::write(g_taken, "s", 1);
  errno = saved;
}

void start_alarms(int taken) {
  g_taken = taken;
  fcntl(taken, F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  itimerval every{{0, 1000}, {0, 1000}};
  setitimer(ITIMER_REAL, &every, nullptr);
}

void stop_alarms() {
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
}

// Waits until the child has taken a few signals.
bool signals_taken(int taken) {
  char buf[3];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(taken, buf, sizeof buf - got);
    if (n <= 0) {
      return false;
    }
    got += size_t(n);
  }
  return true;
}

TEST(FilesUnderSignals, ReadWaitsThroughSignals) {
  int data[2], taken[2];
  ASSERT_EQ(pipe(data), 0);
  ASSERT_EQ(pipe(taken), 0);
  forked ch(console::pipe, [&] {
    start_alarms(taken[1]);
    char c = 0;
    int n = rk::read(data[0], &c, 1);
    stop_alarms();
    rk::printf("%d %c", n, c);
    return 0;
  });
  ::close(taken[1]);
  ASSERT_TRUE(signals_taken(taken[0]));
  ASSERT_EQ(::write(data[1], "x", 1), 1);
  EXPECT_EQ(ch.wait(), 0);
  EXPECT_EQ(ch.output(), "1 x");
  for (int fd : {data[0], data[1], taken[0]}) {
    ::close(fd);
  }
}

TEST(FilesUnderSignals, WriteStoresEverythingThroughSignals) {
  constexpr unsigned size = 1 << 20;  // many times what a pipe holds
  int taken[2];
  ASSERT_EQ(pipe(taken), 0);
  std::string text(size, '\0');
  for (unsigned i = 0; i < size; i++) {
    text[i] = char('a' + i % 23);
  }
  forked ch(console::pipe, [&] {
    start_alarms(taken[1]);
    int n = rk::write(STDOUT_FILENO, text.data(), size);
    stop_alarms();
    return n == int(size) ? 0 : 1;
  });
  ::close(taken[1]);
  // The parent reads nothing until the writer has been held up by signals.
  ASSERT_TRUE(signals_taken(taken[0]));
  EXPECT_EQ(ch.wait(), 0) << "write returned less than all";
  EXPECT_TRUE(ch.output() == text) << "got " << ch.output().size() << " bytes, not in order";
  ::close(taken[0]);
}

}  // namespace
