// One machine shared by several processes: address decoding, the CPU lock across
// processes (also when its holder is killed), the transmitter on the real clock
// and the access trace.
#include "sim/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "ports.h"
#include "sim/trace.h"
#include "sim_fixture.h"

namespace {

using namespace rk;
using namespace rk::sim;
using simtest::child;
using simtest::wait_for;

struct shared_machine : simtest::sim_fixture {
  // A child process's body that first attaches the machine for itself: 1 when it
  // cannot, else what `body` makes of it.
  template <class F>
  auto on_machine(F body) {
    return [this, body]() -> int {
      std::string error;
      auto own = machine::attach(where, nullptr, error);
      return own == nullptr ? 1 : body(*own);
    };
  }
};

// The tools' latch sequence, inside a lock the caller holds.
void set_divisor(machine& m, std::uint16_t base, std::uint16_t d) {
  std::uint8_t saved = m.in(base + UART_LCR);
  m.out(base + UART_LCR, UART_LCR_DLAB);
  m.out(base + UART_DLL, std::uint8_t(d & 0xFF));
  m.out(base + UART_DLM, std::uint8_t(d >> 8));
  m.out(base + UART_LCR, saved);
}

std::uint16_t read_divisor(machine& m, std::uint16_t base) {
  std::uint8_t saved = m.in(base + UART_LCR);
  m.out(base + UART_LCR, UART_LCR_DLAB);
  std::uint16_t d = std::uint16_t(m.in(base + UART_DLM) << 8 | m.in(base + UART_DLL));
  m.out(base + UART_LCR, saved);
  return d;
}

TEST_F(shared_machine, FirstAttachCreatesAPrivateFileInPowerOnState) {
  auto m = attach();
  ASSERT_NE(m, nullptr);
  struct stat st;
  ASSERT_EQ(stat(where.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, off_t(sizeof(pc_state)));
  m->lock();
  for (int n = 1; n <= 4; n++) {
    EXPECT_EQ(read_divisor(*m, com_base(n)), 12) << "COM" << n;
    EXPECT_EQ(m->in(com_base(n) + UART_LCR), 0x03);
    EXPECT_EQ(m->in(com_base(n) + UART_LSR), 0x60);
  }
  m->unlock();
}

TEST_F(shared_machine, UartsAtTheirBasesAndNothingElse) {
  auto m = attach();
  ASSERT_NE(m, nullptr);
  m->lock();
  const std::uint16_t bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  for (int n = 1; n <= 4; n++) {
    EXPECT_EQ(com_base(n), bases[n - 1]);
    m->out(bases[n - 1] + UART_SCR, std::uint8_t(0x10 + n));
  }
  for (int n = 1; n <= 4; n++) {
    EXPECT_EQ(m->in(bases[n - 1] + UART_SCR), 0x10 + n) << "COM" << n;
  }
  // Just outside each UART, and far away.
  const std::uint16_t unmapped[] = {0x000, 0x080, 0x2E7, 0x2F0,  0x300,
                                    0x3E0, 0x3F0, 0x400, 0x13F8, 0xFFFF};
  std::vector<unsigned char> before(sizeof(pc_state::com));
  std::memcpy(before.data(), &m->com(0), before.size());
  for (std::uint16_t port : unmapped) {
    EXPECT_EQ(m->in(port), 0xFF) << std::hex << port;
    m->out(port, 0x80);
    m->out(port, 0x00);
  }
  EXPECT_EQ(std::memcmp(before.data(), &m->com(0), before.size()), 0)
      << "a write to an unmapped port changed a UART";
  m->unlock();
}

TEST_F(shared_machine, TwoProcessesSeeOneMachine) {
  auto m = attach();
  ASSERT_NE(m, nullptr);
  pid_t writer = child(on_machine([&](machine& own) {
    own.lock();
    own.out(COM3 + UART_SCR, 0x5A);
    set_divisor(own, COM3, 0x0203);
    own.unlock();
    return 0;
  }));
  ASSERT_EQ(wait_for(writer), 0);
  m->lock();
  EXPECT_EQ(m->in(COM3 + UART_SCR), 0x5A);
  EXPECT_EQ(read_divisor(*m, COM3), 0x0203);
  m->out(COM3 + UART_SCR, 0xA5);
  m->unlock();
  pid_t reader = child(on_machine([&](machine& own) {
    own.lock();
    int v = own.in(COM3 + UART_SCR);
    own.unlock();
    return v == 0xA5 ? 0 : 2;
  }));
  EXPECT_EQ(wait_for(reader), 0);
}

// Processes that attach at the same moment to a machine nobody created yet all
// end up on one file.
TEST_F(shared_machine, SimultaneousFirstAttachesShareOneFile) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  constexpr int N = 8;
  std::vector<pid_t> kids;
  for (int i = 0; i < N; i++) {
    kids.push_back(child([&] {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) {  // the parent closes the pipe: go
        return 3;
      }
      std::string error;
      auto own = machine::attach(where, nullptr, error);
      if (own == nullptr) {
        return 1;
      }
      own->lock();
      own->out(COM1 + UART_THR, std::uint8_t('a' + i));
      own->unlock();
      return 0;
    }));
  }
  close(go[0]);
  close(go[1]);
  for (pid_t k : kids) {
    EXPECT_EQ(wait_for(k), 0);
  }
  auto m = attach();
  ASSERT_NE(m, nullptr);
  m->lock();
  EXPECT_EQ(m->com(0).sent, std::uint64_t(N)) << "some processes worked on a file of their own";
  m->unlock();
  EXPECT_EQ(simtest::read_file(dir + "/pc").size(), sizeof(pc_state));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"pc"}) << "temporary files left behind";
}

