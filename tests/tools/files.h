// Small file helpers for end-to-end tests.
#pragma once

#include <string>

namespace rktest {

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool exists(const std::string& path);

}  // namespace rktest
