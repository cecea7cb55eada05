// Operating-system services the tools use besides port access: console text, the
// command interpreter, the screen and files. Names that the host C library also
// has stay inside namespace rk; tools include nothing but this layer.
#pragma once

#include <cstdint>

namespace rk {

// Console text on standard output. Supports %s (a null pointer prints "(null)"),
// %ld and %d (signed decimal, no padding), %c and %%. Written at once to a
// terminal or device, in 512-byte blocks when redirected; pending text goes out
// before system() starts the interpreter and at the end of the program. Returns
// the number of characters produced.
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One character to the same stream, in call order with printf.
int putchar(int c);

// Runs command through the interpreter named by COMSPEC and waits for it. An
// empty or null command starts the interpreter with no command: it runs
// interactively until the user leaves it. Returns the command's exit status
// (128+N when it was ended by signal N), or -1 when nothing could be started;
// system_error() then says why. On Linux a SIGTERM or SIGHUP that reaches the
// caller meanwhile is passed on to the command and the result is 128+N.
int system(const char* command);

// Why the last system() returned -1, as a short text ("COMSPEC is not set").
const char* system_error();

// Clears the text screen and puts the cursor at its top left. Writes nothing
// when standard output is not a screen.
void clrscr();

// Files, by handle; bytes pass untranslated; -1 on failure.
constexpr unsigned OPEN_RDWR = 0x0002;    // for reading and writing
constexpr unsigned OPEN_BINARY = 0x8000;  // bytes untranslated
constexpr int SEEK_FROM_START = 0;        // lseek origin: the start of the file

// Opens an existing file (never creates or truncates it); a null path is the
// empty name. Returns a handle of 0 or more.
int open(const char* path, unsigned mode);

// Moves to offset from origin; returns the new position.
long lseek(int handle, long offset, int origin);

// Reads up to count bytes; returns the number read, 0 at the end of the file.
int read(int handle, void* buffer, unsigned count);

// Writes count bytes, retrying until all are stored or the system refuses more;
// returns the number stored (below count only when storing failed part way), or
// -1 when nothing could be stored. Writing past the end lengthens the file.
int write(int handle, const void* buffer, unsigned count);

// Closes a handle; returns 0.
int close(int handle);

// One line on standard error: "PROGRAM: what: why".
void complain(const char* what, const char* why);

}  // namespace rk
