// A copy of a tool installed setuid root (for the io bus) must not open what the
// user's environment names with root's rights on any other bus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "process.h"

namespace {

TEST(RaisedPrivileges, AreGivenUpBeforeTheSimulatedPcIsOpened) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to make a setuid-root copy";
  }
  std::string dir = rktest::temp_dir();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // only root may create files here
  std::string tool = dir + "/rateshow2";
  rktest::write_file(tool, rktest::read_file(rktest::bin_dir() + "/rateshow2"));
  ASSERT_EQ(chmod(tool.c_str(), 04755), 0);
  rktest::options opt;
  opt.env["RATEKIT_SIM"] = dir + "/pc";
  opt.env["RATEKIT_BUS"] = "sim";
  auto r = rktest::run(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool}, opt);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_FALSE(rktest::exists(dir + "/pc")) << "the state file was made with root's rights";
}

}  // namespace
