// The tick guard on COM2, driven tick by tick through a bus that records.
#include "guard.h"

#include <gtest/gtest.h>

#include "fake_bus.h"
#include "tick.h"

namespace {

// The tick count is left at 0 because port_access compares without it; the tests check ticks
// separately.
constexpr port_access in(std::uint16_t port, std::uint8_t v) {
  return {false, port, v, 0};
}
constexpr port_access out(std::uint16_t port, std::uint8_t v) {
  return {true, port, v, 0};
}

// Each test gets its own recording bus and raises its ticks by hand, with the timer turned off.
class Guard : public ::testing::Test {
 protected:
  fake_bus bus;
  void SetUp() override {
    rk::host::use_bus(&bus);
    rk::host::use_timer(false);
  }
  void TearDown() override {
    // The system handler goes back before the timer is allowed again and the bus is detached, so
    // no guard left by a failed test can run after that.
    rk::setvect(rk::INT_TIMER, rk::host::system_tick);
    rk::host::use_timer(true);
    rk::host::use_bus(nullptr);
  }
};

TEST_F(Guard, ChainsFirstThenFiveAccessesInOrderEveryTick) {
  struct row {
    std::uint8_t lcr;
  };
  for (row r : {row{0x03}, row{0x1F}, row{0x83}, row{0x00}}) {
    SCOPED_TRACE(int(r.lcr));
    // Answers the first tick's read; the second tick reads what the first one wrote back, so a
    // value not restored would show in the log.
    bus.regs[0x2FB] = r.lcr;
    bus.log.clear();
    install_guard();
    EXPECT_TRUE(bus.log.empty()) << "installing touches no port";
    unsigned long before = rk::host::ticks();
    for (int tick = 0; tick < 2; tick++) {
      rk::host::raise_tick();
    }
    remove_guard();
    std::vector<port_access> once = {in(0x2FB, r.lcr), out(0x2FB, 0x80), out(0x2F8, 3),
                                     out(0x2F9, 0), out(0x2FB, r.lcr)};
    std::vector<port_access> expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(bus.log, expected);
    ASSERT_EQ(bus.log.size(), 10u);
    // Each tick logs five accesses, so entries 0 and 5 are the first of their ticks.
    EXPECT_EQ(bus.log[0].ticks, before + 1) << "the previous handler runs before the first access";
    EXPECT_EQ(bus.log[5].ticks, before + 2);
  }
}

TEST_F(Guard, RemovalPutsBackTheSavedHandlerWhateverVector8HoldsNow) {
  install_guard();
  EXPECT_EQ(rk::getvect(rk::INT_TIMER).fn, newint8);
  EXPECT_EQ(oldint8.fn, rk::host::system_tick);
  // The lambda has an address of its own, so the check after removal can tell the saved handler
  // from one left in place.
  rk::setvect(rk::INT_TIMER, [] { rk::host::system_tick(); });  // the command's own handler
  remove_guard();
  EXPECT_EQ(rk::getvect(rk::INT_TIMER).fn, rk::host::system_tick);
  bus.log.clear();
  rk::host::raise_tick();
  EXPECT_TRUE(bus.log.empty()) << "no guard after removal";
}

TEST_F(Guard, ChainsToAHandlerInstalledBeforeIt) {
  static int earlier_calls = 0;
  // Read before setvect replaces the vector, so chaining leads to the earlier handler and not back
  // into the lambda.
  static rk::intvec system = rk::getvect(rk::INT_TIMER);
  rk::setvect(rk::INT_TIMER, [] {
    earlier_calls++;
    rk::chain(system);
  });
  install_guard();
  rk::host::raise_tick();
  remove_guard();
  EXPECT_EQ(earlier_calls, 1);
  EXPECT_EQ(bus.log.size(), 5u);
}

}  // namespace
