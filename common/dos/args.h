// Splitting a DOS command tail into arguments. Plain portable C++ with no
// platform service, so the same file builds natively and is unit-tested there;
// the start-up (crt.cpp) feeds it the tail from the program segment prefix.
#pragma once

namespace rk::dos {

// Splits text[0, length) into arguments: spaces and tabs separate them, a run
// of them counting as one; a stretch between double quotes belongs to one
// argument, spaces and tabs included, and the quotes are dropped; a backslash
// right before a double quote gives a literal double quote (any other backslash
// is kept as it is). The arguments are stored NUL-ended in store, which needs
// length + 1 bytes, and argv[0 .. n) points at them, followed by a null entry:
// argv needs room for max_args + 1 pointers. Arguments past max_args are
// dropped. Returns n.
int split_arguments(const char* text, unsigned length, char* store, char** argv, int max_args);

}  // namespace rk::dos
