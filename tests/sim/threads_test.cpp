// Two threads of one process, each with a mapping of its own, hammer one
// machine. Built in every configuration; under -fsanitize=thread it is where the
// sanitizer watches the lock and the trace.
#include <gtest/gtest.h>

#include <thread>

#include "ports.h"
#include "sim/machine.h"
#include "sim_fixture.h"

namespace {

using namespace rk;
using namespace rk::sim;

struct threads : simtest::sim_fixture {};

TEST_F(threads, TwoMappingsHammerOneMachine) {
  constexpr int ROUNDS = 3000;
  std::string trace = dir + "/trace";
  auto a = attach(trace.c_str());
  auto b = attach(trace.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(&a->com(0), &b->com(0)) << "the two machines share one mapping";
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
  std::thread tb(hammer, b.get(), 'b');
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

}  // namespace
