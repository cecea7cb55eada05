// The timeline as text.
#include "timeline_text.h"

#include <cstdio>

#include "line_text.h"

namespace rk::sim {

namespace {

std::string plural(unsigned long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Three decimals of a millisecond, so rounded to the microsecond: 1234567 ns gives "1.235".
std::string ms_text(std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(ns) / 1e6);
  return text;
}

// c must hold at least one event, because times are counted from the first, and s must be the
// summary of this same copy.
std::string timeline_text(const timeline_copy& c, const timeline_summary& s) {
  std::string text = "        ms       pid        rate  format  divisor  kind\n";
  std::int64_t first = c.events.front().ns;
  char line[128];
  for (const line_event& e : c.events) {
    // The widths match the heading above, so a change to one needs the other. snprintf cuts a line
    // that would outgrow the buffer.
    std::snprintf(line, sizeof line, "%10s  %8d  %10s  %-6s  %7u  %s\n",
                  ms_text(e.ns - first).c_str(), int(e.pid), rate_number(e.divisor).c_str(),
                  word_format(e.format).c_str(), unsigned(e.divisor), event_kind(e));
    text += line;
  }
  text += "summary: " + ms_text(s.span_ns) + " ms;";
  // The first rate follows a space, each later one a comma.
  const char* sep = " ";
  for (const rate_time& r : s.rates) {
    text += sep + rate_text(r.divisor) + " " + ms_text(r.ns) + " ms in " +
            plural(r.stretches, "stretch", "stretches");
    sep = ", ";
  }
  std::string main_rate = rate_text(s.main_divisor);
  // -1 means that every stretch ran at the main rate, so there is nothing to index.
  if (s.longest_off >= 0) {
    const stretch& st = s.stretches[std::size_t(s.longest_off)];
    text += "; longest at another rate than " + main_rate + ": " + rate_text(st.divisor) + " for " +
            ms_text(st.to_ns - st.from_ns) + " ms from " + ms_text(st.from_ns - first) + " ms";
  } else {
    text += "; no stretch at another rate than " + main_rate;
  }
  text += "; " + plural(c.dropped, "event", "events") + " dropped\n";
  return text;
}

}  // namespace rk::sim
