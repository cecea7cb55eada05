// The DOS build's footprint, set against its targets in one run: the size of
// each tool's .COM file (target: under 4 KB), and the memory the rate lock keeps
// while the command interpreter runs (target: under 8 KB), measured in DOSBox by
// MEMSHOW, which walks DOS's chain of memory control blocks from inside the
// lock's command and adds up the blocks the lock owns. Sizes and paragraphs do
// not depend on the machine's load, so each figure is taken once.
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "dosbox_session.h"

namespace {

constexpr long program_target = 4096;
constexpr long resident_target = 8192;
const char* const tools[] = {"RATEPIN1", "RATEPIN2", "RATESHW1",
                             "RATESHW2", "SPDSET38", "SPDSET19"};

long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// MEMSHOW's lines: "block SEG owner PSP size N NAME" for each block, then
// "lock PSP: N paragraphs in B blocks".
struct resident {
  long paragraphs = -1;
  std::vector<std::string> blocks;
};

resident parse(const std::string& out) {
  resident r;
  long lock = -1;
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    long psp = 0;
    long n = 0;
    if (std::sscanf(line.c_str(), "lock %ld: %ld paragraphs", &psp, &n) == 2) {
      lock = psp;
      r.paragraphs = n;
    } else if (line.rfind("block ", 0) == 0) {
      all.push_back(line);
    }
  }
  for (const auto& b : all) {
    long seg = 0;
    long owner = 0;
    if (std::sscanf(b.c_str(), "block %ld owner %ld", &seg, &owner) == 2 && owner == lock) {
      r.blocks.push_back(b);
    }
  }
  return r;
}

}  // namespace

int main() {
  if (!rkdos::dos_build_enabled()) {
    std::printf("the DOS build is off (RATEKIT_DOS=OFF): nothing to measure\n");
    return 0;
  }
  std::printf("DOS programs (%s)\n", rkdos::dos_bin_dir().c_str());
  std::printf("  %-12s %6s  %s\n", "program", "bytes", "of the 4 KB target");
  for (const char* t : tools) {
    long size = file_size(rkdos::dos_bin_dir() + "/" + t + ".COM");
    std::printf("  %-12s %6ld  %.3f%s\n", (std::string(t) + ".COM").c_str(), size,
                double(size) / program_target, size < program_target ? "" : "  OVER");
  }

  rkdos::session s;
  for (const char* p : {"RATEPIN1", "RATEPIN2", "MEMSHOW"}) {
    s.add_program(p);
  }
  if (!s.run({"RATEPIN1 C:\\MEMSHOW.COM > MEM1.TXT", "RATEPIN2 C:\\MEMSHOW.COM > MEM2.TXT"})) {
    std::printf("DOSBox: %s\n", s.why().c_str());
    return 1;
  }
  std::printf("\nkept by the lock while the interpreter runs (DOSBox 0.74, its COMMAND.COM)\n");
  for (int com = 1; com <= 2; com++) {
    resident r = parse(s.file("MEM" + std::to_string(com) + ".TXT"));
    long bytes = r.paragraphs * 16;
    std::printf("  RATEPIN%d.COM: %ld paragraphs = %ld bytes, %.3f of the 8 KB target%s\n", com,
                r.paragraphs, bytes, double(bytes) / resident_target,
                bytes >= 0 && bytes < resident_target ? "" : "  OVER");
    for (const auto& b : r.blocks) {
      std::printf("    %s\n", b.c_str());
    }
  }
  std::printf(
      "  (the blocks: the lock's copy of the environment, and its program segment:\n"
      "   prefix, image, zeroed data and stack; the rest was given back at start-up)\n");
  return 0;
}
