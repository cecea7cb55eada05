// What an interrupt vector holds on DOS: a far address into any program, offset
// then segment. A handler of this program is a plain C++ function that the int 8
// entry stub (entry.S) calls with every register saved and DS and ES set to this
// program's segment; it runs on the stack of the interrupted code, so SS is not
// DS there: it must not pass the address of a local to other code.
#pragma once

#include <cstdint>

namespace rk {

// An interrupt handler of this program: it may chain, touch ports and return,
// nothing else. One such handler can be installed at a time.
using handler = void (*)();

struct intvec {
  std::uint16_t offset;
  std::uint16_t segment;
};

static_assert(sizeof(intvec) == 4, "a vector is a 32-bit far address");

}  // namespace rk
