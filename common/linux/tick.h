// The timer tick on Linux. While vector 8 holds a handler other than the system's
// own, a POSIX timer at the PC timer's rate raises a signal whose handler runs
// vector 8 on the interrupted code's stack with ticks masked. Masking is a flag of
// this process, so disable() and enable() cost no system call.
#pragma once

namespace rk::host {

// The PC timer: 1,193,182 Hz divided by 65,536, a tick every 54,925,493 ns.
constexpr long TICK_NS = 54925493;

// The signal that carries ticks (a real-time signal, so it cannot be confused
// with one a user sends).
int tick_signal();

// The system's own tick handler, where vector 8 starts: counts the tick and
// acknowledges the interrupt controller so that the next tick can be taken.
void system_tick();

// Ticks the system handler has counted in this process.
unsigned long ticks();

// Raises one timer interrupt now, as the timer would: taken at once, or held
// until enable() while ticks are masked. Tests drive the guard tick by tick.
void raise_tick();

// True while ticks are masked in this process.
bool masked();

// Switches the real timer off (tests that drive ticks with raise_tick) or on.
void use_timer(bool on);

}  // namespace rk::host
