// The sim bus as the machine layer sees it: opened from the environment, its
// accesses those of the shared machine, its lock the machine's CPU lock.
#include "bus.h"

#include <gtest/gtest.h>

#include "ports.h"
#include "sim/machine.h"
#include "sim_fixture.h"

namespace {

using namespace rk;
using simtest::scoped_env;

struct sim_bus : simtest::sim_fixture {};

TEST_F(sim_bus, ReachesTheMachineRatekitSimNames) {
  std::string trace = dir + "/trace";
  // Both variables must be set before open_sim_bus, which takes the state file and the trace path
  // from the environment.
  scoped_env sim("RATEKIT_SIM", where.path.c_str());
  scoped_env tr("RATEKIT_TRACE", trace.c_str());
  std::string error;
  host::bus* b = host::open_sim_bus(error);
  ASSERT_NE(b, nullptr) << error;
  b->lock();
  // With DLAB set, offsets 0 and 1 address the divisor latch; the last LCR write clears it and
  // leaves 8N1.
  b->out(COM2 + UART_LCR, UART_LCR_DLAB);
  b->out(COM2 + UART_DLL, 3);
  b->out(COM2 + UART_DLM, 0);
  b->out(COM2 + UART_LCR, 0x03);
  EXPECT_EQ(b->in(COM2 + UART_LCR), 0x03);
  b->unlock();

  // A second attachment reads the divisor back from the shared state. com() counts from 0, so
  // com(1) is COM2.
  auto m = attach();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(sim::uart_divisor(m->com(1)), 3);
  std::string me = std::to_string(getpid());
  EXPECT_EQ(simtest::lines_of(simtest::read_file(trace)),
            (std::vector<std::string>{me + " out 0x2fb 0x80", me + " out 0x2f8 0x03",
                                      me + " out 0x2f9 0x00", me + " out 0x2fb 0x03",
                                      me + " in 0x2fb 0x03"}));
}

// A masked section on the bus keeps another process's access out.
TEST_F(sim_bus, LockIsTheCpuLock) {
  scoped_env sim("RATEKIT_SIM", where.path.c_str());
  scoped_env tr("RATEKIT_TRACE", nullptr);
  std::string error;
  host::bus* b = host::open_sim_bus(error);
  ASSERT_NE(b, nullptr) << error;
  b->lock();
  b->out(COM1 + UART_SCR, 1);
  pid_t other = simtest::child([&] {
    auto own = sim::machine::attach(where, nullptr, error);
    // The exit status carries the byte read, so a failed attach gets 255, distinct from the 1 and
    // 2 the parent writes.
    if (own == nullptr) {
      return 255;
    }
    own->lock();
    int v = own->in(COM1 + UART_SCR);
    own->unlock();
    return v;
  });
  // Gives the child time to reach its lock() while SCR is still 1. A slower child also reads 2.
  usleep(100 * 1000);
  b->out(COM1 + UART_SCR, 2);
  b->unlock();
  EXPECT_EQ(simtest::wait_for(other), 2);
}

TEST_F(sim_bus, MachineThatCannotBeAttached) {
  // Mode 0600 is what a state file must have, so the refusal comes from the size.
  int fd = open(where.path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "junk", 4), 4);
  close(fd);
  scoped_env sim("RATEKIT_SIM", where.path.c_str());
  std::string error;
  EXPECT_EQ(host::open_sim_bus(error), nullptr);
  EXPECT_EQ(error, "simulated PC " + where.path + ": wrong size (4 bytes, expected " +
                       std::to_string(sizeof(rk::sim::pc_state)) + ")");
}

}  // namespace
