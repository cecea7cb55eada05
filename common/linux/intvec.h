// What an interrupt vector holds on Linux: a handler of this process. Vectors are
// per process; the tick that enters vector 8 is a signal (see tick.h).
#pragma once

namespace rk {

// An interrupt handler: entered with ticks masked on the interrupted code's
// stack; it may chain, touch ports and return, nothing else (async-signal-safe).
using handler = void (*)();

struct intvec {
  handler fn;
};

}  // namespace rk
