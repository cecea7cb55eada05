// RUNWITH: runs a program the way a test cannot from DOSBox's shell: its
// standard error into a file, and optionally with an environment of a chosen
// size. "RUNWITH [/E:n] ERRFILE PROGRAM TAIL..." creates ERRFILE, puts it on
// handle 2, runs PROGRAM (a path) with the rest of the command line as its
// tail, and prints "status N", N the program's return code. /E:n gives the
// program an environment of this program's strings plus one more, PAD=xxx...,
// padded so that the block, with the program's path behind it, is n bytes long.
#include <cstdint>

#include "dos.h"
#include "os.h"

using namespace rk;

namespace {
char g_tail[128];

unsigned length(const char* s) {
  unsigned n = 0;
  while (s[n] != '\0') {
    n++;
  }
  return n;
}

// The raw tail after the first words of this program's own, keeping quotes.
void rest_of_tail(int words) {
  std::uint16_t psp = dos::own_segment();
  unsigned n = dos::peekb(psp, dos::PSP_TAIL_COUNT);
  unsigned i = 0;
  for (int w = 0; w < words; w++) {
    while (i < n && dos::peekb(psp, std::uint16_t(dos::PSP_TAIL + i)) == ' ') {
      i++;
    }
    while (i < n && dos::peekb(psp, std::uint16_t(dos::PSP_TAIL + i)) != ' ') {
      i++;
    }
  }
  unsigned k = 0;
  while (i < n) {
    g_tail[1 + k++] = char(dos::peekb(psp, std::uint16_t(dos::PSP_TAIL + i++)));
  }
  g_tail[0] = char(k);
  g_tail[1 + k] = '\r';
}

// A new environment block of size bytes (with the path DOS puts after it), or
// 0 when there is no memory for it.
std::uint16_t padded_environment(unsigned size, const char* path) {
  unsigned own = dos::environment_size() - 1;  // without the closing empty string
  std::uint16_t seg = dos::int21(0x4800, (size + 15) / 16);
  if (dos::last().carry) {
    return 0;
  }
  unsigned at = 0;
  auto put = [&](char c) {
    __asm__ volatile("movw %w0, %%fs\n\tmovb %b1, %%fs:(%k2)"
                     :
                     : "r"(seg), "q"(c), "r"(at)
                     : "memory");
    at++;
  };
  for (unsigned i = 0; i < own; i++) {
    put(char(dos::environment_byte(i)));
  }
  // Block: strings, NUL, count word, path, NUL: size in all.
  unsigned fixed = own + 4 + 1 + 1 + 2 + length(path) + 1;  // "PAD=" NUL, NUL, word, path NUL
  put('P');
  put('A');
  put('D');
  put('=');
  for (unsigned i = fixed; i < size; i++) {
    put('x');
  }
  put('\0');
  put('\0');
  return seg;
}
}  // namespace

int main(int argc, char* argv[]) {
  int first = 1;
  unsigned env_size = 0;
  if (argc > 1 && argv[1][0] == '/' && argv[1][1] == 'E') {
    for (const char* p = argv[1] + 3; *p >= '0' && *p <= '9'; p++) {
      env_size = env_size * 10 + unsigned(*p - '0');
    }
    first = 2;
  }
  if (argc < first + 2) {
    printf("usage: RUNWITH [/E:n] ERRFILE PROGRAM TAIL...\n");
    return 2;
  }
  std::uint16_t err = dos::int21(0x3C00, 0, 0, dos::near_offset(argv[first]));  // create
  if (dos::last().carry) {
    printf("cannot create %s\n", argv[first]);
    return 2;
  }
  dos::int21(0x4600, err, 2);  // handle 2 now writes to the file
  close(err);

  const char* program = argv[first + 1];
  rest_of_tail(first + 1);
  std::uint16_t seg = dos::own_segment();
  dos::exec_parameters block = {
      0, dos::near_offset(g_tail), seg, dos::PSP_FCB1, seg, dos::PSP_FCB2, seg};
  if (env_size != 0) {
    block.environment = padded_environment(env_size, program);
  }
  dos::flush_console();
  int failed = ratekit_dos_exec(program, &block);
  if (failed != 0) {
    printf("cannot run %s: DOS error %d\n", program, -failed);
    return 2;
  }
  printf("status %d\n", dos::int21(0x4D00) & 0xFF);
  return 0;
}
