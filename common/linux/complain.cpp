// One line on standard error that names the program: "PROGRAM: what: why". Built
// in one buffer and written at once, so that lines of processes sharing stderr do
// not interleave.
#include "complain.h"

#include <errno.h>
#include <unistd.h>

#include <cstddef>

#include "console.h"
#include "os.h"

namespace rk {

namespace {
constexpr std::size_t LINE_MAX_BYTES = 512;  // a longer line is cut, its line end kept

struct line {
  char text[LINE_MAX_BYTES];
  std::size_t length = 0;

  void add(const char* s) {
    for (; s != nullptr && *s != '\0' && length < sizeof text - 1; s++) {
      text[length++] = *s;
    }
  }
};
}  // namespace

void complain(const char* what, const char* why) {
  // What the program said on stdout comes first when both go to one place.
  host::flush_console();
  host::complain_now(what, why);
}

namespace host {

void complain_now(const char* what, const char* why, const char* tail) {
  line l;
  l.add(program_invocation_short_name);
  l.add(": ");
  l.add(what);
  l.add(": ");
  l.add(why);
  if (tail != nullptr) {
    l.add(": ");
    l.add(tail);
  }
  l.text[l.length++] = '\n';
  rk::write(STDERR_FILENO, l.text, unsigned(l.length));
}

}  // namespace host

}  // namespace rk
