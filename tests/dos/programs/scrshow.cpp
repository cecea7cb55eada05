// SCRSHOW: what the screen shows, read through the video BIOS and the text
// buffer: "mode M cursor ROW COL marks N attribute A", N the cells of the
// 80 x 25 page that are not blank, A the attribute of the top-left cell.
// "SCRSHOW MODE n" first switches to video mode n and prints nothing, so that
// the next program starts in that mode; "SCRSHOW PAINT a" gives every cell of
// the screen attribute a.
#include <cstdint>

#include "dos.h"
#include "os.h"

using namespace rk;

namespace {
constexpr std::uint16_t colour_text = 0xB800;
constexpr int cells = 80 * 25;

unsigned number(const char* p) {
  unsigned n = 0;
  for (; p != nullptr && *p >= '0' && *p <= '9'; p++) {
    n = n * 10 + unsigned(*p - '0');
  }
  return n;
}
}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 2 && argv[1][0] == 'M') {
    dos::int10(number(argv[2]) & 0xFF);
    return 0;
  }
  if (argc > 2 && argv[1][0] == 'P') {
    dos::int10(0x0600, (number(argv[2]) & 0xFF) << 8, 0, 0x184F);  // blank rows 0-24, columns 0-79
    return 0;
  }
  std::uint16_t mode = dos::int10(0x0F00);
  std::uint16_t page = dos::last().bx & 0xFF00;
  dos::int10(0x0300, page);  // the cursor: DH row, DL column
  std::uint16_t cursor = dos::last().dx;
  long marks = 0;
  for (int i = 0; i < cells; i++) {
    char c = char(dos::peekb(colour_text, std::uint16_t(2 * i)));
    if (c != ' ' && c != '\0') {
      marks++;
    }
  }
  printf("mode %d cursor %d %d marks %ld attribute %d\n", int(mode & 0x7F), int(cursor >> 8),
         int(cursor & 0xFF), marks, int(dos::peekb(colour_text, 1)));
  return 0;
}
