// pcsim's forms as scripts use them, its argument errors, and what it reports
// about a machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "ports.h"
#include "process.h"
#include "sim/machine.h"
#include "sim/timeline.h"
#include "sim_fixture.h"

namespace {

using rktest::result;

// Each run() is a new pcsim process, so whatever one command leaves for the next passes through
// the state file at where.path.
struct pcsim : simtest::sim_fixture {
  result run(const std::vector<std::string>& args, const std::string& trace = "") {
    std::vector<std::string> argv{"pcsim"};
    argv.insert(argv.end(), args.begin(), args.end());
    rktest::options opt;
    opt.env["RATEKIT_SIM"] = where.path;
    if (!trace.empty()) {
      opt.env["RATEKIT_TRACE"] = trace;
    } else {
      // Without this, a RATEKIT_TRACE inherited from the test's own environment would reach pcsim.
      opt.unset.push_back("RATEKIT_TRACE");
    }
    return rktest::run(argv, opt);
  }
  // Runs a command that must succeed; its stdout.
  std::string ok(const std::vector<std::string>& args) {
    result r = run(args);
    // The message uses args[0], so args must not be empty. These are EXPECTs because a fatal gtest
    // assertion cannot be used in a function that returns a value.
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
};

TEST_F(pcsim, LatchRoundTripThroughThePorts) {
  struct {
    const char* divisor;
    const char* lo;
    const char* hi;
    const char* show;
  } cases[] = {
      {"3", "3\n", "0\n", "COM2 0x2f8: 38400 baud, divisor 3 (hi 0, lo 3), 8N1\n"},
      {"768", "0\n", "3\n", "COM2 0x2f8: 150 baud, divisor 768 (hi 3, lo 0), 8N1\n"},
      {"0x1234", "52\n", "18\n", "COM2 0x2f8: 24.72 baud, divisor 4660 (hi 18, lo 52), 8N1\n"},
      {"0", "0\n", "0\n", "COM2 0x2f8: no rate, divisor 0 (hi 0, lo 0), 8N1\n"},
  };
  // Each divisor is checked as two latch bytes and as the rate 115200 / divisor. 0x1234 is 4660:
  // high byte 18, low byte 52 (18 * 256 + 52), and 115200 / 4660 gives 24.72 baud.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.divisor);
    ok({"divisor", "COM2", c.divisor});
    EXPECT_EQ(ok({"inb", "0x2fb"}), "3\n") << "LCR not restored";
    // DLAB stays set after this process exits, so the two inb processes that follow read the latch
    // at 0x2f8 and 0x2f9 instead of the data and interrupt registers.
    ok({"outb", "0x2fb", "0x80"});
    EXPECT_EQ(ok({"inb", "0x2f8"}), c.lo);
    EXPECT_EQ(ok({"inb", "761"}), c.hi);  // 0x2f9 in decimal
    // 763 is 0x2fb again: DLAB is cleared and the format goes back to 8N1, which the heading from
    // show must report.
    ok({"outb", "763", "3"});
    std::string show = ok({"show", "COM2"});
    EXPECT_EQ(show.substr(0, show.find('\n') + 1), c.show);
  }
}

TEST_F(pcsim, DivisorKeepsTheWordFormat) {
  // 0x1a is 7 data bits (0x02), parity on (0x08) and even (0x10), so 7E1. The divisor command must
  // put back this value, not a fixed 8N1; inb prints it as decimal 26.
  ok({"outb", "0x3fb", "0x1a"});
  ok({"divisor", "com1", "6"});
  EXPECT_EQ(ok({"inb", "0x3fb"}), "26\n");
  std::string show = ok({"show", "COM1"});
  EXPECT_EQ(show.substr(0, show.find('\n') + 1),
            "COM1 0x3f8: 19200 baud, divisor 6 (hi 0, lo 6), 7E1\n");
}

TEST_F(pcsim, LineAndShowReportWhatWasSent) {
  // 72 is 'H', sent at the power-on divisor 12. The divisor then changes to 3 before 'i' and a NUL
  // go out, so show must list one byte at 9600 baud and two at 38400.
  ok({"outb", "0x2e8", "72"});
  ok({"divisor", "COM4", "3"});
  ok({"outb", "0x2e8", "0x69"});
  ok({"outb", "0x2e8", "0"});
  // The explicit length keeps the trailing NUL in the expected string; a plain literal would stop
  // at "Hi".
  EXPECT_EQ(ok({"line", "COM4"}), std::string("Hi\0", 3));
  EXPECT_EQ(ok({"line", "COM1"}), "");
  std::string show = ok({"show", "COM4"});
  EXPECT_NE(show.find("  3 bytes sent, 3 kept"), std::string::npos) << show;
  EXPECT_NE(show.find("    1 bytes at 9600 baud 8N1\n    2 bytes at 38400 baud 8N1\n"),
            std::string::npos)
      << show;
  ok({"reset"});
  EXPECT_EQ(ok({"line", "COM4"}), "");
  // Reset brings back the power-on registers as well as clearing the capture: divisor 12, LCR
  // 0x03, and LSR 0x60, which is THRE and TEMT both set.
  EXPECT_EQ(ok({"show", "COM4"}),
            "COM4 0x2e8: 9600 baud, divisor 12 (hi 0, lo 12), 8N1\n"
            "  IER 0x00  IIR 0x01  LCR 0x03  MCR 0x00  LSR 0x60  MSR 0x00  SCR 0x00\n"
            "  0 bytes sent, 0 kept\n");
  std::string all = ok({"show"});
  // The leading newline makes the later headings match only at the start of a line.
  for (const char* head : {"COM1 0x3f8: ", "\nCOM2 0x2f8: ", "\nCOM3 0x3e8: ", "\nCOM4 0x2e8: "}) {
    EXPECT_NE(all.find(head), std::string::npos) << head;
  }
}

TEST_F(pcsim, UnmappedPortReadsFF) {
  // 0x300 lies just past COM2's last port, 0x2ff. The write succeeds without effect, and the read
  // gives 0xFF, printed as 255.
  ok({"outb", "0x300", "0"});
  EXPECT_EQ(ok({"inb", "0x300"}), "255\n");
  EXPECT_EQ(ok({"inb", "65535"}), "255\n");
}

// Past the capture's capacity the bytes kept are printed, and the loss is told.
TEST_F(pcsim, CaptureOverflowIsReported) {
  {
    auto m = attach();
    ASSERT_NE(m, nullptr);
    m->lock();
    // The slowest rate, so that every byte after the first comes before THRE.
    m->out(rk::COM3 + rk::UART_LCR, rk::UART_LCR_DLAB);
    // Divisor 65535 is about 1.76 baud, so one 10-bit character takes about 5.7 seconds and the
    // transmitter stays busy for the whole loop.
    m->out(rk::COM3 + rk::UART_DLL, 0xFF);
    m->out(rk::COM3 + rk::UART_DLM, 0xFF);
    m->out(rk::COM3 + rk::UART_LCR, 0x03);
    // CAPTURE_BYTES is 65536, so 65538 bytes are sent and two are lost. The first finds the
    // transmitter ready; the other 65537 count as written before THRE.
    for (std::uint32_t i = 0; i < rk::sim::CAPTURE_BYTES + 2; i++) {
      m->out(rk::COM3 + rk::UART_THR, 'z');
    }
    m->unlock();
  }
  // run() and not ok(), because line prints the kept bytes but still ends with status 1. show
  // reports the same loss with status 0.
  result r = run({"line", "COM3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(rk::sim::CAPTURE_BYTES, 'z'));
  EXPECT_EQ(r.err, "pcsim: COM3: 65538 bytes sent, only the first 65536 kept\n");
  EXPECT_NE(ok({"show", "COM3"}).find("  65538 bytes sent, 65536 kept, 65537 written before THRE"),
            std::string::npos);
}

TEST_F(pcsim, AccessesAreTracedDisplayIsNot) {
  std::string trace = dir + "/trace";
  result r = run({"divisor", "COM2", "3"}, trace);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run({"show"}, trace).status, 0);
  ASSERT_EQ(run({"line", "COM2"}, trace).status, 0);
  ASSERT_EQ(run({"reset"}, trace).status, 0);
  ASSERT_EQ(run({"inb", "0x2fd"}, trace).status, 0);
  std::vector<std::string> lines = simtest::lines_of(simtest::read_file(trace));
  // Five accesses from divisor and one from inb; show, line and reset add none.
  ASSERT_EQ(lines.size(), 6u);
  std::string pid = lines[0].substr(0, lines[0].find(' '));
  // The latch sequence in order: read LCR, set DLAB, write the low byte, write the high byte,
  // restore LCR.
  EXPECT_EQ(lines[0], pid + " in 0x2fb 0x03");
  EXPECT_EQ(lines[1], pid + " out 0x2fb 0x80");
  EXPECT_EQ(lines[2], pid + " out 0x2f8 0x03");
  EXPECT_EQ(lines[3], pid + " out 0x2f9 0x00");
  EXPECT_EQ(lines[4], pid + " out 0x2fb 0x03");
  // This line comes from a different process than the first five, so it is compared from the first
  // space on, without its pid.
  EXPECT_EQ(lines[5].substr(lines[5].find(' ')), " in 0x2fd 0x60");
}

// A bad command line is a usage message or a reason, status 2, and touches no
// machine: not even a state file is made.
TEST_F(pcsim, ArgumentErrors) {
  struct {
    std::vector<std::string> args;
    std::string err;  // empty: the usage message
  } cases[] = {
      {{}, ""},
      {{"frob"}, ""},
      {{"reset", "now"}, ""},
      {{"inb"}, ""},
      {{"inb", "1", "2"}, ""},
      {{"outb", "0x3f8"}, ""},
      {{"divisor", "COM1"}, ""},
      {{"line"}, ""},
      {{"show", "COM1", "COM2"}, ""},
      {{"timeline"}, ""},
      {{"plot", "COM1", "COM2"}, ""},
      {{"inb", "65536"}, "pcsim: port 65536 out of range (0..65535)\n"},
      {{"inb", "0x10000"}, "pcsim: port 0x10000 out of range (0..65535)\n"},
      {{"inb", "99999999999999999999999"},
       "pcsim: port 99999999999999999999999 out of range (0..65535)\n"},
      {{"outb", "0x3f8", "256"}, "pcsim: value 256 out of range (0..255)\n"},
      {{"divisor", "COM2", "65536"}, "pcsim: divisor 65536 out of range (0..65535)\n"},
      {{"inb", "-1"}, "pcsim: bad port \"-1\" (decimal or 0x hex)\n"},
      {{"inb", "0x"}, "pcsim: bad port \"0x\" (decimal or 0x hex)\n"},
      {{"inb", ""}, "pcsim: bad port \"\" (decimal or 0x hex)\n"},
      {{"inb", " 1"}, "pcsim: bad port \" 1\" (decimal or 0x hex)\n"},
      {{"outb", "1", "12a"}, "pcsim: bad value \"12a\" (decimal or 0x hex)\n"},
      {{"divisor", "COM2", "0x1g"}, "pcsim: bad divisor \"0x1g\" (decimal or 0x hex)\n"},
      {{"line", "COM5"}, "pcsim: bad port name \"COM5\" (COM1 to COM4)\n"},
      {{"show", "COM"}, "pcsim: bad port name \"COM\" (COM1 to COM4)\n"},
      {{"divisor", "2", "3"}, "pcsim: bad port name \"2\" (COM1 to COM4)\n"},
      {{"timeline", "COM0"}, "pcsim: bad port name \"COM0\" (COM1 to COM4)\n"},
      {{"plot", "lpt1"}, "pcsim: bad port name \"lpt1\" (COM1 to COM4)\n"},
  };
  // Status 2 marks a bad command line, while a refused machine or an empty timeline gives 1. The
  // brackets in the trace text keep an empty or blank argument visible when a case fails.
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) {
      shown += " [" + a + "]";
    }
    SCOPED_TRACE(shown);
    result r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      // rfind with position 0 matches only at the very start, so this checks how the usage text
      // begins and leaves the rest open.
      EXPECT_EQ(r.err.rfind("usage: pcsim reset\n", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // Attaching creates the state file when there is none, so its absence after all the cases shows
  // that arguments are checked before the machine is attached.
  struct stat st;
  EXPECT_NE(stat(where.path.c_str(), &st), 0) << "an argument error created the state file";
}

// One timeline line: ms from the first event, pid, rate, format, divisor, kind.
struct event_line {
  double ms;
  // The rate stays text because divisor 0 has no number there: its rate is the word none, which
  // the plot test also uses as a key.
  std::string pid, rate, format, divisor, kind;
};

std::vector<event_line> events_of(const std::string& timeline) {
  std::vector<event_line> events;
  std::vector<std::string> lines = simtest::lines_of(timeline);
  // Skips the header and the summary. Writing the bound as i + 1 < size avoids the unsigned
  // wraparound that size - 1 would give on empty output.
  for (std::size_t i = 1; i + 1 < lines.size(); i++) {
    std::istringstream in(lines[i]);
    event_line e;
    in >> e.ms >> e.pid >> e.rate >> e.format >> e.divisor >> e.kind;
    events.push_back(e);
  }
  return events;
}

// Each change with the pid of the process that made it (read from the trace),
// the settings after it, and a summary last.
TEST_F(pcsim, TimelineTellsEachChangeAndWhoMadeIt) {
  std::string trace = dir + "/trace";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"divisor", "COM1", "0x180"},
                                               {"outb", "0x3fb", "0x1a"},
                                               {"divisor", "COM1", "12"},
                                               {"divisor", "COM1", "3"},
                                               {"divisor", "COM1", "3"}}) {
    result r = run(args, trace);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Consecutive trace lines with one pid belong to one command. Four divisor commands make five
  // accesses each and outb makes one, so 21 lines reduce to five writers.
  std::vector<std::string> writers;  // the pid of each command, in order
  for (const std::string& line : simtest::lines_of(simtest::read_file(trace))) {
    std::string pid = line.substr(0, line.find(' '));
    if (writers.empty() || writers.back() != pid) {
      writers.push_back(pid);
    }
  }
  ASSERT_EQ(writers.size(), 5u);

  std::string text = ok({"timeline", "COM1"});
  std::vector<std::string> lines = simtest::lines_of(text);
  ASSERT_EQ(lines.size(), 7u) << text;  // header, 5 events, summary
  EXPECT_EQ(lines[0], "        ms       pid        rate  format  divisor  kind");
  std::vector<event_line> events = events_of(text);
  // A divisor command yields one event, not one per port write. The first write of divisor 3
  // changes the setting and is a lock; repeating it changes nothing and is a hold. Divisor 0x180
  // is 384, or 300 baud.
  struct {
    std::string pid, rate, format, divisor, kind;
  } want[] = {{writers[0], "300", "8N1", "384", "set"},
              {writers[1], "300", "7E1", "384", "set"},
              {writers[2], "9600", "7E1", "12", "set"},
              {writers[3], "38400", "7E1", "3", "lock"},
              {writers[4], "38400", "7E1", "3", "hold"}};
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].ms, 0.0);
  for (std::size_t i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].pid, want[i].pid);
    EXPECT_EQ(events[i].rate, want[i].rate);
    EXPECT_EQ(events[i].format, want[i].format);
    EXPECT_EQ(events[i].divisor, want[i].divisor);
    EXPECT_EQ(events[i].kind, want[i].kind);
    if (i > 0) {
      // Two events may print the same time, so equal values are allowed.
      EXPECT_GE(events[i].ms, events[i - 1].ms);
    }
  }
  EXPECT_EQ(lines[6].rfind("summary: ", 0), 0u) << lines[6];
  EXPECT_NE(lines[6].find("; 0 events dropped"), std::string::npos) << lines[6];
}

