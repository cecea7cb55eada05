// A port's timeline: a bounded record, in the shared state file, of the changes
// of its line settings (divisor and word format), each with its time, the pid of
// the process that made it and the settings afterwards. Reading it as text or as
// a picture belongs to timeline_summary.h and the files beside it.
//
// When a change is recorded: the settings are taken when LCR is written with DLAB
// clear. That is when a divisor written into the latch and a new word format take
// effect for bytes written to THR (with DLAB set THR is out of reach), so a latch
// sequence (LCR 0x80, DLL, DLM, LCR back) is one event with the settings it leaves,
// not one per byte, and the word format the latch select writes in passing (0x80
// reads as 5N1) is never taken for a change. Break (LCR bit 6) is not a setting.
//
// The rate lock's work: a latch sequence whose last latch write left divisor 3 is
// recorded even when nothing changed, marked as a divisor-3 write. The machine
// cannot tell the lock from another process writing 3, and need not: either one
// is holding the port at 38,400 baud, and the pid says which.
//
// Bounded: a ring of TIMELINE_EVENTS. Past that the oldest events are dropped,
// and counted; `pcsim reset` empties it.
#pragma once

#include <cstdint>

#include "uart.h"

namespace rk::sim {

// About 15 minutes of a lock at 18.2 ticks a second, one event a tick.
constexpr std::uint32_t TIMELINE_EVENTS = 16384;

// What an event is, as bits of line_event::what.
constexpr std::uint8_t EVENT_CHANGED = 0x01;  // divisor or word format differ from before
constexpr std::uint8_t EVENT_LATCH3 = 0x02;   // the sequence wrote divisor 3 into the latch

// The bits of LCR that make the word format: word length, stop bits, parity.
constexpr std::uint8_t FORMAT_BITS = 0x3F;

struct line_event {
  std::int64_t ns;        // CLOCK_MONOTONIC
  std::int32_t pid;       // the process whose write it was
  std::uint16_t divisor;  // afterwards
  std::uint8_t format;    // afterwards: LCR & FORMAT_BITS
  std::uint8_t what;      // EVENT_CHANGED, EVENT_LATCH3
};

struct timeline {
  std::uint64_t recorded;  // events since reset, kept or dropped
  std::uint16_t divisor;   // the settings as last recorded (power-on after reset)
  std::uint8_t format;
  std::uint8_t latch3;  // 1: the latch was last written with divisor 3, DLAB still set
  std::uint8_t reserved[4];
  line_event ring[TIMELINE_EVENTS];  // event k at ring[k % TIMELINE_EVENTS]
};

// Empty, starting from the settings u has now.
void timeline_reset(timeline& t, const uart& u);

// After u took a write at offset from process pid at time now: records an event
// when that write calls for one. Signal-safe.
void timeline_note(timeline& t, const uart& u, std::uint16_t offset, std::int64_t now,
                   std::int32_t pid);

// Events kept (at most TIMELINE_EVENTS), events dropped, and the i-th oldest kept.
std::uint32_t timeline_kept(const timeline& t);
std::uint64_t timeline_dropped(const timeline& t);
const line_event& timeline_event(const timeline& t, std::uint32_t i);

}  // namespace rk::sim
