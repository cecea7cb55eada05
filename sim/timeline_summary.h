// What a port's timeline says over time: a copy taken under the CPU lock, cut
// into stretches at one rate, the time at each rate and the rate held most of the
// time. `pcsim timeline` prints it (timeline_text.h), `pcsim plot` draws it
// (timeline_svg.h); recording belongs to timeline.h.
#pragma once

#include <cstdint>
#include <vector>

#include "timeline.h"

namespace rk::sim {

struct timeline_copy {
  std::vector<line_event> events;  // the kept events, oldest first
  std::uint64_t dropped = 0;       // older events the ring no longer holds
  std::int64_t end_ns = 0;         // when the copy was taken: the last stretch runs until then
};

// The caller holds the CPU lock.
timeline_copy copy_timeline(const timeline& t, std::int64_t now);

// A time at one divisor, from the event that set it to the next that changed it.
struct stretch {
  std::int64_t from_ns;
  std::int64_t to_ns;
  std::uint16_t divisor;
};

struct rate_time {
  std::uint16_t divisor;
  std::int64_t ns;     // in all
  unsigned stretches;  // in how many stretches
};

struct timeline_summary {
  std::vector<stretch> stretches;  // in time order, from the first event to end_ns
  std::vector<rate_time> rates;    // the most time first
  std::uint16_t main_divisor = 0;  // the rate held most of the time
  std::int64_t span_ns = 0;        // first event to end_ns
  int longest_off = -1;            // the longest stretch at another rate: index, or -1
};

// Nothing for an empty copy. Time that runs backwards (a state file kept across a
// reboot) counts as none.
timeline_summary summarise(const timeline_copy& c);

// "set" (a change by a write other than divisor 3), "lock" (divisor 3 written,
// and it changed the settings), "hold" (divisor 3 written, nothing changed).
const char* event_kind(const line_event& e);

}  // namespace rk::sim
