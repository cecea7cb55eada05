// The platform's half of console text: one character stored for standard output
// and the end of one printf or putchar call. printf.cpp converts the format (the
// same on every platform); common/linux/console.cpp and common/dos/console.cpp
// store and write the characters.
#pragma once

namespace rk::console {

// One character of the text, as the platform stores it (DOS: "\n" as CR LF).
void put(char c);

// One printf or putchar is done: a terminal or device shows its text now.
void end_call();

}  // namespace rk::console