// Read-modify-write of the 16-bit latch from two processes at once: with every
// access and every locked section atomic, no increment is lost.
TEST_F(shared_machine, LockedSectionsOfTwoProcessesDoNotInterleave) {
  constexpr int PER_CHILD = 5000;
  auto m = attach();
  ASSERT_NE(m, nullptr);
  auto hammer = on_machine([&](machine& own) {
    for (int i = 0; i < PER_CHILD; i++) {
      own.lock();
      set_divisor(own, COM2, std::uint16_t(read_divisor(own, COM2) + 1));
      own.unlock();
    }
    return 0;
  });
  pid_t a = child(hammer, 60);
  pid_t b = child(hammer, 60);
  EXPECT_EQ(wait_for(a), 0);
  EXPECT_EQ(wait_for(b), 0);
  m->lock();
  EXPECT_EQ(read_divisor(*m, COM2), std::uint16_t(12 + 2 * PER_CHILD));
  EXPECT_EQ(m->in(COM2 + UART_LCR), 0x03);
  m->unlock();
}

// While one process holds the lock (a masked section) another's access waits:
// it sees the section's last write, never one from its middle.
TEST_F(shared_machine, MaskedSectionKeepsAnotherProcessOut) {
  auto m = attach();
  ASSERT_NE(m, nullptr);
  int inside[2];
  ASSERT_EQ(pipe(inside), 0);
  pid_t holder = child(on_machine([&](machine& own) {
    own.lock();
    own.out(COM2 + UART_SCR, 1);
    if (write(inside[1], "x", 1) != 1) {
      return 2;
    }
    usleep(100 * 1000);  // long enough for the parent to try its access
    own.out(COM2 + UART_SCR, 2);
    own.unlock();
    return 0;
  }));
  char c;
  ASSERT_EQ(read(inside[0], &c, 1), 1);
  std::int64_t t0 = monotonic_ns();
  m->lock();
  int seen = m->in(COM2 + UART_SCR);
  m->unlock();
  std::int64_t waited = monotonic_ns() - t0;
  EXPECT_EQ(seen, 2) << "the access fell inside the other process's masked section";
  EXPECT_GT(waited, 50 * 1000 * 1000) << "the access did not wait for the section";
  EXPECT_EQ(wait_for(holder), 0);
  close(inside[0]);
  close(inside[1]);
}

