// Recording a port's timeline. timeline_note runs inside port
// accesses, at tick time: plain arithmetic on the shared state, no allocation.
#include "timeline.h"

#include "ports.h"

namespace rk::sim {

namespace {

constexpr std::uint16_t LOCK_DIVISOR = 3;  // 38,400 baud

std::uint8_t format_of(const uart& u) {
  return std::uint8_t(u.lcr & FORMAT_BITS);
}

}  // namespace

void timeline_reset(timeline& t, const uart& u) {
  t.recorded = 0;
  t.divisor = uart_divisor(u);
  t.format = format_of(u);
  t.latch3 = 0;
  t.reserved[0] = t.reserved[1] = t.reserved[2] = t.reserved[3] = 0;
}

void timeline_note(timeline& t, const uart& u, std::uint16_t offset, std::int64_t now,
                   std::int32_t pid) {
  std::uint16_t divisor = uart_divisor(u);
  if ((u.lcr & UART_LCR_DLAB) != 0) {
    if (offset == UART_DLL || offset == UART_DLM) {
      // The last latch write decides: DLL 3 then DLM 1 leaves 259, not the lock's 3.
      t.latch3 = divisor == LOCK_DIVISOR ? 1 : 0;
    }
    return;
  }
  // With DLAB clear only an LCR write can change the settings (or end a sequence).
  std::uint8_t format = format_of(u);
  bool changed = divisor != t.divisor || format != t.format;
  if (offset != UART_LCR || (!changed && t.latch3 == 0)) {
    return;
  }
  std::uint8_t what =
      std::uint8_t((changed ? EVENT_CHANGED : 0) | (t.latch3 != 0 ? EVENT_LATCH3 : 0));
  // The entry first, then the count: a process killed between the two leaves a
  // timeline that simply lacks this event.
  t.ring[t.recorded % TIMELINE_EVENTS] = line_event{now, pid, divisor, format, what};
  t.recorded++;
  t.divisor = divisor;
  t.format = format;
  t.latch3 = 0;
}

std::uint32_t timeline_kept(const timeline& t) {
  return t.recorded < TIMELINE_EVENTS ? std::uint32_t(t.recorded) : TIMELINE_EVENTS;
}

std::uint64_t timeline_dropped(const timeline& t) {
  return t.recorded - timeline_kept(t);
}

const line_event& timeline_event(const timeline& t, std::uint32_t i) {
  return t.ring[(timeline_dropped(t) + i) % TIMELINE_EVENTS];
}

}  // namespace rk::sim
