// The C++ half of the start-up (start.S holds the other): static constructors,
// the command line split into argc and argv, and the end of the program.
#include <cstdint>

#include "args.h"
#include "dos.h"

extern "C" {
// Laid out by the linker script around the constructors' table.
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

int ratekit_dos_argc;
char** ratekit_dos_argv;
}

namespace rk::dos {

namespace {
constexpr int max_args = 64;  // a tail of at most 127 characters has at most 64
constexpr unsigned tail_max = 127;
constexpr unsigned path_max = 128;

char g_store[tail_max + 1];  // the arguments, each NUL-ended
char g_path[path_max];
char* g_argv[max_args + 2];
char g_name_store[13];

// Argument 0: the program's path, after the environment's end.
void read_program_path() {
  unsigned at = environment_size();
  unsigned i = 0;
  if (environment_segment() != 0 && environment_byte(at) != 0) {
    at += 2;
    for (char c; i + 1 < path_max && (c = char(environment_byte(at + i))) != '\0'; i++) {
      g_path[i] = c;
    }
  }
  g_path[i] = '\0';
}

void set_program_name() {
  const char* base = g_path;
  for (const char* p = g_path; *p != '\0'; p++) {
    if (*p == '\\' || *p == '/' || *p == ':') {
      base = p + 1;
    }
  }
  unsigned n = 0;
  while (base[n] != '\0' && base[n] != '.' && n + 1 < sizeof g_name_store) {
    g_name_store[n] = base[n];
    n++;
  }
  g_name_store[n] = '\0';
}
}  // namespace

const char* program_name() {
  return g_name_store;
}

}  // namespace rk::dos

using namespace rk::dos;

extern "C" void ratekit_dos_exit(int status) {
  flush_console();
  int21(0x4C00 | (status & 0xFF));
  __builtin_unreachable();
}

extern "C" void ratekit_dos_start() {
  for (auto* f = __init_array_start; f != __init_array_end; f++) {
    (*f)();
  }

  read_program_path();
  set_program_name();

  // The tail, in this segment: a count byte, then the text (a carriage return
  // follows it).
  const char* tail = reinterpret_cast<const char*>(std::uintptr_t(PSP_TAIL));
  unsigned length = peekb(own_segment(), PSP_TAIL_COUNT);
  if (length > tail_max) {
    length = tail_max;
  }
  g_argv[0] = g_path;
  int count = split_arguments(tail, length, g_store, g_argv + 1, max_args);
  ratekit_dos_argc = count + 1;
  ratekit_dos_argv = g_argv;
}
