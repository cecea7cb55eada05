// RATEKIT_TRACE: one line per port access, from every process attached to the
// machine, in one format that tests and people read alike:
//   PID in 0x2fb 0x03
//   PID out 0x2fb 0x80
// The file is opened once, when the machine is attached; a line is formatted by
// hand into a stack buffer and written in one append, so tracing is signal-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace rk::sim {

enum class op { in, out };  // a read or a write

// Opens FILE for appending; -1 and "trace file FILE: why" when it cannot be.
int open_trace(const char* path, std::string& error);

// The line for one access, with its line end; returns its length. Signal-safe.
constexpr std::size_t TRACE_LINE_MAX = 40;
std::size_t format_trace(char (&line)[TRACE_LINE_MAX], pid_t pid, op kind, std::uint16_t port,
                         std::uint8_t value);

// Appends the line for one access to fd. Signal-safe.
void write_trace(int fd, op kind, std::uint16_t port, std::uint8_t value);

}  // namespace rk::sim
