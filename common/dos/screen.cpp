// The text screen through the video BIOS (int 10h). A program that clears the
// screen starts in a text mode: this file's start-up step (a static constructor,
// linked only into programs that call clrscr) switches a graphics mode to mode
// 3 and notes the attribute at the cursor, which clrscr then blanks the screen
// in.
#include <cstdint>

#include "dos.h"
#include "os.h"

namespace rk {

namespace {
constexpr std::uint8_t text_mode = 3;  // 80 x 25 colour text
constexpr std::uint8_t rows = 25;

struct screen {
  std::uint8_t attribute;
  std::uint8_t page;
  std::uint8_t columns;

  screen() {
    std::uint16_t mode = dos::int10(0x0F00);     // AL the mode, AH columns; BH the page
    std::uint8_t m = std::uint8_t(mode & 0x7F);  // bit 7: the screen was not cleared
    if (m > 3 && m != 7) {
      dos::int10(text_mode);
      mode = dos::int10(0x0F00);
    }
    columns = std::uint8_t(mode >> 8);
    page = std::uint8_t(dos::last().bx >> 8);
    // Character and attribute at the cursor: AH the attribute.
    attribute = std::uint8_t(dos::int10(0x0800, unsigned(page) << 8) >> 8);
  }
};

screen g_screen;
}  // namespace

void clrscr() {
  // Scroll up with AL = 0: the window from row 0, column 0 is blanked.
  dos::int10(0x0600, unsigned(g_screen.attribute) << 8, 0,
             (unsigned(rows - 1) << 8) | std::uint8_t(g_screen.columns - 1));
  dos::int10(0x0200, unsigned(g_screen.page) << 8, 0, 0);  // cursor to row 0, column 0
}

}  // namespace rk
