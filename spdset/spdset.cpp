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
  lseek(fh, first_field, SEEK_FROM_START);
  ok = write_field(fh, buffer, name) && ok;
  lseek(fh, second_field, SEEK_FROM_START);
  // A file that ends before byte 18 has no "L" there: the field gets written.
  if (read(fh, temp, 2) < 1) {
    temp[0] = '\0';
  }
  lseek(fh, second_field, SEEK_FROM_START);
  if (temp[0] != 'L') {
    ok = write_field(fh, buffer, name) && ok;
  }
  close(fh);
  return ok ? 0 : 1;
}
