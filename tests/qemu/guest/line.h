// A serial device's line settings as a guest program sets them through the
// kernel's driver: any speed (termios2, BOTHER where no Bnnn code exists) and a
// word format written "7E1" (data bits, N/E/O/M/S parity, stop bits). Guest
// only, like the rest of guest/.
#pragma once

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <string>

namespace guest {

inline tcflag_t speed_code(speed_t speed) {
  static const struct {
    speed_t speed;
    tcflag_t code;
  } codes[] = {{0, B0},           {1200, B1200},     {2400, B2400},     {9600, B9600},
               {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
               {230400, B230400}, {460800, B460800}, {921600, B921600}, {3000000, B3000000}};
  for (const auto& c : codes) {
    if (c.speed == speed) {
      return c.code;
    }
  }
  return BOTHER;
}

// Both speeds; false when the driver refused.
inline bool set_speed(int fd, speed_t speed) {
  termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) {
    return false;
  }
  t.c_cflag = (t.c_cflag & ~(tcflag_t(CBAUD) | tcflag_t(CIBAUD))) | speed_code(speed);
  t.c_ospeed = speed;
  t.c_ispeed = speed;
  return ioctl(fd, TCSETS2, &t) == 0;
}

// "8N1", "7E1", "8N2", "5O1", "8M1" ...; false on a bad text or a refusal.
inline bool set_format(int fd, const std::string& format) {
  termios2 t;
  if (format.size() != 3 || ioctl(fd, TCGETS2, &t) != 0) {
    return false;
  }
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  if (format[0] < '5' || format[0] > '8') {
    return false;
  }
  t.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  t.c_cflag |= sizes[format[0] - '5'];
  switch (format[1]) {
    case 'N':
      break;
    case 'E':
      t.c_cflag |= PARENB;
      break;
    case 'O':
      t.c_cflag |= PARENB | PARODD;
      break;
    case 'M':
      t.c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case 'S':
      t.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      return false;
  }
  if (format[2] == '2') {
    t.c_cflag |= CSTOPB;
  }
  return ioctl(fd, TCSETS2, &t) == 0;
}

// Raw bytes both ways, no modem-status wait, no output processing: what the
// banner test needs to see bytes unchanged.
inline bool make_raw(int fd) {
  termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) {
    return false;
  }
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag |= CLOCAL | CREAD;
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace guest
