// A piece of a test run in a forked process of its own, with standard output on a
// pipe, a file or a terminal. Each child starts with the machine layer untouched
// (the console undecided, the caller's signals as the test left them) and ends
// with exit(), so exit-time flushing happens as it does in a program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include "files.h"

namespace rktest {

enum class console { pipe, file, terminal };

const char* name_of(console c);
inline void PrintTo(console c, std::ostream* os) {
  *os << name_of(c);
}

class forked {
 public:
  // Forks. The child's fd 1 goes to the console asked for (a terminal passes
  // bytes as written, with no line-end translation), then body runs and the
  // child ends with exit(body's result).
  forked(console where, const std::function<int()>& body);
  ~forked();  // a child still running is killed and reaped
  forked(const forked&) = delete;
  forked& operator=(const forked&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the child calls checkpoint(); false when it ended first.
  bool reached();
  // Lets the child go on from its checkpoint().
  void resume();

  // What the child has written to stdout since the last look, without waiting
  // for more; with at_least, waits (up to a deadline) until that much is there.
  std::string arrived(std::size_t at_least = 0);

  // Waits for the child to end: its exit code, or 128+N when signal N ended it.
  // Output not yet looked at is kept for output().
  int wait();
  std::string output() const { return rest_; }

  // In the child: tells the parent a point was reached and waits for resume().
  static void checkpoint();

 private:
  console where_;
  pid_t pid_ = -1;
  int out_ = -1;   // the read side of the child's stdout
  int up_ = -1;    // checkpoints, child to parent
  int down_ = -1;  // resume, parent to child
  int status_ = -1;
  std::string rest_;
};

// The older names of two shared file helpers (files.h), for tests written with them.
inline std::string file_text(const std::string& path) {
  return read_file(path);
}
inline void make_file(const std::string& path, const std::string& text, unsigned mode = 0644) {
  write_file(path, text, mode);
}

}  // namespace rktest
