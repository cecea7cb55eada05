// One line on standard error that names the program, written from any context:
// the buses use it where a failure shows up at tick time. rk::complain (os.h)
// is the same line for the main flow, with the console emptied first.
#pragma once

namespace rk::host {

// Writes "PROGRAM: what: why\n", or "PROGRAM: what: why: tail\n" when tail is
// not null, in one write(2). Signal-safe.
void complain_now(const char* what, const char* why, const char* tail = nullptr);

}  // namespace rk::host
