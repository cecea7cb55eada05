// The tty bus: the declared port's UART registers as a façade over a host serial
// device's termios (a motherboard port, a USB adapter, a pty). The divisor latch
// maps to the line speed, LCR's word format to CSIZE/CSTOPB/PARENB/PARODD/CMSPAR,
// THR to write(2), LSR to the output queue. Other ports are absent. The façade
// never touches raw mode, HUPCL or flow control, and its own speed changes leave
// the control lines (DTR, RTS) as it found them.
#include <asm/termbits.h>  // termios2 and BOTHER: speeds outside the Bnnn table
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bus.h"
#include "complain.h"
#include "cpu.h"
#include "ports.h"
#include "syscall.h"
#include "tick.h"

namespace rk::host {

namespace {

// The termios fields the façade governs; everything else stays as found.
constexpr tcflag_t SPEED_BITS = CBAUD | CIBAUD;
constexpr tcflag_t FORMAT_BITS = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;

constexpr std::uint8_t LCR_FORMAT =
    UART_LCR_WLEN | UART_LCR_STOP | UART_LCR_PARITY | UART_LCR_EPAR | UART_LCR_SPAR;

// No interrupt pending, no FIFO: what IIR reads on a quiet 8250.
constexpr std::uint8_t IIR_NO_INTERRUPT = 0x01;
constexpr std::uint8_t IER_BITS = 0x0F;
constexpr std::uint8_t MCR_BITS = 0x1F;

// THRE reads set while fewer bytes than this wait in the output queue: far below
// any driver's buffer, so a byte written on THRE always finds room.
constexpr int THRE_QUEUE_BYTES = 256;

constexpr std::uint32_t MAX_DIVISOR = 0xFFFF;

// The fastest speed that still reads as divisor 1: 5% above 115,200, what a
// UART's receiver tolerates (an adapter that runs 115,200 as 115,384 is in).
// A device faster than this has no latch value: the latch reads 0.
constexpr speed_t MAX_LATCH_SPEED = UART_CLOCK + UART_CLOCK / 20;

constexpr int CONTROL_LINES = TIOCM_DTR | TIOCM_RTS;

constexpr unsigned LATCH_LO = 1;  // which latch bytes a sequence wrote
constexpr unsigned LATCH_HI = 2;

struct baud_code {
  speed_t speed;
  tcflag_t code;
};

// Speeds with a Bnnn code of their own. Anything else goes as BOTHER; a speed in
// this table is always set by its code, so that programs that only know the old
// termios (stty, tcgetattr) still read it.
constexpr baud_code baud_codes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

tcflag_t code_for(speed_t speed) {
  for (const baud_code& b : baud_codes) {
    if (b.speed == speed) {
      return b.code;
    }
  }
  return BOTHER;
}

// 115,200 / divisor, to the nearest baud. Divisor 0 has no rate: 0.
speed_t speed_of(std::uint32_t divisor) {
  if (divisor == 0) {
    return 0;
  }
  return (UART_CLOCK + divisor / 2) / divisor;
}

// The latch value nearest to a speed: 0 for the hang-up speed 0 and for a speed
// faster than any divisor gives, otherwise clamped to the latch's range.
std::uint32_t divisor_of(speed_t speed) {
  if (speed == 0 || speed > MAX_LATCH_SPEED) {
    return 0;
  }
  std::uint32_t d = (UART_CLOCK + speed / 2) / speed;
  if (d < 1) {
    return 1;
  }
  return d > MAX_DIVISOR ? MAX_DIVISOR : d;
}

// Decimal digits of value into text (at least 11 bytes); signal-safe.
const char* decimal(char* text, std::uint32_t value) {
  char* end = text + 10;
  *end = '\0';
  do {
    *--end = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};  // by LCR's word length field

std::uint8_t lcr_format_of(const termios2& t) {
  std::uint8_t lcr = UART_LCR_WLEN;
  for (std::uint8_t wlen = 0; wlen < 4; wlen++) {
    if ((t.c_cflag & CSIZE) == sizes[wlen]) {
      lcr = wlen;
    }
  }
  if (t.c_cflag & CSTOPB) {
    lcr |= UART_LCR_STOP;
  }
  if (t.c_cflag & PARENB) {
    lcr |= UART_LCR_PARITY;
  }
  // The 8250 says "even" where termios says "not odd"; with stick parity the
  // same bit picks space (even) or mark (odd).
  if (!(t.c_cflag & PARODD)) {
    lcr |= UART_LCR_EPAR;
  }
  if (t.c_cflag & CMSPAR) {
    lcr |= UART_LCR_SPAR;
  }
  return lcr;
}

// A format with parity off leaves PARODD and CMSPAR as the device has them: they
// mean nothing then, and stty would show our guess as a change.
void set_format(termios2& t, std::uint8_t lcr) {
  t.c_cflag = (t.c_cflag & ~(CSIZE | CSTOPB)) | sizes[lcr & UART_LCR_WLEN];
  if (lcr & UART_LCR_STOP) {
    t.c_cflag |= CSTOPB;
  }
  if (!(lcr & UART_LCR_PARITY)) {
    t.c_cflag &= ~PARENB;
    return;
  }
  t.c_cflag = (t.c_cflag & ~(PARENB | PARODD | CMSPAR)) | PARENB;
  if (!(lcr & UART_LCR_EPAR)) {
    t.c_cflag |= PARODD;
  }
  if (lcr & UART_LCR_SPAR) {
    t.c_cflag |= CMSPAR;
  }
}

// One speed both ways: the 8250 has a single latch. CIBAUD 0 makes the input
// speed follow the output speed.
void set_speed(termios2& t, speed_t speed) {
  t.c_cflag = (t.c_cflag & ~SPEED_BITS) | code_for(speed);
  t.c_ospeed = speed;
  t.c_ispeed = speed;
}

// The settings the façade compares: the kernel fills c_ispeed/c_ospeed with the
// speeds in force whatever the encoding, so Bnnn and BOTHER compare alike.
struct line_settings {
  speed_t ispeed = 0;
  speed_t ospeed = 0;
  tcflag_t format = 0;

  bool operator==(const line_settings& o) const {
    return ispeed == o.ispeed && ospeed == o.ospeed && format == o.format;
  }
};

// Within 5% of each other: what a driver's nearest speed is to the one asked.
bool near(speed_t got, speed_t asked) {
  return std::uint64_t(got) * 20 >= std::uint64_t(asked) * 19 &&
         std::uint64_t(got) * 20 <= std::uint64_t(asked) * 21;
}

line_settings settings_of(const termios2& t) {
  return line_settings{t.c_ispeed, t.c_ospeed, t.c_cflag & FORMAT_BITS};
}

class tty_bus final : public bus {
 public:
  // fd -1: no device behind the declared port (or no port declared).
  void attach(int fd, std::uint16_t base, const char* path) {
    fd_ = fd;
    base_ = base;
    path_ = path;
  }

  void on_gone(void (*gone)()) override { gone_ = gone; }

  // Signal-safe.
  std::uint8_t in(std::uint16_t port) override {
    if (!mine(port)) {
      return 0xFF;
    }
    switch (port - base_) {
      case UART_RBR:  // also UART_DLL
        return dlab() ? latch_byte(0) : receive();
      case UART_IER:  // also UART_DLM
        return dlab() ? latch_byte(8) : ier_;
      case UART_IIR:
        return IIR_NO_INTERRUPT;
      case UART_LCR:
        return read_lcr();
      case UART_MCR:
        return mcr_;
      case UART_LSR:
        return read_lsr();
      case UART_MSR:
        return 0;
      default:  // UART_SCR
        return scr_;
    }
  }

  // Signal-safe.
  void out(std::uint16_t port, std::uint8_t value) override {
    if (!mine(port)) {
      return;
    }
    switch (port - base_) {
      case UART_THR:  // also UART_DLL
        if (dlab()) {
          latch_ = std::uint16_t((latch_ & 0xFF00) | value);
          written_ |= LATCH_LO;
        } else {
          send(value);
        }
        break;
      case UART_IER:  // also UART_DLM
        if (dlab()) {
          latch_ = std::uint16_t((latch_ & 0x00FF) | (value << 8));
          written_ |= LATCH_HI;
        } else {
          ier_ = value & IER_BITS;
        }
        break;
      case UART_LCR:
        write_lcr(value);
        break;
      case UART_MCR:
        mcr_ = value & MCR_BITS;  // kept, never applied: control lines stay the device's
        break;
      case UART_SCR:
        scr_ = value;
        break;
      default:  // FCR, LSR, MSR: nothing to change
        break;
    }
  }

 private:
  bool mine(std::uint16_t port) const {
    return fd_ >= 0 && port >= base_ && port < base_ + UART_REGS;
  }
  bool dlab() const { return lcr_ & UART_LCR_DLAB; }

  // A device call failed as a live device's never does: the device hung up or
  // was unplugged. The first failure says so in one line, later ones are quiet;
  // while the guard runs, the line says what that costs. Signal-safe.
  void lost(int err) {
    if (lost_) {
      return;
    }
    lost_ = true;
    bool guarding = getvect(INT_TIMER).fn != system_tick;
    complain_now(path_, strerrordesc_np(err), guarding ? "the rate is no longer held" : nullptr);
    if (gone_ != nullptr) {
      gone_();  // the guard stops; a run that would have ended with 0 ends with 2
    }
  }

  bool get(termios2& t) {
    if (ioctl(fd_, TCGETS2, &t) == 0) {
      return true;
    }
    lost(errno);
    return false;
  }

  // While DLAB is set LCR holds what was last written: nothing of it has been
  // applied yet. Otherwise the word format is the device's, read now.
  std::uint8_t read_lcr() {
    if (dlab()) {
      return lcr_;
    }
    termios2 t;
    if (!get(t)) {
      return lcr_;
    }
    std::uint8_t format = lcr_format_of(t);
    seen_format_ = format;
    return std::uint8_t(format | (lcr_ & UART_LCR_SBC));
  }

  // A latch byte written since DLAB went on reads back as written; one not
  // written is the device's own divisor, read once per latch sequence. A device
  // too fast for any divisor reads 0, and the reader is told why.
  std::uint8_t latch_byte(int shift) {
    unsigned byte = shift == 0 ? LATCH_LO : LATCH_HI;
    if (written_ & byte) {
      return std::uint8_t(latch_ >> shift);
    }
    if (snapshot_ < 0) {
      termios2 t{};
      snapshot_ = get(t) ? std::int32_t(divisor_of(t.c_ospeed)) : 0;
      if (snapshot_ == 0 && t.c_ospeed > MAX_LATCH_SPEED) {
        say_too_fast(t.c_ospeed);
      }
    }
    return std::uint8_t(std::uint32_t(snapshot_) >> shift);
  }

  void say_too_fast(speed_t speed) {
    char digits[11];
    char why[96] = "runs at ";
    std::strncat(why, decimal(digits, speed), sizeof why - std::strlen(why) - 1);
    std::strncat(why, " baud, faster than the divisor latch can show (115200 at most)",
                 sizeof why - std::strlen(why) - 1);
    complain_now(path_, why);
  }

  // The divisor a latch sequence leaves: the bytes written, and for a byte not
  // written the device's own (as read during the sequence, or as it runs now):
  // never a stale byte of an earlier sequence.
  std::uint32_t latch_left(const termios2& now) const {
    std::uint32_t device = snapshot_ >= 0 ? std::uint32_t(snapshot_) : divisor_of(now.c_ospeed);
    std::uint32_t lo = (written_ & LATCH_LO) ? latch_ & 0xFFu : device & 0xFFu;
    std::uint32_t hi = (written_ & LATCH_HI) ? latch_ & 0xFF00u : device & 0xFF00u;
    return hi | lo;
  }

  void write_lcr(std::uint8_t value) {
    bool was_dlab = dlab();
    lcr_ = value;
    if (value & UART_LCR_DLAB) {
      if (!was_dlab) {
        written_ = 0;
        snapshot_ = -1;
      }
      return;  // only the shadow changes until DLAB is cleared
    }
    apply();
    if ((value & UART_LCR_SBC) != (break_on_ ? UART_LCR_SBC : 0)) {
      break_on_ = value & UART_LCR_SBC;
      ioctl(fd_, break_on_ ? TIOCSBRK : TIOCCBRK);
    }
  }

  // DLAB has just been cleared (or LCR written with it clear). The latch is
  // applied if it was written meanwhile; the word format only if it differs from
  // what this program last read from LCR: the read / 0x80 / write-back around a
  // latch access must not undo a format that another program set in between.
  void apply() {
    bool speed = written_ != 0;
    std::uint8_t format = lcr_ & LCR_FORMAT;
    bool change_format = seen_format_ < 0 || format != seen_format_;
    seen_format_ = -1;
    if (!speed && !change_format) {
      return;
    }
    termios2 now;
    if (!get(now)) {
      written_ = 0;
      return;
    }
    termios2 want = now;
    std::uint32_t divisor = speed ? latch_left(now) : 0;
    written_ = 0;
    snapshot_ = -1;
    if (divisor != 0) {  // a latch of 0 has no rate: the speed stays
      speed_t s = speed_of(divisor);
      if (now.c_ospeed != s || now.c_ispeed != s) {
        set_speed(want, s);
      }
    }
    if (change_format) {
      set_format(want, format);
    }
    line_settings asked = settings_of(want);
    line_settings found = settings_of(now);
    if (asked == found) {
      return;
    }
    // Asked for before and the driver ran something close instead (its nearest
    // speed, a format it cannot do): it cannot do better, so asking again on
    // every tick would only disturb the line. A speed far from the one asked was
    // another program's change that came right after ours: ask again.
    if (tried_ && asked == asked_ && found == got_ && near(got_.ospeed, asked.ospeed)) {
      return;
    }
    // Only leaving speed 0 makes a driver raise the lines; a pty has none.
    int lines = 0;
    bool have_lines = now.c_ospeed == 0 && ioctl(fd_, TIOCMGET, &lines) == 0;
    if (ioctl(fd_, TCSETS2, &want) != 0) {
      if (errno != EINVAL) {
        lost(errno);  // EINVAL: a setting refused; anything else: no device
      }
      return;
    }
    if (have_lines) {
      keep_lines(lines);
    }
    termios2 back;
    if (get(back)) {
      tried_ = true;
      asked_ = asked;
      got_ = settings_of(back);
    }
  }

  // A driver raises DTR and RTS when the speed leaves 0 (the hang-up speed): the
  // lock's own speed change must not undo a hang-up that a command made, so the
  // lines go back to what they were before it.
  void keep_lines(int before) {
    int after = 0;
    if (ioctl(fd_, TIOCMGET, &after) != 0) {
      return;
    }
    int raised = after & ~before & CONTROL_LINES;
    int dropped = before & ~after & CONTROL_LINES;
    if (raised != 0) {
      ioctl(fd_, TIOCMBIC, &raised);
    }
    if (dropped != 0) {
      ioctl(fd_, TIOCMBIS, &dropped);
    }
  }

  // THRE while the output queue has room, TEMT when it is empty. A device whose
  // queue cannot be read says "empty" rather than hold the sender forever. A pty
  // always reports an empty queue: bytes are lost there only once nobody has read
  // the other side for a whole pty buffer.
  std::uint8_t read_lsr() {
    std::uint8_t lsr = 0;
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0) {
      lost(errno);
      queued = 0;
    }
    if (queued < THRE_QUEUE_BYTES) {
      lsr |= UART_LSR_THRE;
    }
    if (queued == 0) {
      lsr |= UART_LSR_TEMT;
    }
    int waiting = 0;
    if (ioctl(fd_, TIOCINQ, &waiting) == 0 && waiting > 0) {
      lsr |= UART_LSR_DR;
    }
    return lsr;
  }

  // Only what has arrived; 0 when nothing has.
  std::uint8_t receive() const {
    std::uint8_t byte = 0;
    if (retry_eintr([&] { return ::read(fd_, &byte, 1); }) != 1) {
      return 0;
    }
    return byte;
  }

  // Non-blocking: a port access runs with ticks masked and must not wait. A byte
  // the device has no room for is lost, as one written over a full THR would be;
  // LSR keeps a sender that polls it from getting there. The device's own output
  // processing (OPOST, ONLCR ...) still applies: the façade leaves it alone.
  void send(std::uint8_t byte) {
    if (retry_eintr([&] { return ::write(fd_, &byte, 1); }) < 0 && errno != EAGAIN) {
      lost(errno);
    }
  }

  int fd_ = -1;
  std::uint16_t base_ = 0;
  const char* path_ = "";
  bool lost_ = false;           // a device call failed: the device has gone
  void (*gone_)() = nullptr;    // told once, when it goes
  unsigned written_ = 0;        // LATCH_LO, LATCH_HI: latch bytes written since DLAB went on
  std::int32_t snapshot_ = -1;  // the device's divisor as read in this sequence; -1 not yet
  std::uint8_t lcr_ = 0;
  std::uint8_t ier_ = 0;
  std::uint8_t mcr_ = 0;
  std::uint8_t scr_ = 0;
  std::uint16_t latch_ = 0;  // the latch bytes as written
  int seen_format_ = -1;     // LCR's word format as last read with DLAB clear; -1 none
  bool break_on_ = false;
  bool tried_ = false;  // asked_/got_ hold the last settings applied and read back
  line_settings asked_;
  line_settings got_;
};

tty_bus g_tty;
bool g_opened = false;

const char* device_for(std::uint16_t base) {
  const char* var = nullptr;
  const char* fallback = nullptr;
  if (base == COM1) {
    var = "RATEKIT_COM1";
    fallback = "/dev/ttyS0";
  } else if (base == COM2) {
    var = "RATEKIT_COM2";
    fallback = "/dev/ttyS1";
  } else {
    return nullptr;
  }
  const char* path = std::getenv(var);
  return path != nullptr && *path != '\0' ? path : fallback;
}

}  // namespace

// Opens the device of the declared port only, once per process, and keeps it
// open until exit. O_NONBLOCK: the open does not wait for carrier on a port
// without CLOCAL, and no access waits later (see send()).
bus* open_tty_bus(std::string& error) {
  if (g_opened) {
    return &g_tty;
  }
  std::uint16_t base = declared_port();
  const char* path = device_for(base);
  int fd = -1;
  if (path != nullptr) {
    fd = retry_eintr([&] { return ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) {
      error = std::string(path) + ": " + std::strerror(errno);
      return nullptr;
    }
    termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) {
      int why = errno;
      ::close(fd);
      error = std::string(path) + ": " + (why == ENOTTY ? "not a terminal" : std::strerror(why));
      return nullptr;
    }
  }
  g_tty.attach(fd, base, path);
  g_opened = true;
  return &g_tty;
}

}  // namespace rk::host
