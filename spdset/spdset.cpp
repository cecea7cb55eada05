// The speed-field patcher: writes a five-digit speed text into the two 5-byte
// speed fields of an existing file, at offsets 13 and 18; the second is left
// alone when it begins with an upper-case "L". Build constant: SPDSET_SPEED.
#include <cstdint>

#include "os.h"

using namespace rk;

namespace {
constexpr long first_field = 13;
constexpr long second_field = 18;
constexpr unsigned field_size = 5;

// Writes the whole field or says it could not; a half-written field is a
// corrupted file, so a short write counts as a failure too.
bool write_field(std::int16_t fh, const char* text, const char* name) {
  if (write(fh, text, field_size) == int(field_size)) {
    return true;
  }
  printf("Error writing to %s", name);
  return false;
}

// A seek or read that fails leaves nothing known to go on with: the run stops
// there, writing nothing more.
int stop(std::int16_t fh, const char* what, const char* name) {
  printf("Error %s %s", what, name);
  close(fh);
  return 1;
}
}  // namespace

int main(int argc, char* argv[]) {
  const char* name = argc > 1 ? argv[1] : nullptr;
  char buffer[7] = SPDSET_SPEED "\0";  // the speed text and two NUL bytes
  char temp[10];
  std::int16_t fh;
  bool ok = true;

  printf("spdset38 - writes a speed text into a file's two speed fields\n");
  printf("Opening %s...", name);
  fh = std::int16_t(open(name, OPEN_RDWR | OPEN_BINARY));
  if (fh < 0) {
    printf("Cannot open %s!", name);
    return 1;
  }
  // A seek that fails (a FIFO, a device) leaves the position unknown, so nothing
  // is written there.
  if (lseek(fh, first_field, SEEK_FROM_START) < 0) {
    return stop(fh, "seeking in", name);
  }
  ok = write_field(fh, buffer, name) && ok;
  if (lseek(fh, second_field, SEEK_FROM_START) < 0) {
    return stop(fh, "seeking in", name);
  }
  // A file that ends before byte 18 has no "L" there: the field gets written. A
  // read that fails says nothing about byte 18, so the field is left alone.
  int got = read(fh, temp, 2);
  if (got < 0) {
    return stop(fh, "reading", name);
  }
  if (got == 0) {
    temp[0] = '\0';
  }
  if (lseek(fh, second_field, SEEK_FROM_START) < 0) {
    return stop(fh, "seeking in", name);
  }
  if (temp[0] != 'L') {
    ok = write_field(fh, buffer, name) && ok;
  }
  // Where the system reports a write-back failure only here, the bytes may be lost.
  if (close(fh) != 0) {
    printf("Error closing %s", name);
    ok = false;
  }
  return ok ? 0 : 1;
}
