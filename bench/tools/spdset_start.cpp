// Whole-process time of spdset38 patching a 64-byte file, side by side with the
// floor (a static program that does nothing) and with the shell way a user would
// patch the two fields: two `dd conv=notrunc` runs in one `sh -c`. Rounds
// alternate the three; the figures are medians and their ratios.
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "figures.h"
#include "files.h"
#include "launch.h"
#include "process.h"

namespace {

// 64 bytes; nothing at offset 18 is an "L", so both fields are written.
const std::string original =
    "RATEKIT-DATA|" + std::string("-----") + std::string("+++++") + std::string(41, '.');

bool put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1000;
  std::string bin = RATEKIT_BIN_DIR, bench_dir = RATEKIT_BENCH_DIR;
  if (!bench::rounds_and_bin(argc, argv, rounds, bin)) {
    return 2;
  }

  bench::scratch dir;
  std::string target = dir.file("data.bin");
  bench::program floor{bench::built(bench_dir, "do_nothing"), {}};
  bench::program patch{bench::built(bin, "spdset38"), {}};
  bench::program shell{rktest::find_on_path("sh"), {}};
  for (const bench::program* p : {&floor, &patch, &shell}) {
    if (p->path.empty()) {
      std::fprintf(stderr, "%s: do_nothing, spdset38 (in %s) or sh not found\n", argv[0],
                   bin.c_str());
      return 1;
    }
  }
  floor.args = {floor.path};
  patch.args = {patch.path, target};
  shell.args = {shell.path, "-c",
                "printf 38400 | dd of=\"$1\" bs=1 seek=13 conv=notrunc status=none; "
                "printf 38400 | dd of=\"$1\" bs=1 seek=18 conv=notrunc status=none",
                "sh", target};
  std::vector<std::string> env = rktest::environment_with({});

  // Both ways leave the same 64 bytes, or the comparison would mean nothing.
  std::string expected = original;
  expected.replace(13, 10, "3840038400");
  std::printf("spdset38 start-up: whole-process time on a 64-byte file, %d alternating rounds\n",
              rounds);
  for (const bench::program* p : {&patch, &shell}) {
    if (!dir.ok() || !put(target, original)) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], target.c_str());
      return 1;
    }
    bench::outcome o = bench::run(*p, env);
    bool same = rktest::read_file(target) == expected;
    std::printf("  %s: status %d, file patched as expected: %s\n", p->path.c_str(), o.status,
                same ? "yes" : "NO");
    if (o.status != 0 || !same) {
      return 1;
    }
  }
  bench::print_load("before");

  std::string error;
  auto times = bench::time_alternately({floor, patch, shell}, {0, 0, 0}, env, rounds, error);
  if (!error.empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  bench::print_times("floor (static do-nothing)", times[0]);
  bench::print_times("spdset38 FILE", times[1]);
  bench::print_times("sh -c 'printf | dd' x2", times[2]);
  double f = double(bench::median(times[0])), s = double(bench::median(times[1])),
         t = double(bench::median(times[2]));
  std::printf("  spdset38/floor %.2f (target <= 1.25)   spdset38/shell %.3f (target <= 0.333)\n",
              s / f, s / t);
  bench::print_load("after");
  return 0;
}