// Nothing recorded is a message and status 1, never an empty table or picture;
// a reset empties a timeline that had events.
TEST_F(pcsim, EmptyTimelineIsAnError) {
  // Records an event first, so that the empty timeline afterwards is the work of reset and not
  // just of a port never written.
  ok({"divisor", "COM3", "6"});
  ASSERT_EQ(run({"timeline", "COM3"}).status, 0);
  ok({"reset"});
  for (const char* form : {"timeline", "plot"}) {
    SCOPED_TRACE(form);
    result r = run({form, "COM3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pcsim: COM3: the timeline is empty (no line-setting change since reset)\n");
  }
}

// A picture that cannot be written out is an error, not a silent half file.
TEST_F(pcsim, PlotOnAFullDiskFails) {
  ok({"divisor", "COM1", "3"});
  // The redirection needs a shell, which run() does not start, so the options are built here. PATH
  // must include bin_dir() for the shell to find pcsim.
  rktest::options opt;
  opt.env["RATEKIT_SIM"] = where.path;
  opt.env["PATH"] = rktest::bin_dir() + ":/usr/bin:/bin";
  opt.unset.push_back("RATEKIT_TRACE");
  // /dev/full can be opened, but writes to it fail with ENOSPC. Output may sit in a buffer until
  // it is flushed, so the error can appear as late as the final flush.
  result r = rktest::run({"/bin/sh", "-c", "pcsim plot COM1 >/dev/full"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pcsim: standard output: No space left on device\n");
}

// Past the ring's size the newest events are printed and the loss is told.
TEST_F(pcsim, TimelineOverflowIsReported) {
  {
    auto m = attach();
    ASSERT_NE(m, nullptr);
    m->lock();
    for (std::uint32_t i = 0; i < rk::sim::TIMELINE_EVENTS + 3; i++) {
      // The value alternates between 8E1 and 8N1 so that each write is a change and records an
      // event. It starts with 0x1b because power-on is already 0x03, and a first write of that
      // would change nothing.
      m->out(rk::COM4 + rk::UART_LCR, i % 2 == 0 ? 0x1b : 0x03);
    }
    m->unlock();
  }
  std::vector<std::string> lines = simtest::lines_of(ok({"timeline", "COM4"}));
  // One line per kept event, plus the header and the summary.
  ASSERT_EQ(lines.size(), rk::sim::TIMELINE_EVENTS + 2);
  EXPECT_NE(lines.back().find("; 3 events dropped"), std::string::npos) << lines.back();
  EXPECT_NE(ok({"plot", "COM4"}).find(" events (3 older dropped)"), std::string::npos);
}

// The picture as a real SVG renderer reads it, and its step line against the
// timeline it was drawn from: each vertex where the picture's own axis labels put
// that event's time and rate.
TEST_F(pcsim, PlotDrawsTheTimeline) {
  // Seven commands, seven events: 38400, 9600, 300, 38400, then the same rate with parity, the
  // same rate held, and finally none. The two events that keep the rate must add no step to the
  // line.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"divisor", "COM2", "3"},
                                               {"divisor", "COM2", "12"},
                                               {"divisor", "COM2", "0x180"},
                                               {"divisor", "COM2", "3"},
                                               {"outb", "0x2fb", "0x1b"},
                                               {"divisor", "COM2", "3"},
                                               {"divisor", "COM2", "0"}}) {
    ok(args);
  }
  std::vector<event_line> events = events_of(ok({"timeline", "COM2"}));
  ASSERT_EQ(events.size(), 7u);
  std::string svg = ok({"plot", "COM2"});

  std::string svg_path = dir + "/plot.svg", png_path = dir + "/plot.png";
  {
    std::ofstream out(svg_path);
    out << svg;
  }
  result r = rktest::run({"/usr/bin/rsvg-convert", "-o", png_path, svg_path});
  ASSERT_EQ(r.status, 0) << "rsvg-convert (Debian librsvg2-bin, scripts/setup.sh test): " << r.err;
  EXPECT_EQ(r.err, "");
  std::string png = simtest::read_file(png_path);
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // PNG integers are big-endian. Each char goes through uint8_t first, since a negative char would
  // otherwise spread its sign bits over the higher bytes.
  auto be32 = [&](std::size_t at) {
    return unsigned(std::uint8_t(png[at])) << 24 | unsigned(std::uint8_t(png[at + 1])) << 16 |
           unsigned(std::uint8_t(png[at + 2])) << 8 | unsigned(std::uint8_t(png[at + 3]));
  };
  // The signature takes 8 bytes and the first chunk's length and type another 8, so the width is
  // at 16 and the height at 20. This is why at least 24 bytes are required above.
  EXPECT_EQ(be32(16), 800u) << "width";
  EXPECT_EQ(be32(20), 470u) << "height";

  // The rate gridlines by their labels; divisor 0 has a row of its own.
  std::map<std::string, double> rate_y;
  // Takes y1 from the gridline and the label from the text element on the next line, so the two
  // must stay adjacent in the output. The regex is a named object because the iterator keeps a
  // pointer to it.
  std::regex grid_rate(
      R"re(<line class="grid-rate" [^>]*y1="([-0-9.]+)"[^>]*/>\n<text[^>]*>(\w+)<)re");
  for (std::sregex_iterator i(svg.begin(), svg.end(), grid_rate), end; i != end; ++i) {
    rate_y[(*i)[2]] = std::stod((*i)[1]);
  }
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(svg, m, std::regex(R"re(<line class="grid-none" [^>]*y1="([-0-9.]+)")re")));
  rate_y["none"] = std::stod(m[1]);
  for (const char* rate : {"38400", "9600", "300"}) {
    EXPECT_EQ(rate_y.count(rate), 1u) << rate << " is not labelled";
  }
  // The time marks by their labels, in ms: x = x0 + ms * per_ms.
  ASSERT_NE(svg.find("time since the first event (ms)"), std::string::npos);
  std::vector<std::pair<double, double>> time_marks;  // ms, x
  std::regex grid_time(
      R"re(<line class="grid-time" x1="([-0-9.]+)"[^>]*/>\n<text[^>]*>([0-9.]+)<)re");
  for (std::sregex_iterator i(svg.begin(), svg.end(), grid_time), end; i != end; ++i) {
    time_marks.push_back({std::stod((*i)[2]), std::stod((*i)[1])});
  }
  ASSERT_GE(time_marks.size(), 2u);
  // The first and last marks give the scale, and x0 is where 0 ms falls. At least two marks are
  // needed, or the division would be 0 / 0.
  double per_ms = (time_marks.back().second - time_marks.front().second) /
                  (time_marks.back().first - time_marks.front().first);
  double x0 = time_marks.front().second - time_marks.front().first * per_ms;

  ASSERT_TRUE(
      std::regex_search(svg, m, std::regex(R"re(<polyline class="rate" points="([^"]*)")re")));
  std::vector<std::pair<double, double>> drawn;
  std::istringstream points(m[1].str());
  for (std::string xy; points >> xy;) {
    drawn.push_back(
        {std::stod(xy.substr(0, xy.find(','))), std::stod(xy.substr(xy.find(',') + 1))});
  }
  // The line starts at the first event's rate. Each rate change then adds two vertices at the same
  // x, the old rate and the new one, which draws a vertical step.
  std::vector<std::pair<double, double>> want{{x0, rate_y[events[0].rate]}};
  for (std::size_t i = 1; i < events.size(); i++) {
    if (events[i].rate != events[i - 1].rate) {
      double x = x0 + events[i].ms * per_ms;
      want.push_back({x, rate_y[events[i - 1].rate]});
      want.push_back({x, rate_y[events[i].rate]});
    }
  }
  // Four rate changes give 1 + 4 * 2 = 9 expected vertices, and the drawn line has one more, its
  // end point. The check is fatal because the loop indexes drawn by want's size.
  ASSERT_EQ(drawn.size(), want.size() + 1) << m[1];
  for (std::size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    // The expected x is worked out from printed times and labels, so it gets a wider tolerance
    // than y, which is taken directly from a gridline.
    EXPECT_NEAR(drawn[i].first, want[i].first, 0.05);
    EXPECT_NEAR(drawn[i].second, want[i].second, 0.01);
  }
  // The line runs on at the last rate until the picture was drawn.
  EXPECT_GE(drawn.back().first, want.back().first);
  EXPECT_EQ(drawn.back().second, rate_y["none"]);

  // One mark under the time axis per divisor-3 write: lock or hold.
  ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(<path class="lock" d="([^"]*)")re")));
  std::string marks = m[1];
  // Each mark begins with one M command. Divisor 3 was written by the first, fourth and sixth
  // commands; the outb changed only the format while the divisor was 3, so it gets no mark.
  EXPECT_EQ(std::count(marks.begin(), marks.end(), 'M'), 3);
}

TEST_F(pcsim, RefusedMachineEndsWithItsReason) {
  int fd = open(where.path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  // The file is empty as well as 0644, yet the reason given is the mode, so the mode is checked
  // before the size.
  result r = run({"inb", "0x3f8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pcsim: simulated PC " + where.path + ": wrong mode (0644, expected 0600)\n");
}

}  // namespace
