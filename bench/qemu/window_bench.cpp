// The wrong-rate window at the hardware, judged by QEMU's trace: in one guest
// run (window_init.cpp) each holder keeps COM2 or the USB adapter at 38,400
// while a rewriter sets 9600 every millisecond; the host reads from the trace
// how long the emulated UART ran at anything but 38,400, longest stretch per
// round, median over the rounds, side by side:
//
//   ratepin2 on the io bus, on the tty bus for ttyS1 and for the USB adapter;
//   the stty loop a Linux user would write; a reference guard (a bare POSIX
//   timer at the PC's tick rate doing the tty bus's termios work); the kernel's
//   own termios lock (TIOCSLCKTRMIOS, root only).
//
// Also each holder's CPU time per second held. Targets: every ratekit window
// within 1 ms of the reference guard's on the same device and at most the stty
// loop's; ratekit's CPU on ttyS1 at most 1/50 of the stty loop's.
//
//   qemu_window_bench [--rounds N] [--ms MS]   (3 rounds of 1200 ms of rewriting)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "figures.h"
#include "guest_run.h"

namespace {

constexpr long HELD = 38400;

const char* const holders[] = {"io", "tty", "usb", "stty", "reference", "usbref", "kernel"};

const char* describe(const std::string& h) {
  if (h == "io") {
    return "ratepin2, io bus, COM2 registers";
  }
  if (h == "tty") {
    return "ratepin2, tty bus, ttyS1 (8250)";
  }
  if (h == "usb") {
    return "ratepin2, tty bus, ttyUSB0 (ftdi_sio)";
  }
  if (h == "stty") {
    return "stty -F ttyS1 38400; sleep 0.055 loop";
  }
  if (h == "reference") {
    return "reference guard (POSIX timer), ttyS1";
  }
  if (h == "usbref") {
    return "reference guard (POSIX timer), ttyUSB0";
  }
  return "kernel lock (TIOCSLCKTRMIOS), ttyS1";
}

// Longest stretch at a wrong speed between the round's run and end marks.
double longest_wrong_s(const rkqemu::guest_result& r, const std::string& name, bool usb) {
  double start = rkqemu::mark_time(r, name);
  double run = rkqemu::mark_time(r, name + ".run");
  double end = rkqemu::mark_time(r, name + ".end");
  if (start < 0 || run < 0 || end < 0) {
    return -1;
  }
  long baud = HELD;
  for (const rkqemu::hw_setting& s : rkqemu::hardware_settings(r, usb, start, run)) {
    baud = s.baud;
  }
  double wrong_since = baud == HELD ? -1 : run;
  double longest = 0;
  for (const rkqemu::hw_setting& s : rkqemu::hardware_settings(r, usb, run, end)) {
    if (s.baud != HELD && wrong_since < 0) {
      wrong_since = s.t;
    } else if (s.baud == HELD && wrong_since >= 0) {
      longest = std::max(longest, s.t - wrong_since);
      wrong_since = -1;
    }
  }
  if (wrong_since >= 0) {
    longest = std::max(longest, end - wrong_since);
  }
  return longest;
}

double median(std::vector<double> v) {
  if (v.empty()) {
    return -1;
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> files() {
  std::vector<std::string> f = rkqemu::kit_files();
  if (f.empty()) {
    return f;
  }
  for (std::string& entry : f) {
    if (entry.rfind("init=", 0) == 0) {
      entry = std::string("init=") + RKQEMU_WINDOW_INIT;
    }
  }
  // The stty loop runs in the host's own sh with coreutils' stty and sleep.
  for (const char* lib : {"lib/x86_64-linux-gnu/libc.so.6", "lib64/ld-linux-x86-64.so.2"}) {
    f.push_back(std::string(lib) + "=/" + lib + ":755");
  }
  f.push_back("bin/sh=/bin/dash");
  f.push_back("bin/stty=/bin/stty");
  f.push_back("bin/sleep=/bin/sleep");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int ms = 1200;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--ms") == 0 && i + 1 < argc) {
      ms = std::max(200, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: qemu_window_bench [--rounds N] [--ms MS]\n");
      return 2;
    }
  }
  std::printf("before: %s\n", bench::load_line().c_str());
  rkqemu::guest_options opt;
  opt.files = files();
  opt.append = "ratekit.rounds=" + std::to_string(rounds) + " ratekit.ms=" + std::to_string(ms);
  opt.timeout_s = 60 + rounds * ms * 8 / 1000.0;
  rkqemu::guest_result r = rkqemu::run_guest(opt);
  std::printf("after:  %s\n", bench::load_line().c_str());
  if (!r.failure.empty() || r.timed_out || r.summary.find(" 0 errors") == std::string::npos) {
    std::fprintf(stderr, "qemu_window_bench: the guest did not run through: %s%s%s\n",
                 r.failure.c_str(), r.timed_out ? "timed out " : "", r.summary.c_str());
    for (const std::string& e : r.errors) {
      std::fprintf(stderr, "  guest: %s\n", e.c_str());
    }
    return 1;
  }

  std::map<std::string, double> window;
  std::map<std::string, double> cpu;   // ms of CPU per second of the holder's life
  std::map<std::string, double> held;  // ms of CPU per second while the rewriter ran
  std::printf("\n%d rounds of %d ms, 9600 set every millisecond; the guest ran %.1f s\n", rounds,
              ms, r.seconds);
  std::printf("%-40s %16s %14s %14s\n", "holder", "longest wrong ms", "CPU ms/s life",
              "ms/s holding");
  for (const char* h : holders) {
    std::vector<double> w;
    std::vector<double> c;
    std::vector<double> hc;
    for (int i = 0; i < rounds; i++) {
      std::string name = std::string(h) + "." + std::to_string(i);
      bool usb = std::string(h) == "usb" || std::string(h) == "usbref";
      w.push_back(longest_wrong_s(r, name, usb));
      auto cpu_us = r.obs.find(name + ".cpu_us");
      auto life = r.obs.find(name + ".life_ms");
      if (cpu_us != r.obs.end() && life != r.obs.end() && std::atol(life->second.c_str()) > 0) {
        c.push_back(std::atof(cpu_us->second.c_str()) / std::atof(life->second.c_str()));
      }
      auto held_us = r.obs.find(name + ".held_cpu_us");
      auto held_ms = r.obs.find(name + ".held_ms");
      if (held_us != r.obs.end() && held_ms != r.obs.end() &&
          std::atol(held_ms->second.c_str()) > 0) {
        hc.push_back(std::atof(held_us->second.c_str()) / std::atof(held_ms->second.c_str()));
      }
    }
    window[h] = median(w) * 1000;
    cpu[h] = median(c);
    held[h] = median(hc);
    if (c.empty()) {
      std::printf("%-40s %16.2f %14s %14s\n", describe(h), window[h], "-", "-");
    } else {
      std::printf("%-40s %16.2f %14.3f %14.3f\n", describe(h), window[h], cpu[h], held[h]);
    }
  }

  bool met = true;
  std::printf("\n");
  for (const char* h : {"io", "tty", "usb"}) {
    double over_ref = window[h] - window[std::string(h) == "usb" ? "usbref" : "reference"];
    bool ok = over_ref <= 1.0 && window[h] <= window["stty"];
    met = met && ok;
    std::printf("%-4s window: %+.2f ms against its reference guard, %.2fx the stty loop's: %s\n", h,
                over_ref, window[h] / window["stty"], ok ? "met" : "MISSED");
  }
  for (auto* figure : {&cpu, &held}) {
    double ratio = (*figure)["stty"] > 0 ? (*figure)["tty"] / (*figure)["stty"] : -1;
    bool cpu_ok = ratio >= 0 && ratio <= 1.0 / 50;
    met = met && cpu_ok;
    std::printf("tty CPU against the stty loop's, %s: 1/%.0f (target at most 1/50): %s\n",
                figure == &cpu ? "whole life" : "while holding", ratio > 0 ? 1 / ratio : 0.0,
                cpu_ok ? "met" : "MISSED");
  }
  std::printf("kernel lock: %.2f ms at a wrong speed\n", window["kernel"]);
  return 0;
}
