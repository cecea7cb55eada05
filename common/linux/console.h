// The console on Linux: standard output, written at once to a terminal and in
// 512-byte blocks otherwise. rk::printf and rk::putchar (os.h) write through it;
// this header gives the rest of the Linux layer a way to empty it and to ask what
// fd 1 is. Formatting belongs to console.cpp, not here.
#pragma once

namespace rk::host {

// True when standard output is a terminal (decided once, on first use).
bool console_is_terminal();

// Writes out whatever the console holds. Called before another program takes
// over the descriptor (system()) and at exit.
void flush_console();

// The errno of the first console write that failed, 0 while none has: from then
// on the console's text is dropped, and the program must not end as a success.
int console_error();

// The same from a signal handler that is about to end the program, so that text
// held for a redirected stdout is not lost; it never waits, dropping what cannot
// be written at once. Signal-safe.
void flush_console_at_signal();

}  // namespace rk::host
