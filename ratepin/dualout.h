// Dual text output: the banner goes out of the serial port raw and to the
// console as text, character by character, the port first. Built per port.
#pragma once

#include <cstdint>

// Sends the low 8 bits of c out of the port once the line status register reads
// nonzero. Nothing goes to the console.
void charout(std::int16_t c);

// Sends each character of out to the port, then to standard output.
void lineout(const char* out);