// A holder killed in the middle of a latch update: the next process recovers the
// lock, with LCR put back as the dead section found it (DLAB clear, so THR reaches
// the transmitter again); the dead process's other writes stay, and the
// recovery is recorded.
TEST_F(shared_machine, ProcessKilledHoldingTheLockDoesNotLeaveItLockedOrHalfDone) {
  auto m = attach();
  ASSERT_NE(m, nullptr);
  m->lock();
  m->out(COM2 + UART_LCR, 0x1B);  // 8E1: what the dead section finds
  m->unlock();
  int inside[2];
  ASSERT_EQ(pipe(inside), 0);
  pid_t holder = child(on_machine([&](machine& own) {
    own.lock();
    own.out(COM2 + UART_LCR, UART_LCR_DLAB);  // killed in the middle of a latch update
    own.out(COM2 + UART_DLL, 3);
    if (write(inside[1], "x", 1) != 1) {
      return 2;
    }
    pause();
    return 0;
  }));
  char c;
  ASSERT_EQ(read(inside[0], &c, 1), 1);
  kill(holder, SIGKILL);
  ASSERT_EQ(wait_for(holder), 128 + SIGKILL);
  // Twice, from processes that would hang (SIGALRM) on a lock left held: the
  // first one recovers the lock, the second proves it stayed usable.
  for (int round = 0; round < 2; round++) {
    pid_t next = child(on_machine([&](machine& own) {
                         own.lock();
                         int lcr = own.in(COM2 + UART_LCR);
                         own.unlock();
                         return lcr == 0x1B ? 0 : 2;
                       }),
                       5);
    ASSERT_EQ(wait_for(next), 0) << "round " << round << ": the lock stayed held or half done";
  }
  m->lock();
  EXPECT_EQ(read_divisor(*m, COM2), 3) << "the dead process's latch write is kept";
  const cpu_lock& l = m->cpu();
  EXPECT_EQ(l.restored, 1u << 1) << "COM2 alone was put back";
  EXPECT_EQ(l.restored_from[1], UART_LCR_DLAB);
  EXPECT_EQ(l.restored_to[1], 0x1B);
  EXPECT_EQ(l.dead_holder, std::uint32_t(holder));
  m->unlock();
  close(inside[0]);
  close(inside[1]);
}

// From the LCR write that sets DLAB to the one that clears it, the machine stays
// with the process between its accesses. Left open, it holds another process out
// for LATCH_HOLD_NS at most, and DLAB stays as it was left; closed in time, the
// other process gets in after it and never sees the middle.
TEST_F(shared_machine, LatchSequenceIsWholeAndItsHoldIsBounded) {
  auto m = attach();
  ASSERT_NE(m, nullptr);
  auto lcr_seen_by_another = [&](std::uint8_t want) {
    return child(on_machine([&, want](machine& own) {
      own.lock();
      int lcr = own.in(COM2 + UART_LCR);
      own.unlock();
      return lcr == want ? 0 : 2;
    }));
  };

  m->lock();
  m->out(COM2 + UART_LCR, UART_LCR_DLAB);
  m->unlock();
  std::int64_t t0 = monotonic_ns();
  EXPECT_EQ(wait_for(lcr_seen_by_another(UART_LCR_DLAB)), 0);
  std::int64_t waited = monotonic_ns() - t0;
  EXPECT_GE(waited, LATCH_HOLD_NS) << "the open sequence did not keep the machine";
  EXPECT_LT(waited, LOCK_WAIT_NS) << "the open sequence held the other process out too long";

  m->lock();
  m->out(COM2 + UART_LCR, 0x03);
  m->unlock();
  m->lock();
  m->out(COM2 + UART_LCR, UART_LCR_DLAB);
  m->unlock();
  pid_t other = lcr_seen_by_another(0x03);
  usleep(5 * 1000);  // well inside the bound, so the other process waits for the end
  m->lock();
  m->out(COM2 + UART_DLL, 3);
  m->out(COM2 + UART_LCR, 0x03);
  m->unlock();
  EXPECT_EQ(wait_for(other), 0) << "another process's access fell inside the sequence";
}

// On the shared clock: at the slowest rate the transmitter is still busy right
// after a write; at the fastest it becomes ready, and not before its time.
TEST_F(shared_machine, TransmitterTimingOnTheRealClock) {
  auto m = attach();
  ASSERT_NE(m, nullptr);
  m->lock();
  set_divisor(*m, COM4, 65535);
  m->out(COM4 + UART_THR, 'S');
  EXPECT_EQ(m->in(COM4 + UART_LSR), 0x00);
  m->unlock();

  m->lock();
  m->reset();
  set_divisor(*m, COM4, 1);
  std::int64_t before = monotonic_ns();
  m->out(COM4 + UART_THR, 'F');
  m->unlock();
  const std::int64_t char_ns = 86805;  // 8N1 at 115200
  std::uint8_t lsr = 0;
  std::int64_t ready_at = before;
  while (lsr == 0 && ready_at - before < 2000000000) {
    m->lock();
    lsr = m->in(COM4 + UART_LSR);
    m->unlock();
    ready_at = monotonic_ns();  // taken after the read, so no earlier than it
  }
  EXPECT_EQ(lsr, UART_LSR_THRE | UART_LSR_TEMT);
  EXPECT_GE(ready_at - before, char_ns);
}

