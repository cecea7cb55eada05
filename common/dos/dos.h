// The DOS platform's own interface between its files: software interrupts with
// registers as arguments, this program's segment, bytes of other segments, and the
// start-up's hand-over to the services. Nothing here is for tool code.
#pragma once

#include <cstdint>

namespace rk::dos {

// Software interrupts, with AX, BX, CX and DX in and AX back; the other
// results of the last call (BX, DX, ES and the carry flag: DOS failed, the error
// code in AX) are in last. DS is this program's segment, or ds for int21_ds.
// For the main flow only: a tick handler never calls DOS or the BIOS.
struct results {
  std::uint16_t bx;
  std::uint16_t dx;
  std::uint16_t es;
  std::uint8_t carry;
};

// The program's one segment: code, data, stack and the program segment prefix
// all share it in a .COM program.
inline std::uint16_t own_segment() {
  std::uint16_t s;
  __asm__("movw %%cs, %0" : "=r"(s));
  return s;
}

// Offsets of this program's data as the 16-bit values DOS and the BIOS take.
inline std::uint16_t near_offset(const void* p) {
  return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

// One byte or word of another segment (the environment, the memory chain).
inline std::uint8_t peekb(std::uint16_t segment, std::uint16_t offset) {
  std::uint8_t v;
  __asm__ volatile("movw %w1, %%fs\n\tmovb %%fs:(%k2), %0"
                   : "=q"(v)
                   : "r"(segment), "r"(std::uint32_t(offset))
                   : "memory");
  return v;
}

inline std::uint16_t peekw(std::uint16_t segment, std::uint16_t offset) {
  return std::uint16_t(peekb(segment, offset) | (peekb(segment, std::uint16_t(offset + 1)) << 8));
}

// Fields of the program segment prefix, at the start of the program's segment.
constexpr std::uint16_t PSP_PARENT = 0x16;       // the parent's program segment
constexpr std::uint16_t PSP_ENVIRONMENT = 0x2C;  // segment of the environment block
constexpr std::uint16_t PSP_TAIL_COUNT = 0x80;   // length of the command tail
constexpr std::uint16_t PSP_TAIL = 0x81;         // the tail, ended by a carriage return
constexpr std::uint16_t PSP_FCB1 = 0x5C;
constexpr std::uint16_t PSP_FCB2 = 0x6C;

// The environment block of this program, its size in bytes up to and with the
// empty string that ends it (name=value strings, each ended by a NUL), and one
// of its bytes. DOS 3 and later put the program's path after that end, behind
// a word that counts the strings following.
std::uint16_t environment_segment();
unsigned environment_size();
std::uint8_t environment_byte(unsigned offset);

// Copies the value of environment variable name (exact, upper-case) into out,
// NUL-ended, at most size - 1 characters. False when it is not set.
bool getenv(const char* name, char* out, unsigned size);

// The standard handles.
constexpr std::uint16_t STDOUT = 1;
constexpr std::uint16_t STDERR = 2;

// Writes pending console text out (before EXEC and at exit).
void flush_console();

// The EXEC parameter block (int 21h 4B00h): the child's environment (0: a copy
// of this program's), then far pointers to its command tail and to the two file
// control blocks of its program segment prefix.
struct exec_parameters {
  std::uint16_t environment;
  std::uint16_t tail_offset;
  std::uint16_t tail_segment;
  std::uint16_t fcb1_offset;
  std::uint16_t fcb1_segment;
  std::uint16_t fcb2_offset;
  std::uint16_t fcb2_segment;
};

// The program's name as complain() shows it: argument 0's base name without
// its extension ("RATEPIN2"); empty until the start-up has split the command
// line.
const char* program_name();

}  // namespace rk::dos

// Called by start.S with main's result: ends the program with its low 8 bits as
// the exit code, pending console text written out first (crt.cpp).
extern "C" [[noreturn]] void ratekit_dos_exit(int status);

// In entry.S; the first three arguments in registers, which keeps every call
// site short in this 16-bit code.
extern "C" {
extern rk::dos::results ratekit_dos_last;
__attribute__((regparm(3))) unsigned ratekit_dos_int21(unsigned ax, unsigned bx, unsigned cx,
                                                       unsigned dx);
__attribute__((regparm(3))) unsigned ratekit_dos_int21_ds(unsigned ax, unsigned dx, unsigned ds);
__attribute__((regparm(3))) unsigned ratekit_dos_int10(unsigned ax, unsigned bx, unsigned cx,
                                                       unsigned dx);
// EXEC, with SS:SP kept, since DOS 2 loses them: 0, or the negated DOS error
// code when nothing could be run.
__attribute__((regparm(3))) int ratekit_dos_exec(const char* path,
                                                 rk::dos::exec_parameters* parameters);
}

namespace rk::dos {

inline std::uint16_t int21(unsigned ax, unsigned bx = 0, unsigned cx = 0, unsigned dx = 0) {
  return std::uint16_t(ratekit_dos_int21(ax, bx, cx, dx));
}

inline std::uint16_t int21_ds(unsigned ax, unsigned dx, unsigned ds) {
  return std::uint16_t(ratekit_dos_int21_ds(ax, dx, ds));
}

inline std::uint16_t int10(unsigned ax, unsigned bx = 0, unsigned cx = 0, unsigned dx = 0) {
  return std::uint16_t(ratekit_dos_int10(ax, bx, cx, dx));
}

inline const results& last() {
  return ratekit_dos_last;
}

}  // namespace rk::dos
