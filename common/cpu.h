// The processor as tools see it: the interrupt mask, the interrupt vectors and a
// way to call a previous handler as an interrupt would. How ticks arrive and what
// a vector holds belong to the platform (common/linux/intvec.h: a POSIX timer and
// a per-process table; common/dos/intvec.h: the PC's own int 8 and far addresses).
#pragma once

#include "intvec.h"  // rk::handler, rk::intvec: the platform's own

namespace rk {

// The system timer's vector: about 18.2 ticks a second.
constexpr int INT_TIMER = 8;

// Mask maskable interrupts (ticks). A tick raised meanwhile is held, not lost.
void disable();

// Unmask them; a tick held while masked is taken at once.
void enable();

// What vector n holds now.
intvec getvect(int n);

// Store a saved vector back, or point vector n at a handler of this program.
void setvect(int n, intvec v);
void setvect(int n, handler h);

// Call the handler a vector held, as an interrupt would: flags pushed, then the
// call; it comes back with interrupts masked, whatever it did with the mask.
void chain(intvec v);

}  // namespace rk
