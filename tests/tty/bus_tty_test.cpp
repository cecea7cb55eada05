// The tty bus driven directly through open_tty_bus and in/out, on a pty whose
// termios the test reads and changes itself, as another program on the device
// would. The bus is opened once per process, so every test shares one pty.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "bus.h"
#include "ports.h"
#include "pty.h"

namespace {

using rk::host::bus;

constexpr std::uint16_t base = rk::COM2;
constexpr std::uint16_t LCR = base + rk::UART_LCR;
constexpr std::uint16_t DLL = base + rk::UART_DLL;
constexpr std::uint16_t DLM = base + rk::UART_DLM;
constexpr std::uint16_t THR = base + rk::UART_THR;
constexpr std::uint16_t LSR = base + rk::UART_LSR;
constexpr std::uint16_t SCR = base + rk::UART_SCR;

rktest::pty& device() {
  static rktest::pty* p = new rktest::pty;
  return *p;
}

bus& facade() {
  static bus* b = [] {
    setenv("RATEKIT_COM2", device().path().c_str(), 1);
    setenv("RATEKIT_COM1", "/nonexistent/ratekit-com1", 1);  // never the host's port
    rk::host::declare_port(base);
    std::string error;
    bus* opened = rk::host::open_tty_bus(error);
    EXPECT_NE(opened, nullptr) << error;
    return opened;
  }();
  return *b;
}

// The rate report's sequence: save LCR, select the latch, read it, restore LCR.
std::uint16_t read_latch(bus& b) {
  std::uint8_t lcr = b.in(LCR);
  b.out(LCR, rk::UART_LCR_DLAB);
  std::uint8_t lo = b.in(DLL);
  std::uint8_t hi = b.in(DLM);
  b.out(LCR, lcr);
  return std::uint16_t(hi << 8 | lo);
}

// The tick guard's sequence with any divisor.
void write_latch(bus& b, std::uint16_t divisor) {
  std::uint8_t lcr = b.in(LCR);
  b.out(LCR, rk::UART_LCR_DLAB);
  b.out(DLL, std::uint8_t(divisor & 0xFF));
  b.out(DLM, std::uint8_t(divisor >> 8));
  b.out(LCR, lcr);
}

class TtyBus : public testing::Test {
 protected:
  void SetUp() override {
    static const termios2 initial = device().get();
    device().set(initial);
    // DLAB clear and nothing pending: LCR written back as read changes nothing.
    b.out(LCR, b.in(LCR) & ~rk::UART_LCR_DLAB);
    device().drain();
  }

  bus& b = facade();
  rktest::pty& pty = device();
};

TEST_F(TtyBus, LatchReadsTheSpeedTheDeviceRunsAndChangesNothing) {
  struct row {
    speed_t speed;
    bool bother;
    std::uint16_t divisor;
  };
  const row rows[] = {
      {9600, false, 12},
      {19200, false, 6},
      {38400, false, 3},
      {115200, false, 1},
      {300, false, 384},
      {50, false, 2304},
      {134, false, 860},
      {120960, true, 1},
      {16457, true, 7},
      {28800, true, 4},
      {1, true, 65535},
      // Faster than divisor 1 by more than 5%: no divisor gives it (and the
      // bus says so on stderr).
      {120961, true, 0},
      {230400, false, 0},
      {921600, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.speed) + (r.bother ? " BOTHER" : ""));
    pty.set_speed(r.speed, r.bother);
    termios2 before = pty.get();
    EXPECT_EQ(read_latch(b), r.divisor);
    rktest::expect_same_settings(before, pty.get());
  }
}

TEST_F(TtyBus, LatchWriteSetsTheSpeedWhenDlabIsCleared) {
  struct row {
    std::uint16_t divisor;
    speed_t speed;
    tcflag_t code;  // a Bnnn code wherever one exists, so old-termios readers see it
  };
  const row rows[] = {
      {3, 38400, B38400}, {12, 9600, B9600},  {1, 115200, B115200}, {384, 300, B300},
      {2304, 50, B50},    {7, 16457, BOTHER}, {4, 28800, BOTHER},   {11, 10473, BOTHER},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("divisor " + std::to_string(r.divisor));
    pty.set_speed(1200);
    std::uint8_t lcr = b.in(LCR);
    b.out(LCR, rk::UART_LCR_DLAB);
    b.out(DLL, std::uint8_t(r.divisor & 0xFF));
    b.out(DLM, std::uint8_t(r.divisor >> 8));
    EXPECT_EQ(pty.speed(), 1200u) << "applied while DLAB was still set";
    b.out(LCR, lcr);
    termios2 t = pty.get();
    EXPECT_EQ(t.c_ospeed, r.speed);
    EXPECT_EQ(t.c_ispeed, r.speed);
    EXPECT_EQ(t.c_cflag & CBAUD, r.code);
    EXPECT_EQ(read_latch(b), r.divisor);
  }
}

