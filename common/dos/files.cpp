// Files on DOS, by handle (int 21h 3Dh, 42h, 3Fh, 40h, 3Eh). DOS handles pass
// bytes untranslated, so OPEN_BINARY needs nothing further.
#include <cstdint>

#include "dos.h"
#include "os.h"

namespace rk {

namespace {
constexpr std::uint16_t access_mask = 0x0003;  // read, write or both; sharing bits clear
}

int open(const char* path, unsigned mode) {
  std::uint16_t h = dos::int21(0x3D00 | (mode & access_mask), 0, 0,
                               dos::near_offset(path != nullptr ? path : ""));
  return dos::last().carry ? -1 : h;
}

long lseek(int handle, long offset, int origin) {
  auto position = static_cast<unsigned long>(offset);
  std::uint16_t low = dos::int21(0x4200 | (origin & 0xFF), unsigned(handle) & 0xFFFF,
                                 unsigned(position >> 16), unsigned(position & 0xFFFF));
  if (dos::last().carry) {
    return -1;
  }
  return long((static_cast<unsigned long>(dos::last().dx) << 16) | low);
}

int read(int handle, void* buffer, unsigned count) {
  std::uint16_t n =
      dos::int21(0x3F00, unsigned(handle) & 0xFFFF, count & 0xFFFF, dos::near_offset(buffer));
  return dos::last().carry ? -1 : n;
}

int write(int handle, const void* buffer, unsigned count) {
  const char* bytes = static_cast<const char*>(buffer);
  unsigned done = 0;
  // A write of 0 bytes would cut the file at the current position: never made.
  while (done < count) {
    std::uint16_t n = dos::int21(0x4000, unsigned(handle) & 0xFFFF, (count - done) & 0xFFFF,
                                 dos::near_offset(bytes + done));
    if (dos::last().carry || n == 0) {
      break;  // refused, or the disk is full
    }
    done += n;
  }
  return done == 0 && count != 0 ? -1 : int(done);
}

int close(int handle) {
  dos::int21(0x3E00, unsigned(handle) & 0xFFFF);
  return 0;
}

}  // namespace rk
