// A port's timeline on its own, with time and pid passed in: which register
// writes record an event and what it says, and the ring's bound.
#include "sim/timeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ports.h"
#include "sim/uart.h"

namespace {

using namespace rk;
using namespace rk::sim;

constexpr std::int32_t A = 100, B = 200;  // two writing processes
constexpr std::uint8_t SET = EVENT_CHANGED, LOCK = EVENT_CHANGED | EVENT_LATCH3,
                       HOLD = EVENT_LATCH3;

struct write_op {
  std::int32_t pid;
  std::uint16_t offset;
  std::uint8_t value;
};

struct want {
  std::size_t at;  // index of the write that records it
  std::int32_t pid;
  std::uint16_t divisor;
  std::uint8_t format;
  std::uint8_t what;
};

struct recorder {
  std::unique_ptr<uart> u = std::make_unique<uart>();
  std::unique_ptr<timeline> t = std::make_unique<timeline>();
  recorder() {
    uart_reset(*u);
    timeline_reset(*t, *u);
  }
  // What the machine does for every write: the UART takes it, then the timeline.
  void write(const write_op& w, std::int64_t now) {
    uart_write(*u, w.offset, w.value, now);
    timeline_note(*t, *u, w.offset, now, w.pid);
  }
};

// Write k happens at (k + 1) µs.
std::int64_t time_of(std::size_t k) {
  return std::int64_t(k + 1) * 1000;
}

// The lock's latch sequence as the guard writes it, after LCR was read as lcr.
std::vector<write_op> latch(std::int32_t pid, std::uint16_t d, std::uint8_t lcr = 0x03) {
  return {{pid, UART_LCR, UART_LCR_DLAB},
          {pid, UART_DLL, std::uint8_t(d & 0xFF)},
          {pid, UART_DLM, std::uint8_t(d >> 8)},
          {pid, UART_LCR, lcr}};
}

std::vector<write_op> operator+(std::vector<write_op> a, const std::vector<write_op>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(timeline, WritesAndTheEventsTheyRecord) {
  struct {
    const char* name;
    std::vector<write_op> writes;  // from power-on: divisor 12, LCR 0x03
    std::vector<want> events;
  } cases[] = {
      {"divisor below 255", latch(A, 6), {{3, A, 6, 0x03, SET}}},
      // One event per latch sequence, when LCR is put back: the low byte alone
      // (0x0080 on the way to 0x0180) is never recorded.
      {"divisor above 255", latch(A, 0x180), {{3, A, 0x180, 0x03, SET}}},
      {"the lock from above 255: not the 0x103 between its two bytes",
       latch(A, 0x180) + latch(B, 3),
       {{3, A, 0x180, 0x03, SET}, {7, B, 3, 0x03, LOCK}}},
      {"a latch write of 3 that changes nothing is the lock's work",
       latch(B, 3) + latch(B, 3) + latch(B, 3),
       {{3, B, 3, 0x03, LOCK}, {7, B, 3, 0x03, HOLD}, {11, B, 3, 0x03, HOLD}}},
      {"a latch write of any other unchanged divisor records nothing", latch(A, 12), {}},
      {"the last latch byte decides: 3 then a high byte of 1 is 259",
       {{A, UART_LCR, 0x80}, {A, UART_DLL, 3}, {A, UART_DLM, 1}, {A, UART_LCR, 0x03}},
       {{3, A, 259, 0x03, SET}}},
      {"format changes; the same format again, or break, are none",
       {{A, UART_LCR, 0x1a}, {A, UART_LCR, 0x1a}, {A, UART_LCR, 0x5a}, {A, UART_LCR, 0x07}},
       {{0, A, 12, 0x1a, SET}, {3, A, 12, 0x07, SET}}},
      {"the latch select (0x80 reads as 5N1) is no format change",
       {{A, UART_LCR, 0x80}, {A, UART_LCR, 0x03}},
       {}},
      {"divisor and format in one sequence are one event",
       {{A, UART_LCR, 0x9b}, {A, UART_DLL, 3}, {A, UART_DLM, 0}, {A, UART_LCR, 0x1b}},
       {{3, A, 3, 0x1b, LOCK}}},
      {"a divisor left in the latch shows when DLAB is cleared",
       {{A, UART_LCR, 0x83}, {A, UART_DLL, 1}, {A, UART_SCR, 7}, {B, UART_LCR, 0x03}},
       {{3, B, 1, 0x03, SET}}},
      {"writes from two processes",
       latch(A, 48) + std::vector<write_op>{{B, UART_LCR, 0x1f}} + latch(B, 3, 0x1f),
       {{3, A, 48, 0x03, SET}, {4, B, 48, 0x1f, SET}, {8, B, 3, 0x1f, LOCK}}},
      {"other registers record nothing",
       {{A, UART_THR, 'x'}, {A, UART_IER, 0x0f}, {A, UART_MCR, 0x03}, {A, UART_SCR, 3}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder r;
    for (std::size_t k = 0; k < c.writes.size(); k++) {
      r.write(c.writes[k], time_of(k));
    }
    ASSERT_EQ(timeline_kept(*r.t), c.events.size());
    EXPECT_EQ(timeline_dropped(*r.t), 0u);
    for (std::uint32_t i = 0; i < c.events.size(); i++) {
      SCOPED_TRACE(i);
      const line_event& e = timeline_event(*r.t, i);
      const want& w = c.events[i];
      EXPECT_EQ(e.ns, time_of(w.at));
      EXPECT_EQ(e.pid, w.pid);
      EXPECT_EQ(e.divisor, w.divisor);
      EXPECT_EQ(e.format, w.format);
      EXPECT_EQ(e.what, w.what);
      if (i > 0) {
        EXPECT_GT(e.ns, timeline_event(*r.t, i - 1).ns);
      }
    }
  }
}

// Past the ring's size the oldest events go, and each one is counted.
TEST(timeline, RingKeepsTheNewestAndCountsWhatItDropped) {
  recorder r;
  std::size_t k = 0;
  const std::uint32_t total = TIMELINE_EVENTS + 5;
  for (std::uint32_t i = 0; i < total; i++) {
    // Alternate the format, so every write is a change.
    r.write({A, UART_LCR, std::uint8_t(i % 2 == 0 ? 0x1b : 0x03)}, time_of(k++));
  }
  EXPECT_EQ(timeline_kept(*r.t), TIMELINE_EVENTS);
  EXPECT_EQ(timeline_dropped(*r.t), 5u);
  EXPECT_EQ(timeline_event(*r.t, 0).ns, time_of(5));
  EXPECT_EQ(timeline_event(*r.t, TIMELINE_EVENTS - 1).ns, time_of(total - 1));
  for (std::uint32_t i = 1; i < TIMELINE_EVENTS; i++) {
    ASSERT_GT(timeline_event(*r.t, i).ns, timeline_event(*r.t, i - 1).ns) << i;
  }

  timeline_reset(*r.t, *r.u);
  EXPECT_EQ(timeline_kept(*r.t), 0u);
  EXPECT_EQ(timeline_dropped(*r.t), 0u);
}

}  // namespace
