// `pcsim plot COMn`: a port's timeline drawn as an SVG picture, 800 px wide. The
// rate is a step line on a logarithmic axis labelled with the standard rates; the
// divisor-3 writes (the lock's work) are tick marks under the time axis; each
// stretch at another rate than the one held most of the time is shaded, its
// length written on it. Written as text with the standard library: the picture
// is a few dozen elements, nothing a library would make clearer.
//
// The markup is regular so that tests read the picture back: the step line is the
// one <polyline class="rate">, each labelled rate is a <line class="grid-rate">
// followed by its <text>, each time mark a <line class="grid-time"> followed by its
// <text>.
#pragma once

#include <string>

#include "timeline_summary.h"

namespace rk::sim {

// The copy must hold at least one event; com is the port's number, 1..4.
std::string timeline_svg(const timeline_copy& c, const timeline_summary& s, int com);

}  // namespace rk::sim
