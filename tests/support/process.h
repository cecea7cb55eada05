// Running a program from a test or a benchmark: the one posix_spawn they share,
// and on top of it a run with arguments, extra environment and standard input
// whose exit status and whole stdout and stderr come back.
#pragma once

#include <sys/types.h>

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

// This process's environment with each NAME=VALUE of settings in it (in place of
// an earlier value) and each name in unset taken out.
std::vector<std::string> environment_with(const std::vector<std::string>& settings,
                                          const std::vector<std::string>& unset = {});

// Starts the program at path with argv, env as its environment and in, out and
// err as its standard descriptors (-1: /dev/null, opened by the child), every
// signal unblocked and at its default action. The pid, or -1 with error set to
// "PATH: why".
pid_t spawn(const std::string& path, const std::vector<std::string>& argv,
            const std::vector<std::string>& env, int in, int out, int err, std::string& error);

// The absolute path of a program found on PATH, or "" when there is none.
std::string find_on_path(const std::string& name);

// The build's bin directory (where ratepin2, rateshow2, pcsim ... are).
std::string bin_dir();

// A fresh directory under the test's temporary area; removed at exit.
std::string temp_dir();

}  // namespace rktest
