// Starting the kit's programs (and their peers) from a benchmark: a spawn timed
// from posix_spawn to the parent's waitpid, a scratch directory per run, and the
// busy loops that stand for a fully loaded machine. Figures are the callers'.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A program to run: an absolute path and its arguments (argv[0] is the path).
struct program {
  std::string path;
  std::vector<std::string> args;
};

// A program of the build: dir/name when it is there, else "".
std::string built(const std::string& dir, const std::string& name);

// The options of the start-up benchmarks, "[--rounds N] [--bin DIR]"; false
// after a usage line on stderr.
bool rounds_and_bin(int argc, char** argv, int& rounds, std::string& bin);

struct outcome {
  int status = -1;           // exit code, or 128+N when ended by signal N; -1 if not started
  std::int64_t wall_ns = 0;  // posix_spawn called to waitpid returned
  rusage usage{};            // of the process and of the children it waited for
  std::string error;         // why it could not be started
};

// Runs p with env, stdin from /dev/null and stdout/stderr to out_path (/dev/null
// unless given), and waits for it.
outcome run(const program& p, const std::vector<std::string>& env,
            const std::string& out_path = "/dev/null");

// Runs each program once per round, the order rotating from round to round so
// that none always follows another, after a few unmeasured warm-up rounds.
// Returns the wall times, one vector per program; error says which run failed
// (a start that fails or a status other than expected[i]) and the run stops.
std::vector<std::vector<std::int64_t>> time_alternately(const std::vector<program>& programs,
                                                        const std::vector<int>& expected,
                                                        const std::vector<std::string>& env,
                                                        int rounds, std::string& error);

// time_alternately with every status expected 0, then one print_times line per
// program under its label. The medians in ns, or nothing after a line on stderr
// that begins with who.
std::vector<double> time_and_print(const std::vector<program>& programs,
                                   const std::vector<std::string>& labels,
                                   const std::vector<std::string>& env, int rounds,
                                   const char* who);

// A directory of its own under /tmp, removed with all it holds on destruction.
class scratch {
 public:
  scratch();
  ~scratch();
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Processes spinning in user space while the object lives (started with start(),
// at the nice value given, stopped and reaped with stop() or on destruction).
class busy_cores {
 public:
  ~busy_cores() { stop(); }
  void start(long count, int nice = 0);
  void stop();
  long running() const { return long(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

// Sets the calling thread's timer slack to its minimum, 1 ns (inherited by the
// programs it starts); false when the system refuses.
bool minimum_timer_slack();

// One line of start-up figures: "  label  median X  p10 Y  p90 Z  (N runs)".
void print_times(const std::string& label, const std::vector<std::int64_t>& ns);

// ns as "54.925 ms" (three decimals of the unit that fits: ns, us, ms, s).
std::string pretty_ns(double ns);

}  // namespace bench
