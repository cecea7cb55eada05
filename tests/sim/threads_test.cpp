// Two threads hammer one machine, each through a mapping of its own and both
// through one. Built in every configuration; under -fsanitize=thread this is
// where the sanitizer watches the lock and the trace (it tells accesses apart by
// address, so only the shared mapping lets it see the lock guard the state).
#include <gtest/gtest.h>

#include <thread>

#include "ports.h"
#include "sim/machine.h"
#include "sim_fixture.h"

namespace {

using namespace rk;
using namespace rk::sim;

struct threads : simtest::sim_fixture, ::testing::WithParamInterface<bool> {};

TEST_P(threads, HammerOneMachine) {
  constexpr int ROUNDS = 3000;
  const bool own_mappings = GetParam();
  std::string trace = dir + "/trace";
  auto a = attach(trace.c_str());
  auto second = own_mappings ? attach(trace.c_str()) : nullptr;
  machine* b = own_mappings ? second.get() : a.get();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(&a->com(0) != &b->com(0), own_mappings);
  // Each round: one locked read-modify-write of the latch and one byte sent.
  auto hammer = [](machine* m, char byte) {
    for (int i = 0; i < ROUNDS; i++) {
      m->lock();
      std::uint8_t lcr = m->in(COM1 + UART_LCR);
      m->out(COM1 + UART_LCR, UART_LCR_DLAB);
      std::uint16_t d = std::uint16_t(m->in(COM1 + UART_DLM) << 8 | m->in(COM1 + UART_DLL));
      d++;
      m->out(COM1 + UART_DLL, std::uint8_t(d & 0xFF));
      m->out(COM1 + UART_DLM, std::uint8_t(d >> 8));
      m->out(COM1 + UART_LCR, lcr);
      m->out(COM1 + UART_THR, std::uint8_t(byte));
      m->unlock();
    }
  };
  std::thread ta(hammer, a.get(), 'a');
  std::thread tb(hammer, b, 'b');
  ta.join();
  tb.join();

  a->lock();
  const uart& u = a->com(0);
  EXPECT_EQ(uart_divisor(u), 12 + 2 * ROUNDS);
  EXPECT_EQ(u.lcr, 0x03);
  ASSERT_EQ(u.sent, std::uint64_t(2 * ROUNDS));
  int as = 0;
  for (std::uint32_t i = 0; i < uart_kept(u); i++) {
    as += u.line[i].value == 'a';
    EXPECT_EQ(u.line[i].lcr, 0x03) << "a byte was sent while the other thread had DLAB set";
  }
  a->unlock();
  EXPECT_EQ(as, ROUNDS);
  std::vector<std::string> lines = simtest::lines_of(simtest::read_file(trace));
  EXPECT_EQ(lines.size(), std::size_t(2 * ROUNDS * 8)) << "trace lines lost or torn";
}

INSTANTIATE_TEST_SUITE_P(mappings, threads, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Separate" : "Shared";
                         });

}  // namespace
