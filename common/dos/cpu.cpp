// The processor on DOS: the interrupt flag, the vector table through DOS
// (int 21h 35h and 25h), and a handler of this program entered through the
// entry stub of entry.S. Installing one also installs a Ctrl-Break handler
// (int 23h) that points the vector back before DOS gives the program's memory
// back, so a break typed while the program's own output runs never leaves a
// vector pointing into freed memory.
#include "cpu.h"

#include <cstdint>

#include "dos.h"

extern "C" {
// entry.S: the stub a vector points at, the handler slot it calls through, the
// Ctrl-Break stub, and the far call to a previous handler (v in EAX).
void ratekit_dos_int_entry();
void ratekit_dos_break_entry();
extern rk::handler ratekit_dos_handler;
extern rk::intvec ratekit_dos_break_previous;
void ratekit_dos_chain(rk::intvec v);
}

namespace rk {

void chain(intvec v) {
  ratekit_dos_chain(v);
}

namespace {
constexpr int INT_BREAK = 0x23;
constexpr int break_status = 130;  // ended by a break, as 128 + SIGINT on Linux

bool g_hooked = false;
int g_hooked_vector = 0;
intvec g_original;  // what that vector held before this program's handler

intvec own_vector(void (*stub)()) {
  return intvec{dos::near_offset(reinterpret_cast<const void*>(stub)), dos::own_segment()};
}
}  // namespace

void disable() {
  __asm__ volatile("cli" : : : "memory");
}

void enable() {
  __asm__ volatile("sti" : : : "memory");
}

intvec getvect(int n) {
  dos::int21(0x3500 | (n & 0xFF));
  return intvec{dos::last().bx, dos::last().es};
}

void setvect(int n, intvec v) {
  dos::int21_ds(0x2500 | (n & 0xFF), v.offset, v.segment);
}

void setvect(int n, handler h) {
  if (!g_hooked) {
    g_hooked = true;
    g_hooked_vector = n;
    g_original = getvect(n);
    ratekit_dos_break_previous = getvect(INT_BREAK);
    setvect(INT_BREAK, own_vector(ratekit_dos_break_entry));
  }
  ratekit_dos_handler = h;
  setvect(n, own_vector(ratekit_dos_int_entry));
}

}  // namespace rk

// Entered from the Ctrl-Break stub: DOS calls int 23h on the program's own
// stack with its registers as they were at the interrupted DOS call. The
// vector goes back only while it still points into this program; one that
// another program set meanwhile is left alone. Console text still held for a
// redirected output is dropped, as when DOS itself ends a program on a break.
extern "C" [[noreturn]] void ratekit_dos_break() {
  using namespace rk;
  if (g_hooked) {
    disable();
    if (getvect(g_hooked_vector).segment == dos::own_segment()) {
      setvect(g_hooked_vector, g_original);
    }
    enable();
  }
  dos::int21(0x4C00 | break_status);
  __builtin_unreachable();
}
