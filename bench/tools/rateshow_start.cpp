// Whole-process time of rateshow2 on the simulated PC, side by side with the
// floor (a static program that does nothing) and with the ordinary Linux way to
// ask a port's rate, `stty -F PTY speed`, on a pseudo-terminal opened here.
// Rounds alternate the three; the figures are medians and their ratios.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "figures.h"
#include "files.h"
#include "launch.h"
#include "process.h"

int main(int argc, char** argv) {
  int rounds = 1000;
  std::string bin = RATEKIT_BIN_DIR, bench_dir = RATEKIT_BENCH_DIR;
  if (!bench::rounds_and_bin(argc, argv, rounds, bin)) {
    return 2;
  }

  bench::program floor{bench::built(bench_dir, "do_nothing"), {}};
  bench::program show{bench::built(bin, "rateshow2"), {}};
  bench::program stty{rktest::find_on_path("stty"), {}};
  for (const bench::program* p : {&floor, &show, &stty}) {
    if (p->path.empty()) {
      std::fprintf(stderr, "%s: do_nothing, rateshow2 (in %s) or stty not found\n", argv[0],
                   bin.c_str());
      return 1;
    }
  }

  bench::scratch dir;
  int pty = posix_openpt(O_RDWR | O_NOCTTY);
  if (!dir.ok() || pty < 0 || grantpt(pty) != 0 || unlockpt(pty) != 0) {
    std::fprintf(stderr, "%s: scratch directory or pseudo-terminal: %s\n", argv[0],
                 std::strerror(errno));
    return 1;
  }
  std::string slave = ptsname(pty);
  std::vector<std::string> env = rktest::environment_with({"RATEKIT_SIM=" + dir.file("pc")});

  floor.args = {floor.path};
  show.args = {show.path};
  stty.args = {stty.path, "-F", slave, "speed"};

  // What each one says, once, so that the figures are known to time real work.
  std::printf("rateshow2 start-up: whole-process time, %d alternating rounds\n", rounds);
  for (const bench::program* p : {&show, &stty}) {
    std::string out = dir.file("out");
    unlink(out.c_str());
    bench::outcome o = bench::run(*p, env, out);
    std::string said = rktest::read_file(out);
    if (!said.empty() && said.back() == '\n') {
      said.pop_back();
    }
    std::printf("  %s says: \"%s\" (status %d)\n", p->path.c_str(), said.c_str(), o.status);
    if (o.status != 0) {
      return 1;
    }
  }
  bench::print_load("before");

  std::vector<double> m = bench::time_and_print(
      {floor, show, stty},
      {"floor (static do-nothing)", "rateshow2", "stty -F " + slave + " speed"}, env, rounds,
      argv[0]);
  if (m.empty()) {
    return 1;
  }
  std::printf("  rateshow2/floor %.2f (target <= 1.25)   rateshow2/stty %.2f (target < 1)\n",
              m[1] / m[0], m[1] / m[2]);
  bench::print_load("after");
  close(pty);
  return 0;
}
