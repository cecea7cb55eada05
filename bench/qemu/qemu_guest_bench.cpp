// Wall time of the whole guest test (initramfs, boot, every run, power-off), set
// against a bare boot of the same kernel that powers off at once, measured in the
// same run and alternated so that a busy moment falls on both alike. The guest
// test must stay under 30 s to be part of every CI run.
//
//   qemu_guest_bench [--runs N]     N rounds of both (default 3); medians printed
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest_run.h"

namespace {

constexpr double target_s = 30;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool timed(const rkqemu::guest_options& opt, std::vector<double>& times, const char* what) {
  rkqemu::guest_result r = rkqemu::run_guest(opt);
  if (!r.failure.empty() || r.timed_out || r.summary.find(" 0 errors") == std::string::npos) {
    std::fprintf(stderr, "qemu_guest_bench: %s did not run through: %s%s\n", what,
                 r.failure.c_str(), r.timed_out ? "timed out" : r.summary.c_str());
    return false;
  }
  times.push_back(r.seconds);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: qemu_guest_bench [--runs N]\n");
      return 2;
    }
  }
  rkqemu::guest_options full;
  full.files = rkqemu::kit_files();
  rkqemu::guest_options bare;
  bare.files = {std::string("init=") + RKQEMU_BARE_INIT};

  std::vector<double> full_s;
  std::vector<double> bare_s;
  for (int i = 0; i < runs; i++) {
    if (!timed(bare, bare_s, "the bare boot") || !timed(full, full_s, "the guest test")) {
      return 1;
    }
  }
  double f = median(full_s);
  double b = median(bare_s);
  std::printf("guest test, boot to power-off: %.2f s (median of %d; target under %.0f s)\n", f,
              runs, target_s);
  std::printf("bare boot of the same kernel:  %.2f s\n", b);
  std::printf("guest test / bare boot:        %.2f\n", f / b);
  std::printf("%s\n", f < target_s ? "within target" : "OVER TARGET");
  return f < target_s ? 0 : 1;
}
