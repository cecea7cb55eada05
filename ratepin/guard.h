// The tick guard: a handler on the timer vector that lets the previous handler
// run, then writes divisor 3 (38,400 baud) into the port's divisor latch and puts
// the line control register back as it found it. Built per port (RATEPIN_PORT).
#pragma once

#include "cpu.h"

// The vector-8 handler in place when the guard was installed.
extern rk::intvec oldint8;

// The guard itself; entered only through the timer interrupt.
void newint8();

// With interrupts masked: save vector 8 in oldint8 and put the guard there.
void install_guard();

// With interrupts masked: put oldint8 back, whatever vector 8 holds now.
void remove_guard();
