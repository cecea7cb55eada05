// What every benchmark of the kit prints besides its own figures: the clock it
// measures with, order statistics of a set of samples, and the machine's load at
// the moment (a figure from a busy machine is read differently). Header only;
// nothing here decides pass or fail.
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The sample at fraction q (0 = smallest, 1 = largest) of a sorted copy, by the
// nearest rank; 0 for no samples.
inline std::int64_t quantile(std::vector<std::int64_t> samples, double q) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<std::size_t>(std::lround(q * double(samples.size() - 1)));
  return samples[std::min(rank, samples.size() - 1)];
}

inline std::int64_t median(const std::vector<std::int64_t>& samples) {
  return quantile(samples, 0.5);
}

// "load 0.42 0.19 0.08 (1/5/15 min), 2/237 runnable/threads, nproc 15".
inline std::string load_line() {
  char text[128] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(text, sizeof text, f) == nullptr) {
      text[0] = '\0';
    }
    std::fclose(f);
  }
  double l1 = 0, l5 = 0, l15 = 0;
  char tasks[32] = "?";
  std::sscanf(text, "%lf %lf %lf %31s", &l1, &l5, &l15, tasks);
  char line[192];
  std::snprintf(line, sizeof line,
                "load %.2f %.2f %.2f (1/5/15 min), %s runnable/threads, nproc %ld", l1, l5, l15,
                tasks, sysconf(_SC_NPROCESSORS_ONLN));
  return line;
}

inline void print_load(const char* when) {
  std::printf("  [%s] %s\n", when, load_line().c_str());
}

}  // namespace bench
