// The screen on Linux is the terminal on standard output, if there is one. A
// redirected stdout never receives escape codes: a log or a pipe gets the text.
#include "console.h"
#include "os.h"

namespace rk {

void clrscr() {
  if (!host::console_is_terminal()) {
    return;
  }
  // Cursor home, then erase the whole screen; text still pending goes out first
  // because it shares the console's buffer.
  printf("\033[H\033[2J");
}

}  // namespace rk
