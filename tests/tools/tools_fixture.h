// Each end-to-end test gets a simulated PC of its own: a fresh state file in a
// temporary directory, handed to every program it runs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "process.h"

// One line of RATEKIT_TRACE: `PID in 0x2fb 0x03`.
inline const std::string TRACE_LINE = "[0-9]+ (in|out) 0x[0-9a-f]{3} 0x[0-9a-f]{2}";

class SimTest : public ::testing::Test {
 protected:
  std::string dir = rktest::temp_dir();
  rktest::options opt;

  void SetUp() override {
    opt.env["RATEKIT_SIM"] = dir + "/pc";
    opt.env["RATEKIT_BUS"] = "sim";
    opt.env["COMSPEC"] = "/bin/sh";
    opt.env["PATH"] = rktest::bin_dir() + ":/usr/bin:/bin";
    opt.unset = {"RATEKIT_TRACE"};
    ASSERT_EQ(pcsim({"reset"}).status, 0);
  }

  rktest::result run(const std::vector<std::string>& argv) { return rktest::run(argv, opt); }

  rktest::result pcsim(std::vector<std::string> args) {
    args.insert(args.begin(), "pcsim");
    return rktest::run(args, opt);
  }

  // pcsim's one-line answer to inb, as a number.
  int inb(const std::string& port) {
    auto r = pcsim({"inb", port});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::stoi(r.out);
  }
};
