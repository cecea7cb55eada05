// The command interpreter on DOS: COMSPEC loaded and run through EXEC (int 21h
// 4B00h) with the command tail "<count><switch>c <command>\r", then its return
// code through 4Dh. DOS returns to the caller only once the interpreter has
// ended; the program's memory was shrunk at start-up, so there is room for it.
#include <cstdint>

#include "dos.h"
#include "os.h"

namespace rk {

namespace {
constexpr unsigned command_max = 123;       // count byte + "/c " + command + CR in 128
constexpr unsigned environment_max = 8192;  // the copy for the interpreter, with its path
constexpr unsigned path_max = 128;
constexpr int break_status = 130;  // ended by a break, as 128 + SIGINT on Linux
constexpr std::uint8_t end_break = 1;

const char* g_error = "";
char g_cannot_run[192];  // "cannot run PATH: why"
char g_comspec[path_max];
char g_tail[command_max + 5];

unsigned length(const char* s) {
  unsigned n = 0;
  while (s[n] != '\0') {
    n++;
  }
  return n;
}

const char* dos_error_text(int code) {
  switch (code) {
    case 2:
      return "file not found";
    case 3:
      return "path not found";
    case 8:
      return "not enough memory";
    default:
      return "DOS refused to load it";
  }
}

char switch_char() {
  std::uint16_t ax = dos::int21(0x3700);
  return (ax & 0xFF) == 0 ? char(dos::last().dx & 0xFF) : '/';
}
}  // namespace

const char* system_error() {
  return g_error;
}

int system(const char* command) {
  if (command == nullptr) {
    command = "";
  }
  if (!dos::getenv("COMSPEC", g_comspec, sizeof g_comspec) || g_comspec[0] == '\0') {
    g_error = "COMSPEC is not set";
    return -1;
  }
  unsigned n = length(command);
  if (n > command_max) {
    g_error = "the command is over 123 characters long";
    return -1;
  }
  if (dos::environment_size() + length(g_comspec) + 1 >= environment_max) {
    g_error = "the environment is too large for the interpreter";
    return -1;
  }

  // An empty command: no count and no switch, so the interpreter stays.
  unsigned at = 0;
  g_tail[at++] = char(n == 0 ? 0 : n + 3);
  if (n != 0) {
    g_tail[at++] = switch_char();
    g_tail[at++] = 'c';
    g_tail[at++] = ' ';
    for (unsigned i = 0; i < n; i++) {
      g_tail[at++] = command[i];
    }
  }
  g_tail[at] = '\r';

  std::uint16_t seg = dos::own_segment();
  dos::exec_parameters block = {
      0, dos::near_offset(g_tail), seg, dos::PSP_FCB1, seg, dos::PSP_FCB2, seg};
  dos::flush_console();
  int failed = ratekit_dos_exec(g_comspec, &block);
  if (failed != 0) {
    const char* parts[] = {"cannot run ", g_comspec, ": ", dos_error_text(-failed)};
    unsigned k = 0;
    for (const char* part : parts) {
      for (const char* p = part; *p != '\0' && k + 1 < sizeof g_cannot_run; p++) {
        g_cannot_run[k++] = *p;
      }
    }
    g_cannot_run[k] = '\0';
    g_error = g_cannot_run;
    return -1;
  }

  std::uint16_t ended = dos::int21(0x4D00);  // AH how the child ended, AL its return code
  if ((ended >> 8) == end_break) {
    return break_status;
  }
  return ended & 0xFF;
}

}  // namespace rk
