// The 8250 model on its own, with time passed in: register routing, the divisor
// latch, the transmitter's timing and the line capture.
#include "sim/uart.h"

#include <gtest/gtest.h>

#include <memory>

#include "ports.h"

namespace {

using namespace rk;
using namespace rk::sim;

constexpr std::int64_t T0 = 1000000000;  // an arbitrary "now"

struct model : ::testing::Test {
  std::unique_ptr<uart> u = std::make_unique<uart>();
  void SetUp() override { uart_reset(*u); }

  std::uint8_t rd(std::uint16_t offset, std::int64_t now = T0) {
    return uart_read(*u, offset, now);
  }
  void wr(std::uint16_t offset, std::uint8_t v, std::int64_t now = T0) {
    uart_write(*u, offset, v, now);
  }
  // The tools' way to the latch: save LCR, write DLAB, low, high, put LCR back.
  void set_divisor(std::uint16_t d) {
    std::uint8_t saved = rd(UART_LCR);
    wr(UART_LCR, UART_LCR_DLAB);
    wr(UART_DLL, std::uint8_t(d & 0xFF));
    wr(UART_DLM, std::uint8_t(d >> 8));
    wr(UART_LCR, saved);
  }
  std::uint16_t read_divisor() {
    std::uint8_t saved = rd(UART_LCR);
    wr(UART_LCR, UART_LCR_DLAB);
    std::uint16_t d = std::uint16_t(rd(UART_DLM) << 8 | rd(UART_DLL));
    wr(UART_LCR, saved);
    return d;
  }
};

TEST_F(model, PowerOnState) {
  struct {
    std::uint16_t offset;
    std::uint8_t value;
  } regs[] = {{UART_RBR, 0x00}, {UART_IER, 0x00}, {UART_IIR, 0x01}, {UART_LCR, 0x03},
              {UART_MCR, 0x00}, {UART_LSR, 0x60}, {UART_MSR, 0x00}, {UART_SCR, 0x00}};
  for (const auto& r : regs) {
    EXPECT_EQ(rd(r.offset), r.value) << "offset " << r.offset;
  }
  EXPECT_EQ(read_divisor(), 12);
  EXPECT_EQ(u->sent, 0u);
}

TEST_F(model, DlabDecidesWhatOffsetsZeroAndOneReach) {
  wr(UART_LCR, UART_LCR_DLAB | 0x03);
  wr(UART_DLL, 0x34);
  wr(UART_DLM, 0x12);
  EXPECT_EQ(u->sent, 0u) << "a write to +0 with DLAB set reached the transmitter";
  EXPECT_EQ(rd(UART_IER), 0x12);

  wr(UART_LCR, 0x03);
  EXPECT_EQ(rd(UART_IER), 0x00) << "IER was changed through the latch";
  wr(UART_IER, 0x05);
  wr(UART_THR, 'x');
  EXPECT_EQ(u->sent, 1u);
  EXPECT_EQ(rd(UART_RBR), 0x00);
  EXPECT_EQ(rd(UART_IER), 0x05);

  wr(UART_LCR, UART_LCR_DLAB | 0x03);
  EXPECT_EQ(rd(UART_DLL), 0x34) << "the sent byte or IER write landed in the latch";
  EXPECT_EQ(rd(UART_DLM), 0x12);
  EXPECT_EQ(uart_divisor(*u), 0x1234);
}

// Divisors on both sides of 255 (the high byte matters) under several word
// formats: the latch reads back what was written and LCR is as it was.
TEST_F(model, LatchRoundTripKeepsLcr) {
  struct {
    std::uint16_t divisor;
    std::uint8_t lcr;
  } cases[] = {{1, 0x03},   {3, 0x1F},   {12, 0x00},     {255, 0x3B},
               {256, 0x03}, {768, 0x47}, {0x1234, 0x0E}, {65535, 0x03}};
  for (const auto& c : cases) {
    wr(UART_LCR, c.lcr);
    set_divisor(c.divisor);
    EXPECT_EQ(rd(UART_LCR), c.lcr) << "divisor " << c.divisor;
    EXPECT_EQ(read_divisor(), c.divisor) << "lcr " << int(c.lcr);
    EXPECT_EQ(rd(UART_LCR), c.lcr);
  }
}

TEST_F(model, WritesKeepOnlyTheBitsARegisterHas) {
  struct {
    std::uint16_t offset;
    std::uint8_t written, read;
  } cases[] = {
      {UART_IER, 0xFF, 0x0F}, {UART_MCR, 0xFF, 0x1F}, {UART_SCR, 0xA5, 0xA5},
      {UART_LCR, 0x5B, 0x5B}, {UART_IIR, 0xC7, 0x01},  // no FIFO to enable on an 8250
      {UART_LSR, 0x00, 0x60}, {UART_MSR, 0xFF, 0x00},
  };
  for (const auto& c : cases) {
    wr(c.offset, c.written);
    EXPECT_EQ(rd(c.offset), c.read) << "offset " << c.offset;
  }
}

// THRE/TEMT read clear for exactly one character time at the rate and format in
// force. The expected times are worked out by hand from bits × divisor / 115200.
TEST_F(model, TransmitterBusyForOneCharacterTime) {
  struct {
    std::uint8_t lcr;
    std::uint16_t divisor;
    std::int64_t ns;
  } cases[] = {
      {0x03, 12, 1041666},    // 8N1, 10 bits at 9600
      {0x03, 1, 86805},       // 8N1 at 115200
      {0x1F, 3, 312500},      // 8E2, 12 bits at 38400
      {0x04, 1, 65104},       // 5N1.5, 7.5 bits
      {0x0A, 6, 520833},      // 7O1, 10 bits at 19200
      {0x03, 0, 5688888888},  // a divisor of 0 runs as 65536
  };
  for (const auto& c : cases) {
    uart_reset(*u);
    wr(UART_LCR, c.lcr);
    set_divisor(c.divisor);
    EXPECT_EQ(char_time_ns(c.lcr, c.divisor), c.ns);
    wr(UART_THR, 'U', T0);
    EXPECT_EQ(rd(UART_LSR, T0), 0x00);
    EXPECT_EQ(rd(UART_LSR, T0 + c.ns - 1), 0x00) << "lcr " << int(c.lcr) << " div " << c.divisor;
    EXPECT_EQ(rd(UART_LSR, T0 + c.ns), UART_LSR_THRE | UART_LSR_TEMT);
  }
}

// A byte written before THRE is set still goes out, after the one in progress,
// and is counted.
TEST_F(model, EarlyWriteQueuesBehindTheCurrentByte) {
  const std::int64_t ch = 1041666;
  wr(UART_THR, 'a', T0);
  wr(UART_THR, 'b', T0 + 10);
  EXPECT_EQ(u->early, 1u);
  EXPECT_EQ(rd(UART_LSR, T0 + 2 * ch - 1), 0x00);
  EXPECT_EQ(rd(UART_LSR, T0 + 2 * ch), 0x60);
  wr(UART_THR, 'c', T0 + 2 * ch);
  EXPECT_EQ(u->early, 1u);
  EXPECT_EQ(u->sent, 3u);
}

// However many bytes are written without waiting for THRE, the transmitter holds
// two: it is ready two character times after the latest write at the latest.
TEST_F(model, EarlyWritesNeverQueueMoreThanTwoCharacters) {
  const std::int64_t ch = 1041666;  // 8N1 at 9600
  std::int64_t t = T0;
  for (int i = 0; i < 300; i++, t += 10) {
    wr(UART_THR, std::uint8_t(i), t);
  }
  const std::int64_t last = t - 10;
  EXPECT_EQ(u->early, 299u);
  EXPECT_EQ(u->sent, 300u);
  EXPECT_EQ(rd(UART_LSR, last + ch), 0x00);
  EXPECT_EQ(rd(UART_LSR, last + 2 * ch), 0x60);
}

// Timing fields as a hostile or stale file may hold them: the port is ready two
// character times after the latest write (ours or the one the file claims, when
// that is not in the future) whatever they say, and no arithmetic overflows (the
// sanitizer build checks the latter).
TEST_F(model, TimingFieldsFromTheFileAreNotTrusted) {
  constexpr std::int64_t MAX = INT64_MAX, MIN = INT64_MIN;
  const std::int64_t ch = 1041666;
  struct {
    std::int64_t busy_until, written_at, char_ns;
  } cases[] = {
      {MAX, T0, 1000},    {MAX, MAX, MAX},         {MAX, MIN, MIN}, {MIN, MIN, MAX},
      {MAX, T0 - 1, MAX}, {T0 + 1000 * ch, T0, 0}, {MAX, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.busy_until << " " << c.written_at << " " << c.char_ns);
    for (bool write_first : {false, true}) {
      uart_reset(*u);
      u->busy_until = c.busy_until;
      u->written_at = c.written_at;
      u->char_ns = c.char_ns;
      if (write_first) {
        wr(UART_THR, 'x', T0);
      }
      EXPECT_EQ(rd(UART_LSR, T0 + 2 * ch), 0x60);
      EXPECT_EQ(rd(UART_LSR, MAX), 0x60);
    }
  }
}

TEST_F(model, CaptureKeepsEachBytesRateAndFormat) {
  wr(UART_THR, 'A');
  wr(UART_LCR, 0x1A);  // 7E1
  set_divisor(3);
  wr(UART_THR, 'B');
  set_divisor(300);
  wr(UART_THR, 'C');
  ASSERT_EQ(u->sent, 3u);
  struct {
    std::uint8_t value, lcr;
    std::uint16_t divisor;
  } want[] = {{'A', 0x03, 12}, {'B', 0x1A, 3}, {'C', 0x1A, 300}};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(u->line[i].value, want[i].value) << i;
    EXPECT_EQ(u->line[i].lcr, want[i].lcr) << i;
    EXPECT_EQ(u->line[i].divisor, want[i].divisor) << i;
  }
}

TEST_F(model, CapturePastCapacityKeepsTheFirstBytesAndCountsAll) {
  for (std::uint32_t i = 0; i < CAPTURE_BYTES + 5; i++) {
    wr(UART_THR, std::uint8_t(i), T0 + std::int64_t(i) * 2000000);
  }
  EXPECT_EQ(u->sent, CAPTURE_BYTES + 5);
  EXPECT_EQ(uart_kept(*u), CAPTURE_BYTES);
  EXPECT_EQ(u->line[CAPTURE_BYTES - 1].value, std::uint8_t(CAPTURE_BYTES - 1));
  uart_reset(*u);
  EXPECT_EQ(uart_kept(*u), 0u);
}

}  // namespace
