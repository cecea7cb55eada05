// The banner's dual output on COM2, driven on a bus that records: the wait for
// the transmitter, and each character out of the port before it reaches the
// console.
#include "dualout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fake_bus.h"
#include "forked.h"

namespace {

constexpr std::uint16_t LSR = 0x2FD;
constexpr std::uint16_t THR = 0x2F8;

TEST(Dualout, CharoutWaitsForAnyNonzeroLineStatusThenSendsTheLowByte) {
  struct row {
    std::deque<std::uint8_t> lsr;  // what the line status reads, in turn
    std::int16_t c;
    std::uint8_t sent;
  };
  const row rows[] = {
      {{0x60}, 'A', 0x41},
      {{0x00, 0x00, 0x01}, 'B', 0x42},  // data ready alone counts as ready
      {{0x00, 0x20}, 0x1C1, 0xC1},
      {{0x80}, -1, 0xFF},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.sent);
    fake_bus bus;
    bus.script[LSR] = r.lsr;
    rk::host::use_bus(&bus);
    charout(r.c);
    rk::host::use_bus(nullptr);
    std::vector<port_access> expected;
    for (std::uint8_t v : r.lsr) {
      expected.push_back({false, LSR, v, 0});
    }
    expected.push_back({true, THR, r.sent, 0});
    EXPECT_EQ(bus.log, expected);
  }
}

// Each byte written to THR shows in the child's output as "<c>", on the same
// terminal the console writes to at once, so the two keep their order.
class marking_bus : public fake_bus {
 public:
  void out(std::uint16_t port, std::uint8_t value) override {
    fake_bus::out(port, value);
    if (port == THR) {
      char mark[3] = {'<', char(value), '>'};
      if (::write(STDOUT_FILENO, mark, sizeof mark) != 3) {
        std::abort();  // the child's status shows it
      }
    }
  }
};

TEST(Dualout, LineoutSendsEachCharacterToThePortBeforeTheConsole) {
  rktest::forked child(rktest::console::terminal, [] {
    static marking_bus bus;
    bus.regs[LSR] = 0x60;
    rk::host::use_bus(&bus);
    lineout("ab\n");
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.output(), "<a>a<b>b<\n>\n");
}

}  // namespace
