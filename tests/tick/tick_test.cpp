// The timer tick on Linux: vector 8, masking, chaining and the real timer.
#include "tick.h"

#include <gtest/gtest.h>
#include <time.h>

#include "cpu.h"
#include "fake_bus.h"

namespace {

fake_bus* g_bus;
volatile int g_calls;
volatile bool g_masked_inside;
volatile bool g_locked_inside;
rk::intvec g_saved;

void counting_handler() {
  rk::chain(g_saved);
  g_calls = g_calls + 1;
  g_masked_inside = rk::host::masked();
  g_locked_inside = g_bus->locked;
}

class Tick : public ::testing::Test {
 protected:
  fake_bus bus;
  void SetUp() override {
    g_bus = &bus;
    rk::host::use_bus(&bus);
    rk::host::use_timer(false);
    g_calls = 0;
    g_saved = rk::getvect(rk::INT_TIMER);
    rk::setvect(rk::INT_TIMER, counting_handler);
  }
  void TearDown() override {
    rk::setvect(rk::INT_TIMER, g_saved);
    rk::host::use_timer(true);
    rk::host::use_bus(nullptr);
  }
};

TEST_F(Tick, HandlerChainsToTheSystemTickMaskedAndLocked) {
  unsigned long before = rk::host::ticks();
  rk::host::raise_tick();
  rk::host::raise_tick();
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(rk::host::ticks(), before + 2);
  EXPECT_TRUE(g_masked_inside);
  EXPECT_TRUE(g_locked_inside);
  EXPECT_FALSE(rk::host::masked());
  EXPECT_FALSE(bus.locked);
}

TEST_F(Tick, TickWhileMaskedIsHeldUntilEnable) {
  rk::disable();
  EXPECT_TRUE(bus.locked);
  rk::host::raise_tick();
  rk::host::raise_tick();
  EXPECT_EQ(g_calls, 0);
  rk::enable();
  EXPECT_EQ(g_calls, 1);  // one request held, as a controller holds one
  EXPECT_FALSE(bus.locked);
}

// A tick that finds the machine held elsewhere never waits for it: it stays
// pending, one request however many ticks come meanwhile, and is taken by the
// next tick or by enable(), whichever comes first.
TEST_F(Tick, TickThatFindsTheMachineHeldIsTakenLaterOnce) {
  bus.refusals = 2;
  rk::host::raise_tick();
  rk::host::raise_tick();
  EXPECT_EQ(g_calls, 0);
  EXPECT_FALSE(rk::host::masked());
  EXPECT_FALSE(bus.locked);
  rk::host::raise_tick();
  EXPECT_EQ(g_calls, 1);
  rk::disable();
  rk::enable();
  EXPECT_EQ(g_calls, 1) << "the tick that waited was taken twice";

  bus.refusals = 1;
  rk::host::raise_tick();
  EXPECT_EQ(g_calls, 1);
  rk::disable();
  rk::enable();
  EXPECT_EQ(g_calls, 2);
}

TEST_F(Tick, PortAccessOutsideAMaskedSectionIsLockedAndTickHeld) {
  bus.regs[0x2FD] = 0x60;
  EXPECT_EQ(rk::inportb(0x2FD), 0x60);
  rk::outportb(0x2F8, 'A');
  EXPECT_EQ(bus.locks, 2);
  EXPECT_FALSE(rk::host::masked());
}

TEST_F(Tick, ChainComesBackMaskedEvenIfThePreviousHandlerUnmasked) {
  static rk::intvec unmasking{[] {
    rk::host::system_tick();
    rk::enable();
  }};
  static bool masked_after = false;
  rk::setvect(rk::INT_TIMER, [] {
    rk::chain(unmasking);
    masked_after = rk::host::masked();
  });
  rk::host::raise_tick();
  EXPECT_TRUE(masked_after);
  EXPECT_FALSE(rk::host::masked());
}

// As with the PC's interrupt controller, no tick is taken until the system
// handler has acknowledged the last one: a handler that never chains gets one.
TEST_F(Tick, NoNewTickUntilTheSystemHandlerAcknowledges) {
  static int calls;
  calls = 0;
  rk::setvect(rk::INT_TIMER, [] { calls++; });
  rk::host::raise_tick();
  rk::host::raise_tick();
  EXPECT_EQ(calls, 1);
  rk::host::system_tick();  // the acknowledgement the handler never gave
  rk::host::raise_tick();
  EXPECT_EQ(calls, 2);
  rk::host::system_tick();
}

TEST(TickTimer, RunsAtThePcTimerRate) {
  fake_bus bus;
  g_bus = &bus;
  rk::host::use_bus(&bus);
  g_calls = 0;
  g_saved = rk::getvect(rk::INT_TIMER);
  unsigned long before = rk::host::ticks();
  rk::setvect(rk::INT_TIMER, counting_handler);
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    timespec nap{0, 10000000};
    nanosleep(&nap, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 1100000000L);
  rk::setvect(rk::INT_TIMER, g_saved);
  int calls = g_calls;
  // 1.1 s at 18.2 Hz is 20 ticks; a loaded machine delays ticks but loses few.
  EXPECT_GE(calls, 12);
  EXPECT_LE(calls, 22);
  EXPECT_EQ(rk::host::ticks(), before + calls);
  timespec nap{0, 120000000};
  nanosleep(&nap, nullptr);
  EXPECT_EQ(g_calls, calls) << "the timer must stop with vector 8 back at the system handler";
  rk::host::use_bus(nullptr);
}

}  // namespace
