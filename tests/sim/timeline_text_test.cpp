// What `pcsim timeline` prints of a timeline copy with known times: the event
// lines, the stretches and the summary.
#include "sim/timeline_text.h"

#include <gtest/gtest.h>

#include "sim/timeline_summary.h"

namespace {

using namespace rk::sim;

// Builds timeline copies by hand, runs them through summarise and timeline_text, and compares the
// stretches and the printed text. Event times are absolute nanoseconds counted from a start other
// than zero, so the text must subtract the first event's time. The cases cover a mix of rates, a
// divisor without a rate and times that run backwards.
constexpr std::int64_t MS = 1000000;
constexpr std::int64_t T0 = 5000 * MS;  // an arbitrary monotonic start
// Printed as the kinds set, lock and hold: a change, a change by a latch write of 3, and such a
// write that changed nothing.
constexpr std::uint8_t SET = EVENT_CHANGED, LOCK = EVENT_CHANGED | EVENT_LATCH3,
                       HOLD = EVENT_LATCH3;

TEST(timeline_text, EventsStretchesAndSummary) {
  timeline_copy c;
  c.events = {{T0, 10, 3, 0x03, LOCK},           {T0 + 54925 * MS / 1000, 10, 3, 0x03, HOLD},
              {T0 + 60 * MS, 11, 12, 0x03, SET}, {T0 + 109850 * MS / 1000, 10, 3, 0x03, LOCK},
              {T0 + 200 * MS, 11, 7, 0x1a, SET}, {T0 + 250 * MS, 11, 7, 0x03, SET}};
  c.dropped = 2;
  c.end_ns = T0 + 300 * MS;
  timeline_summary s = summarise(c);

  // Six events make four stretches, as only a new divisor starts one: 3 until 60 ms, 12 until
  // 109.850, 3 until 200, then 7 until 300. The hold and the last format change split nothing.
  ASSERT_EQ(s.stretches.size(), 4u);
  EXPECT_EQ(s.stretches[1].from_ns, T0 + 60 * MS);
  EXPECT_EQ(s.stretches[1].to_ns, T0 + 109850 * MS / 1000);
  EXPECT_EQ(s.stretches[3].to_ns, c.end_ns) << "the last stretch runs until the copy was taken";
  // Divisor 3 has the most time in total: 60 + 90.150 = 150.150 ms.
  EXPECT_EQ(s.main_divisor, 3);
  // An index into stretches, not a divisor: stretch 3 lasts 100 ms at divisor 7, against 49.850 ms
  // for stretch 1.
  EXPECT_EQ(s.longest_off, 3);
  // Rates are 115200 / divisor, with two decimals only when not whole: 3 gives 38400, 7 gives
  // 16457.14.
  EXPECT_EQ(timeline_text(c, s),
            "        ms       pid        rate  format  divisor  kind\n"
            "     0.000        10       38400  8N1           3  lock\n"
            "    54.925        10       38400  8N1           3  hold\n"
            "    60.000        11        9600  8N1          12  set\n"
            "   109.850        10       38400  8N1           3  lock\n"
            "   200.000        11    16457.14  7E1           7  set\n"
            "   250.000        11    16457.14  8N1           7  set\n"
            "summary: 300.000 ms; 38400 baud 150.150 ms in 2 stretches, 16457.14 baud 100.000 ms "
            "in 1 stretch, 9600 baud 49.850 ms in 1 stretch; longest at another rate than 38400 "
            "baud: 16457.14 baud for 100.000 ms from 200.000 ms; 2 events dropped\n");
}

// Divisor 0 must be printed as no rate instead of being divided by, and a single stretch leaves no
// other rate to report.
TEST(timeline_text, OneRateAndDivisorZero) {
  timeline_copy c;
  c.events = {{T0, 42, 0, 0x03, SET}};
  c.end_ns = T0 + 1 * MS;
  EXPECT_EQ(timeline_text(c, summarise(c)),
            "        ms       pid        rate  format  divisor  kind\n"
            "     0.000        42        none  8N1           0  set\n"
            "summary: 1.000 ms; no rate 1.000 ms in 1 stretch; no stretch at another rate than no "
            "rate; 0 events dropped\n");
}

// A state file kept across a reboot can hold times later than the clock now, or
// out of order: no stretch is ever negative.
TEST(timeline_text, TimeRunningBackwardsCountsAsNone) {
  timeline_copy c;
  c.events = {{T0, 1, 12, 0x03, SET}, {T0 - 10 * MS, 1, 3, 0x03, LOCK}};
  c.end_ns = 0;
  timeline_summary s = summarise(c);
  for (const stretch& st : s.stretches) {
    EXPECT_GE(st.to_ns, st.from_ns);
  }
  // The end lies 5000 ms before the first event, yet the span must be 0 and not negative.
  EXPECT_EQ(s.span_ns, 0);
}

}  // namespace
