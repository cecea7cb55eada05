// Stretches and time per rate from a timeline copy.
#include "timeline_summary.h"

#include <algorithm>

namespace rk::sim {

timeline_copy copy_timeline(const timeline& t, std::int64_t now) {
  timeline_copy c;
  std::uint32_t kept = timeline_kept(t);
  c.events.reserve(kept);
  for (std::uint32_t i = 0; i < kept; i++) {
    // Index 0 is the oldest event still in the ring, so the copy comes out in recording order even
    // after the ring has wrapped.
    c.events.push_back(timeline_event(t, i));
  }
  c.dropped = timeline_dropped(t);
  c.end_ns = now;
  return c;
}

timeline_summary summarise(const timeline_copy& c) {
  timeline_summary s;
  if (c.events.empty()) {
    return s;
  }
  // A clock that went back can put the copy's time before the last event; the end is then that
  // event's own time.
  std::int64_t end = std::max(c.end_ns, c.events.back().ns);
  for (const line_event& e : c.events) {
    // Only a new divisor starts a stretch; a hold or a format change extends the current one.
    // Divisors 12, 3, 3, 12 give three stretches.
    if (s.stretches.empty() || s.stretches.back().divisor != e.divisor) {
      if (!s.stretches.empty()) {
        s.stretches.back().to_ns = std::max(e.ns, s.stretches.back().from_ns);
      }
      // Zero length for now: the next change of divisor sets its end, or the line after the loop
      // does for the last one.
      s.stretches.push_back({e.ns, e.ns, e.divisor});
    }
  }
  s.stretches.back().to_ns = std::max(end, s.stretches.back().from_ns);
  s.span_ns = std::max<std::int64_t>(end - c.events.front().ns, 0);

  for (const stretch& st : s.stretches) {
    auto r = std::find_if(s.rates.begin(), s.rates.end(),
                          [&](const rate_time& rt) { return rt.divisor == st.divisor; });
    if (r == s.rates.end()) {
      s.rates.push_back({st.divisor, 0, 0});
      r = s.rates.end() - 1;
    }
    r->ns += st.to_ns - st.from_ns;
    r->stretches++;
  }
  // The most time first; a tie goes to the rate seen first.
  std::stable_sort(s.rates.begin(), s.rates.end(),
                   [](const rate_time& a, const rate_time& b) { return a.ns > b.ns; });
  s.main_divisor = s.rates.front().divisor;

  auto length = [](const stretch& st) { return st.to_ns - st.from_ns; };
  for (std::size_t i = 0; i < s.stretches.size(); i++) {
    const stretch& st = s.stretches[i];
    // The index is tested before it is used, as it starts at -1. Of equally long stretches the
    // earliest stays.
    if (st.divisor != s.main_divisor &&
        (s.longest_off < 0 || length(st) > length(s.stretches[std::size_t(s.longest_off)]))) {
      s.longest_off = int(i);
    }
  }
  return s;
}

const char* event_kind(const line_event& e) {
  // Without a divisor-3 write, timeline_note records an event only when a setting changed, so
  // EVENT_CHANGED needs no test here.
  if ((e.what & EVENT_LATCH3) == 0) {
    return "set";
  }
  return (e.what & EVENT_CHANGED) != 0 ? "lock" : "hold";
}

}  // namespace rk::sim