TEST(trace_format, Widths) {
  struct {
    pid_t pid;
    op kind;
    std::uint16_t port;
    std::uint8_t value;
    const char* line;
  } cases[] = {
      {4242, op::in, 0x2FB, 0x03, "4242 in 0x2fb 0x03\n"},
      {1, op::out, 0x2FB, 0x80, "1 out 0x2fb 0x80\n"},
      {99999999, op::out, 0x000, 0x00, "99999999 out 0x000 0x00\n"},
      {7, op::in, 0xFFFF, 0xFF, "7 in 0xffff 0xff\n"},
      {7, op::in, 0x80, 0x0A, "7 in 0x080 0x0a\n"},
  };
  for (const auto& c : cases) {
    char line[TRACE_LINE_MAX];
    std::size_t n = format_trace(line, c.pid, c.kind, c.port, c.value);
    EXPECT_EQ(std::string(line, n), c.line);
  }
}

// Every process's accesses, unmapped ones included, go to one trace in order;
// display reads (com()) and reset are not accesses.
TEST_F(shared_machine, TraceHoldsEveryProcesssAccesses) {
  std::string trace = dir + "/trace";
  auto m = attach(trace.c_str());
  ASSERT_NE(m, nullptr);
  m->lock();
  m->out(COM2 + UART_LCR, 0x80);
  m->unlock();
  pid_t other = child([&] {
    std::string error;
    auto own = machine::attach(where, trace.c_str(), error);
    if (own == nullptr) {
      return 1;
    }
    own->lock();
    own->in(COM2 + UART_LCR);
    own->unlock();
    return 0;
  });
  ASSERT_EQ(wait_for(other), 0);
  m->lock();
  m->in(0x100);
  (void)m->com(1).sent;
  m->reset();
  m->unlock();
  std::string me = std::to_string(getpid()), them = std::to_string(other);
  EXPECT_EQ(simtest::lines_of(simtest::read_file(trace)),
            (std::vector<std::string>{me + " out 0x2fb 0x80", them + " in 0x2fb 0x80",
                                      me + " in 0x100 0xff"}));
}

// The timeline of a port written by two processes: each event with its writer's
// pid, on the shared clock, in order; a read of the latch records nothing, and a
// reset empties it.
TEST_F(shared_machine, TimelineHoldsEveryProcesssChanges) {
  auto m = attach();
  ASSERT_NE(m, nullptr);
  std::int64_t before = monotonic_ns();
  pid_t other = child(on_machine([&](machine& own) {
    own.lock();
    set_divisor(own, COM2, 0x0180);
    own.unlock();
    return 0;
  }));
  ASSERT_EQ(wait_for(other), 0);
  m->lock();
  read_divisor(*m, COM2);
  set_divisor(*m, COM2, 3);
  set_divisor(*m, COM2, 3);
  m->unlock();
  std::int64_t after = monotonic_ns();

  const timeline& t = m->line_timeline(1);
  ASSERT_EQ(timeline_kept(t), 3u);
  struct {
    pid_t pid;
    std::uint16_t divisor;
    std::uint8_t what;
  } want[] = {{other, 0x0180, EVENT_CHANGED},
              {getpid(), 3, EVENT_CHANGED | EVENT_LATCH3},
              {getpid(), 3, EVENT_LATCH3}};
  std::int64_t last = before;
  for (std::uint32_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const line_event& e = timeline_event(t, i);
    EXPECT_EQ(e.pid, want[i].pid);
    EXPECT_EQ(e.divisor, want[i].divisor);
    EXPECT_EQ(e.format, 0x03);
    EXPECT_EQ(e.what, want[i].what);
    EXPECT_GE(e.ns, last);
    EXPECT_LE(e.ns, after);
    last = e.ns;
  }
  EXPECT_EQ(timeline_kept(m->line_timeline(0)), 0u) << "COM1 was not written";

  m->lock();
  m->reset();
  m->unlock();
  EXPECT_EQ(timeline_kept(t), 0u);
}

TEST_F(shared_machine, TraceThatCannotBeOpenedIsRefused) {
  std::string error;
  std::string trace = dir + "/no/such/trace";
  EXPECT_EQ(machine::attach(where, trace.c_str(), error), nullptr);
  EXPECT_EQ(error, "trace file " + trace + ": No such file or directory");
}

}  // namespace
