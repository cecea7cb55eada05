// One headless DOSBox run for a test or a benchmark: a fresh host folder
// mounted as C: with the DOS programs and fixture files the caller puts there,
// a generated configuration whose autoexec runs the caller's commands, and the
// bytes each captured serial port sent, received on a loopback listener that
// the session owns. DOSBox always exits 0, so a run is judged by the files it
// leaves; the session adds a last command that marks the end as reached.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace rkdos {

// Whether the DOS programs were built (RATEKIT_DOS), and where they are.
bool dos_build_enabled();
std::string dos_bin_dir();

class session {
 public:
  session();

  // Copies NAME.COM from the DOS build into the folder.
  void add_program(const std::string& name);
  // A file in the folder, named as DOS sees it (8.3, upper case).
  void add_file(const std::string& name, const std::string& bytes);
  // Captures what COMn (1 to 4) sends; the session then waits a few ticks at
  // its end so that no byte is left in flight. Other ports are plain UARTs with
  // nothing attached.
  void capture_serial(int n);

  // Runs the commands in order and ends DOSBox. False, with why() saying what
  // went wrong, when DOSBox could not be started or did not reach the end.
  bool run(const std::vector<std::string>& commands, double timeout_s = 60);
  const std::string& why() const { return why_; }

  // What the run left: a file's bytes (empty when missing), whether a file or
  // folder exists (names compared without regard to case), a serial capture.
  std::string file(const std::string& name) const;
  bool exists(const std::string& name) const;
  const std::string& serial(int n) const;

  const std::string& dir() const { return dir_; }

 private:
  std::string host_path(const std::string& name) const;

  std::string dir_;
  std::map<int, std::string> captured_;
  std::string why_;
};

}  // namespace rkdos
