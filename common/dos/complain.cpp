// One line on standard error (handle 2): "PROGRAM: what: why".
#include "dos.h"
#include "os.h"

namespace rk {

void complain(const char* what, const char* why) {
  const char* parts[] = {dos::program_name(), ": ", what, ": ", why, "\r\n"};
  for (const char* part : parts) {
    unsigned n = 0;
    while (part != nullptr && part[n] != '\0') {
      n++;
    }
    write(dos::STDERR, part, n);
  }
}

}  // namespace rk
