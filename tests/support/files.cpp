/*
 * Reads and writes whole files for the tests, waits for them and checks text line by line. Both
 * forms of write_file go through write_with, which turns a failed open, write or chmod into one
 * exception, while read_file signals no error. wait_for_file polls exists against a monotonic
 * deadline, and all_lines_match judges the lines that lines_of splits off.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "clock.h"

namespace rktest {

namespace {

void write_with(const std::string& path, const std::string& bytes, unsigned mode, bool set_mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  bool ok = fd >= 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is tried again with done unchanged; a short one moves done on, so 4 of
    // 10 bytes written leave 6 for the next turn.
    ok = n > 0 || (n < 0 && errno == EINTR);
    done += n > 0 ? std::size_t(n) : 0;
  }
  // open() takes the umask off mode and ignores mode for an existing file, so an exact mode needs
  // fchmod.
  ok = ok && (!set_mode || fchmod(fd, mode) == 0);
  // Saved before close(), which may change errno.
  int why = errno;
  if (fd >= 0) {
    ::close(fd);
  }
  if (!ok) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(why));
  }
}

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  write_with(path, bytes, 0644, false);
}

void write_file(const std::string& path, const std::string& bytes, unsigned mode) {
  write_with(path, bytes, mode, true);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool wait_for_file(const std::string& path, double timeout_s) {
  double deadline = now_s() + timeout_s;
  while (!exists(path)) {
    if (now_s() > deadline) {
      return false;
    }
    usleep(2000);
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

bool all_lines_match(const std::string& text, const std::string& pattern) {
  std::regex re(pattern);
  std::vector<std::string> lines = lines_of(text);
  for (const std::string& line : lines) {
    if (!std::regex_match(line, re)) {
      return false;
    }
  }
  return !lines.empty();
}

}  // namespace rktest
