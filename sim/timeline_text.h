// `pcsim timeline COMn` as text: a column header, one line per event and a last
// summary line. The columns are stable; scripts read them.
//         ms      pid       rate  format  divisor  kind
//      0.000     4711      38400  8N1           3  lock
//     12.345     4712       9600  8N1          12  set
//   summary: 1234.567 ms; 38400 baud 1100.123 ms in 4 stretches, ...
#pragma once

#include <string>

#include "timeline_summary.h"

namespace rk::sim {

// The copy must hold at least one event.
std::string timeline_text(const timeline_copy& c, const timeline_summary& s);

// A length in milliseconds with three decimals: "54.925".
std::string ms_text(std::int64_t ns);

}  // namespace rk::sim