TEST_F(TtyBus, LatchWriteLeavesEveryOtherSettingAlone) {
  rktest::stty(pty.path(),
               "1200 cstopb parodd cmspar -icanon -echo -opost ixon ixoff crtscts hupcl -clocal "
               "min 0 time 5 intr ^A");
  termios2 before = pty.get();
  write_latch(b, 3);
  termios2 after = pty.get();
  EXPECT_EQ(after.c_ospeed, 38400u);
  rktest::expect_same_settings(before, after, false);
  EXPECT_NE(after.c_cflag & HUPCL, 0u);
  EXPECT_NE(after.c_cflag & CRTSCTS, 0u);
}

// Another program sets a format between the guard's LCR read and its write-back:
// the write-back must not undo it, only the speed goes back.
TEST_F(TtyBus, FormatSetMeanwhileSurvivesTheLatchWrite) {
  std::uint8_t lcr = b.in(LCR);
  rktest::stty(pty.path(), "1200 cstopb parodd");
  b.out(LCR, rk::UART_LCR_DLAB);
  b.out(DLL, 3);
  b.out(DLM, 0);
  b.out(LCR, lcr);
  termios2 t = pty.get();
  EXPECT_EQ(t.c_ospeed, 38400u);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_NE(t.c_cflag & PARODD, 0u);
}

// The device is read afresh on every write: the same divisor again still undoes
// whatever another program set since.
TEST_F(TtyBus, SpeedChangedByAnotherProgramIsUndoneEachTime) {
  struct change {
    speed_t speed;
    bool bother;
  };
  const change changes[] = {
      {1200, false}, {115200, false}, {1234, true}, {38400, true}, {1200, false}};
  write_latch(b, 3);
  for (const change& c : changes) {
    SCOPED_TRACE(std::to_string(c.speed));
    pty.set_speed(c.speed, c.bother);
    write_latch(b, 3);
    EXPECT_EQ(pty.speed(), 38400u);
  }
  write_latch(b, 3);
  EXPECT_EQ(pty.speed(), 38400u);
}

TEST_F(TtyBus, LcrReadsTheDeviceWordFormat) {
  // A pty forces 8 data bits and parity off; stop bits, PARODD and CMSPAR stay.
  struct row {
    tcflag_t on;
    std::uint8_t lcr;
  };
  const row rows[] = {
      {0, 0x13},                         // 8 bits, 1 stop, "even" (PARODD clear)
      {CSTOPB, 0x17},                    // 2 stop bits
      {PARODD, 0x03},                    // odd
      {CSTOPB | PARODD | CMSPAR, 0x27},  // stick parity, mark
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.lcr);
    pty.set_cflag(r.on, (CSTOPB | PARODD | CMSPAR) & ~r.on);
    EXPECT_EQ(b.in(LCR), r.lcr);
  }
}

TEST_F(TtyBus, LcrWriteSetsTheWordFormat) {
  struct row {
    std::uint8_t lcr;
    tcflag_t on;
    tcflag_t off;
  };
  const row rows[] = {
      {0x07, CSTOPB, 0},                // 8N2
      {0x03, PARODD, CSTOPB},           // 8N1: parity off leaves PARODD as it was
      {0x1B, 0, PARODD | CMSPAR},       // even
      {0x0F, PARODD | CSTOPB, CMSPAR},  // odd, 2 stop bits
      {0x2B, PARODD | CMSPAR, 0},       // mark
      {0x3B, CMSPAR, PARODD},           // space
  };
  pty.set_cflag(PARODD, 0);
  for (const row& r : rows) {
    SCOPED_TRACE(r.lcr);
    termios2 before = pty.get();
    b.out(LCR, r.lcr);
    termios2 after = pty.get();
    EXPECT_EQ(after.c_cflag & (r.on | r.off), r.on);
    EXPECT_EQ(after.c_ospeed, before.c_ospeed);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
  }
}

TEST_F(TtyBus, LatchReadsBackWhatWasWrittenUntilDlabIsCleared) {
  pty.set_speed(9600);
  b.out(LCR, rk::UART_LCR_DLAB | 0x03);
  b.out(DLL, 7);
  EXPECT_EQ(b.in(DLL), 7);
  EXPECT_EQ(b.in(DLM), 0);
  EXPECT_EQ(b.in(LCR), rk::UART_LCR_DLAB | 0x03);
  EXPECT_EQ(pty.speed(), 9600u);
  b.out(LCR, 0x03);
  EXPECT_EQ(pty.speed(), 16457u);
  EXPECT_EQ(b.in(LCR)&rk::UART_LCR_DLAB, 0);
}

