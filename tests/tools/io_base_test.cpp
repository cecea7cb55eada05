// RATEKIT_COM1 / RATEKIT_COM2 name a UART's I/O base for the io bus (a PCI
// card's). A value that is no such base ends the tool with one line and status 2
// before anything runs or any port right is asked for. The programs run as an
// unprivileged user all the same, so that even a value taken by mistake could
// never reach this machine's ports. The io bus at a valid base is tested in the
// QEMU guest (tests/qemu).
#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "process.h"

namespace {

#if defined(__x86_64__) || defined(__i386__)
TEST(IoBusBase, AValueThatIsNoBaseIsOneLineAndStatus2BeforeAnythingRuns) {
  struct row {
    const char* var;
    const char* value;
    const char* why;
  };
  const row rows[] = {
      {"RATEKIT_COM2", "/dev/ttyS1", "not a number"},
      {"RATEKIT_COM2", "0xc01g", "not a number"},
      {"RATEKIT_COM2", "0x", "not a number"},
      {"RATEKIT_COM2", "-8", "not a number"},
      {"RATEKIT_COM2", "0x2f9", "not a multiple of 8"},
      {"RATEKIT_COM2", "761", "not a multiple of 8"},
      {"RATEKIT_COM2", "0", "outside the I/O space (0x8 to 0xfff8)"},
      {"RATEKIT_COM2", "0x10000", "outside the I/O space (0x8 to 0xfff8)"},
      {"RATEKIT_COM2", "99999999999999999999", "outside the I/O space (0x8 to 0xfff8)"},
      {"RATEKIT_COM2", "0xfff9", "outside the I/O space (0x8 to 0xfff8)"},
      {"RATEKIT_COM1", "0x3f9", "not a multiple of 8"},
  };
  std::string dir = rktest::temp_dir();
  std::string marker = dir + "/ran";
  for (const row& r : rows) {
    bool com1 = std::string(r.var) == "RATEKIT_COM1";
    for (std::string tool : {"ratepin", "rateshow"}) {
      tool += com1 ? "1" : "2";
      SCOPED_TRACE(tool + " " + r.var + "=" + r.value);
      rktest::options opt;
      opt.env["RATEKIT_BUS"] = "io";
      opt.env[r.var] = r.value;
      opt.env["COMSPEC"] = "/bin/sh";
      rktest::result res =
          rktest::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       rktest::bin_dir() + "/" + tool, "touch " + marker},
                      opt);
      EXPECT_EQ(res.status, 2);
      EXPECT_EQ(res.out, "");
      EXPECT_EQ(res.err, tool + ": " + r.var + "=" + r.value + ": " + r.why +
                             " (with RATEKIT_BUS=io it names the UART's I/O base, e.g. 0xc010)\n");
      EXPECT_FALSE(rktest::exists(marker)) << "the command ran";
    }
  }
}
#endif

}  // namespace
