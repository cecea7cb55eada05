// Running a built program from a test: arguments, extra environment, standard
// input; the exit status and everything it wrote to stdout and stderr come back.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace rktest {

struct result {
  int status = -1;  // exit code, or 128+N when ended by signal N
  std::string out;  // stdout, byte for byte
  std::string err;  // stderr
};

struct options {
  std::map<std::string, std::string> env;  // set in addition to the test's own
  std::vector<std::string> unset;          // removed from the environment
  std::string input;                       // written to stdin, then closed
  double timeout_s = 30;                   // killed with SIGKILL past this; status 128+9
};

// argv[0] is a path, or a bare name found in the build's bin directory.
result run(const std::vector<std::string>& argv, const options& opt = {});

// The same in two halves, for tests that act on the program while it runs.
struct child {
  int pid = -1;
  int in = -1, out = -1, err = -1;
  std::string input;
  double timeout_s = 30;
};
child start(const std::vector<std::string>& argv, const options& opt = {});
result finish(child& c);

// The build's bin directory (where ratepin2, rateshow2, pcsim ... are).
std::string bin_dir();

// A fresh directory under the test's temporary area; removed at exit.
std::string temp_dir();

}  // namespace rktest
