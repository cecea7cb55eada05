// The environment block: name=value strings in a segment of their own, named by
// the program segment prefix, ended by an empty string.
#include "dos.h"

namespace rk::dos {

namespace {
// One byte of the block; kept out of line, since every scan goes through it.
__attribute__((noinline)) std::uint8_t at(unsigned i) {
  return peekb(environment_segment(), std::uint16_t(i));
}

unsigned next_string(unsigned i) {
  while (at(i) != 0) {
    i++;
  }
  return i + 1;
}
}  // namespace

std::uint16_t environment_segment() {
  return peekw(own_segment(), PSP_ENVIRONMENT);
}

unsigned environment_size() {
  unsigned i = 0;
  while (at(i) != 0) {
    i = next_string(i);
  }
  return i + 1;
}

bool getenv(const char* name, char* out, unsigned size) {
  for (unsigned i = 0; at(i) != 0; i = next_string(i)) {
    unsigned k = 0;
    while (name[k] != '\0' && at(i + k) == std::uint8_t(name[k])) {
      k++;
    }
    if (name[k] == '\0' && at(i + k) == '=') {
      i += k + 1;
      unsigned n = 0;
      for (; n + 1 < size && at(i + n) != 0; n++) {
        out[n] = char(at(i + n));
      }
      out[n] = '\0';
      return true;
    }
  }
  return false;
}

std::uint8_t environment_byte(unsigned offset) {
  return at(offset);
}

}  // namespace rk::dos