// One latch byte written alone: the other byte is the device's own divisor as
// it ran when DLAB went on, not what an earlier sequence left in the latch.
TEST_F(TtyBus, OneLatchByteWrittenKeepsTheOtherByteOfTheDevice) {
  struct row {
    speed_t device;
    std::uint16_t port;
    std::uint8_t value;
    speed_t result;
  };
  const row rows[] = {
      {9600, DLL, 6, 19200},  // divisor 12 -> 6
      {300, DLM, 0, 900},     // divisor 0x180 -> 0x080
      {300, DLL, 0, 450},     // divisor 0x180 -> 0x100
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.device) + " " + std::to_string(r.value));
    write_latch(b, 0x0203);  // leaves 2 and 3 in the latch bytes
    pty.set_speed(r.device);
    std::uint8_t lcr = b.in(LCR);
    b.out(LCR, rk::UART_LCR_DLAB);
    b.out(r.port, r.value);
    b.out(LCR, lcr);
    EXPECT_EQ(pty.speed(), r.result);
  }
}

// A latch of 0 has no rate: the speed stays as it was, whether both bytes were
// written 0 or one byte 0 was written to a device too fast for any divisor.
TEST_F(TtyBus, LatchOfZeroLeavesTheSpeedAlone) {
  pty.set_speed(9600);
  write_latch(b, 0);
  EXPECT_EQ(pty.speed(), 9600u);
  pty.set_speed(921600);
  std::uint8_t lcr = b.in(LCR);
  b.out(LCR, rk::UART_LCR_DLAB);
  EXPECT_EQ(b.in(DLL), 0);
  b.out(DLM, 0);
  b.out(LCR, lcr);
  EXPECT_EQ(pty.speed(), 921600u);
  write_latch(b, 3);
  EXPECT_EQ(pty.speed(), 38400u);
}

TEST_F(TtyBus, ThrSendsTheByteOnlyWithDlabClear) {
  rktest::stty(pty.path(), "-opost -icanon -echo");
  EXPECT_EQ(b.in(LSR) & (rk::UART_LSR_THRE | rk::UART_LSR_TEMT),
            rk::UART_LSR_THRE | rk::UART_LSR_TEMT);
  b.out(THR, 'a');
  b.out(THR, 0x0A);
  write_latch(b, 3);  // DLL is THR's offset: the 3 goes to the latch, not the line
  b.out(THR, 0x80);
  EXPECT_EQ(pty.drain(), std::string("a\n\x80"));
}

TEST_F(TtyBus, RbrReadsWhatArrivedAndLsrSaysWhenThereIsSome) {
  rktest::stty(pty.path(), "-icanon -echo min 1 time 0");
  constexpr std::uint16_t RBR = base + rk::UART_RBR;
  EXPECT_EQ(b.in(LSR)&rk::UART_LSR_DR, 0);
  pty.send("z");
  EXPECT_EQ(b.in(LSR)&rk::UART_LSR_DR, rk::UART_LSR_DR);
  EXPECT_EQ(b.in(RBR), 'z');
  EXPECT_EQ(b.in(LSR)&rk::UART_LSR_DR, 0);
  EXPECT_EQ(b.in(RBR), 0);  // nothing there: no wait
}

TEST_F(TtyBus, OtherPortsAreAbsent) {
  rktest::stty(pty.path(), "-opost 9600");
  termios2 before = pty.get();
  for (std::uint16_t p : {std::uint16_t(rk::COM1), rk::COM3, rk::COM4}) {
    SCOPED_TRACE(p);
    for (std::uint16_t r = 0; r < rk::UART_REGS; r++) {
      EXPECT_EQ(b.in(p + r), 0xFF);
    }
    b.out(p + rk::UART_LCR, rk::UART_LCR_DLAB);
    b.out(p + rk::UART_DLL, 1);
    b.out(p + rk::UART_DLM, 0);
    b.out(p + rk::UART_LCR, 0x07);
    b.out(p + rk::UART_THR, 'q');
  }
  EXPECT_EQ(b.in(base - 1), 0xFF);
  EXPECT_EQ(b.in(base + rk::UART_REGS), 0xFF);
  rktest::expect_same_settings(before, pty.get());
  EXPECT_EQ(pty.drain(), "");
  b.out(SCR, 0x5A);  // the declared port itself keeps its scratch register
  EXPECT_EQ(b.in(SCR), 0x5A);
}

}  // namespace
