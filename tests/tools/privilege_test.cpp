// A copy of a tool installed setuid or setgid root, or given file capabilities
// (for the io bus), must not open what the user's environment names with those
// rights on any other bus, nor keep them while its command runs. Each copy is run
// by an unprivileged user (uid 65534).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "process.h"

namespace {

const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

class RaisedPrivileges : public ::testing::Test {
 protected:
  std::string dir = rktest::temp_dir();

  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to make privileged copies";
    }
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // only root may create files here
  }

  // A root-owned copy of a built program with the given mode.
  std::string copy(const std::string& program, mode_t mode) {
    std::string path = dir + "/" + program;
    rktest::write_file(path, rktest::read_file(rktest::bin_dir() + "/" + program));
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  rktest::result run_as_nobody(std::vector<std::string> argv, const rktest::options& opt) {
    argv.insert(argv.begin(), as_nobody.begin(), as_nobody.end());
    return rktest::run(argv, opt);
  }
};

// What each program opens with the user's rights alone: files only root may
// write, so any one that is opened or made was opened with raised rights.
TEST_F(RaisedPrivileges, AreGivenUpBeforeAnythingIsOpened) {
  std::string owned = dir + "/root-only.dat";  // root's, 0600 (rw for root's group too)
  const std::string bytes(25, 'x');
  struct copy_case {
    const char* what;
    const char* program;
    mode_t mode;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;  // a part of stderr
  };
  const copy_case cases[] = {
      {"setuid rateshow2, sim bus",
       "rateshow2",
       04755,
       {},
       {{"RATEKIT_BUS", "sim"}},
       2,
       "Permission denied"},
      {"setuid rateshow2, tty bus",
       "rateshow2",
       04755,
       {},
       {{"RATEKIT_BUS", "tty"}, {"RATEKIT_COM2", owned}},
       2,
       owned + ": Permission denied"},
      {"setuid spdset38", "spdset38", 04755, {owned}, {}, 1, ""},
      {"setgid spdset38", "spdset38", 02755, {owned}, {}, 1, ""},
      {"setuid pcsim", "pcsim", 04755, {"reset"}, {}, 1, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rktest::write_file(owned, bytes);
    ASSERT_EQ(chmod(owned.c_str(), 0660), 0);
    std::string tool = copy(c.program, c.mode);
    rktest::options opt;
    opt.env = c.env;
    opt.env["RATEKIT_SIM"] = dir + "/pc";
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_as_nobody(argv, opt);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(rktest::read_file(owned), bytes) << "a root-only file was written";
    EXPECT_FALSE(rktest::exists(dir + "/pc")) << "the state file was made with root's rights";
  }
}

// The io bus's capability route, on a bus that needs none: the lock holds no
// capability while its command runs (the command reads its parent's sets).
TEST_F(RaisedPrivileges, FileCapabilitiesAreGivenUpBeforeTheCommandRuns) {
  if (!rktest::exists("/usr/sbin/setcap")) {
    GTEST_SKIP() << "no setcap (libcap2-bin)";
  }
  std::string tool = copy("ratepin2", 0755);
  auto set = rktest::run({"/usr/sbin/setcap", "cap_sys_rawio+ep", tool});
  if (set.status != 0) {
    GTEST_SKIP() << "this file system keeps no capabilities: " << set.err;
  }
  std::string state = dir + "/user";
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
  rktest::options opt;
  opt.env["RATEKIT_SIM"] = state + "/pc";
  opt.env["RATEKIT_BUS"] = "sim";
  opt.env["COMSPEC"] = "/bin/sh";
  auto r = run_as_nobody({tool, "grep -E '^Cap(Prm|Eff)' /proc/$PPID/status"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"), std::string::npos)
      << r.out;
}

}  // namespace
