// Every program started with one of its standard descriptors closed: the file it
// opens next (the trace, the file it patches) must not become stdout or stderr,
// so console text and error lines never land in it.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "files.h"
#include "sim_fixture.h"

namespace {

const std::string patchee = "xxxxxxxxxxxxxxxxxxxxxxxxx";

struct program_case {
  const char* what;
  std::vector<std::string> argv;
  std::string patched;  // the file it patches afterwards; empty: the trace is the victim
};

// Only whole trace lines, one per access.
bool only_trace_lines(const std::string& text) {
  static const std::regex line("[0-9]+ (in|out) 0x[0-9a-f]{3} 0x[0-9a-f]{2}");
  std::istringstream in(text);
  std::string l;
  int lines = 0;
  while (std::getline(in, l)) {
    if (!std::regex_match(l, line)) {
      return false;
    }
    lines++;
  }
  return lines > 0 && text.back() == '\n';
}

class ClosedDescriptor : public SimTest {};

TEST_F(ClosedDescriptor, NeverTakenByAFileTheProgramOpens) {
  std::string target = dir + "/target.dat";
  std::string trace = dir + "/trace";
  // The command writes to stderr and reads stdin, so whatever it inherits shows.
  const std::string command = "cat; echo from-the-command >&2";
  const program_case programs[] = {
      {"ratepin1", {"ratepin1", command}, ""},
      {"ratepin2", {"ratepin2", command}, ""},
      {"rateshow1", {"rateshow1"}, ""},
      {"rateshow2", {"rateshow2"}, ""},
      {"spdset38", {"spdset38", target}, "xxxxxxxxxxxxx3840038400xx"},
      {"spdset19", {"spdset19", target}, "xxxxxxxxxxxxx1920019200xx"},
      {"pcsim", {"pcsim", "inb", "0x2f8"}, ""},
  };
  const char* closings[] = {"<&-", ">&-", "2>&-"};
  for (const auto& p : programs) {
    // What the program writes with every descriptor open.
    rktest::write_file(target, patchee);
    auto reference = run(p.argv);
    ASSERT_EQ(reference.status, 0) << p.what << reference.err;
    for (int fd = 0; fd < 3; fd++) {
      SCOPED_TRACE(std::string(p.what) + " " + closings[fd]);
      rktest::write_file(target, patchee);
      rktest::write_file(trace, "");
      rktest::options o = opt;
      o.env["RATEKIT_TRACE"] = trace;
      o.unset.clear();
      std::vector<std::string> argv = {"/bin/sh", "-c",
                                       std::string("exec \"$0\" \"$@\" ") + closings[fd],
                                       rktest::bin_dir() + "/" + p.argv[0]};
      argv.insert(argv.end(), p.argv.begin() + 1, p.argv.end());
      auto r = rktest::run(argv, o);
      EXPECT_EQ(r.status, 0) << r.err;
      if (fd != 1) {
        EXPECT_EQ(r.out, reference.out);
      }
      if (fd != 2) {
        EXPECT_EQ(r.err, reference.err);
      }
      if (!p.patched.empty()) {
        EXPECT_EQ(rktest::read_file(target), p.patched);
      } else {
        std::string text = rktest::read_file(trace);
        EXPECT_TRUE(only_trace_lines(text)) << text.substr(0, 400);
      }
    }
  }
}

}  // namespace
