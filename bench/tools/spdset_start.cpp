// Whole-process time of spdset38 patching a 64-byte file, side by side with the
// floor (a static program that does nothing) and with the shell way a user would
// patch the two fields: two `dd conv=notrunc` runs in one `sh -c`. Rounds
// alternate the three; the figures are medians and their ratios.
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <string>

#include "figures.h"
#include "files.h"
#include "launch.h"
#include "process.h"

namespace {

// 64 bytes; nothing at offset 18 is an "L", so both fields are written.
const std::string original =
    "RATEKIT-DATA|" + std::string("-----") + std::string("+++++") + std::string(41, '.');

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1000;
  std::string bin = RATEKIT_BIN_DIR, bench_dir = RATEKIT_BENCH_DIR;
  if (!bench::rounds_and_bin(argc, argv, rounds, bin)) {
    return 2;
  }

  bench::scratch dir;
  if (!dir.ok()) {
    std::perror("scratch directory");
    return 1;
  }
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
    try {
      rktest::write_file(target, original);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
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

  std::vector<double> m = bench::time_and_print(
      {floor, patch, shell},
      {"floor (static do-nothing)", "spdset38 FILE", "sh -c 'printf | dd' x2"}, env, rounds,
      argv[0]);
  if (m.empty()) {
    return 1;
  }
  std::printf("  spdset38/floor %.2f (target <= 1.25)   spdset38/shell %.3f (target <= 0.333)\n",
              m[1] / m[0], m[1] / m[2]);
  bench::print_load("after");
  return 0;
}
