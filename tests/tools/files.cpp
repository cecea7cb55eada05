/*
 * Moves whole files to and from strings byte for byte, throwing when a file cannot be opened or
 * written.
 */
#include "files.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rktest {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  // Flushing here brings out a late write error, which the destructor would swallow.
  if (!f.flush()) {
    throw std::runtime_error("cannot write " + path);
  }
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace rktest
