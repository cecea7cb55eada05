// Files read and written whole, for tests and benchmarks.
#pragma once

#include <string>
#include <vector>

namespace rktest {

// A file's bytes; "" when it cannot be read.
std::string read_file(const std::string& path);

// Creates or truncates path and writes bytes; throws std::runtime_error when
// that fails. A new file gets mode 0644 (less the umask); with a mode, the file
// gets exactly that mode, new or not.
void write_file(const std::string& path, const std::string& bytes);
void write_file(const std::string& path, const std::string& bytes, unsigned mode);

// Whether anything (a link too, followed or not) is at path.
bool exists(const std::string& path);

// Waits until something is at path, looking every 2 ms; false once timeout_s has
// passed without it.
bool wait_for_file(const std::string& path, double timeout_s = 30);

// The text's lines without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// Every line of text matches the regular expression `pattern` whole, and there is
// at least one line.
bool all_lines_match(const std::string& text, const std::string& pattern);

}  // namespace rktest
