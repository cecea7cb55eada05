// The timeline as an SVG picture: fixed geometry, scales from the data, elements
// written in drawing order (grid, shading, step line, marks, text on top).
#include "timeline_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "line_text.h"
#include "ports.h"

namespace rk::sim {

namespace {

// The picture and its plot area, in px.
constexpr double WIDTH = 800;
constexpr double HEIGHT = 470;
constexpr double LEFT = 84;
constexpr double RIGHT = 776;
constexpr double TOP = 64;
constexpr double BOTTOM = 366;
constexpr double MARK_TOP = 370;  // the divisor-3 writes, under the time axis
constexpr double MARK_BOTTOM = 380;
constexpr double TIME_LABELS = 396;
constexpr double TIME_TITLE = 420;
constexpr double LEGEND = 452;

// Stretch labels: rows from the top of the plot area, each label about this many
// px per character at the 12 px font.
constexpr double LABEL_ROW0 = TOP + 16;
constexpr double LABEL_ROW_STEP = 15;
constexpr int LABEL_ROWS = 3;
constexpr double LABEL_CHAR_PX = 7.2;

constexpr double STANDARD_RATES[] = {50,   75,   110,  150,   300,   600,   1200,
                                     2400, 4800, 9600, 19200, 38400, 57600, 115200};

const char* const LINE_COLOUR = "#1c5fb8";
const char* const MARK_COLOUR = "#2b8a3e";
const char* const SHADE_COLOUR = "#f08c00";
const char* const SHADE_TEXT = "#a34e00";

std::string num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// "45.7 ms" below a second, "1.25 s" from there.
std::string length_text(std::int64_t ns) {
  char text[32];
  double ms = double(ns) / 1e6;
  if (ms < 1000) {
    std::snprintf(text, sizeof text, "%.1f ms", ms);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", ms / 1000);
  }
  return text;
}

// The rate axis: logarithmic, from one standard rate below the lowest rate seen
// to one above the highest; divisor 0 ("none") gets a row of its own under it.
struct rate_axis {
  double low = 0, high = 0;  // rates at the bottom and the top
  double lowest_label = 0;   // the standard rates from here up are labelled
  bool none_row = false;

  explicit rate_axis(const timeline_copy& c) {
    double lo = 0, hi = 0;
    for (const line_event& e : c.events) {
      if (e.divisor == 0) {
        none_row = true;
        continue;
      }
      double r = double(UART_CLOCK) / e.divisor;
      lo = lo == 0 ? r : std::min(lo, r);
      hi = std::max(hi, r);
    }
    if (lo == 0) {
      lo = hi = 9600;  // only divisor 0: any scale will do
    }
    low = lo / 1.5;
    high = hi * 1.5;
    for (double r : STANDARD_RATES) {
      if (r < lo) {
        low = r;
      }
    }
    for (auto r = std::rbegin(STANDARD_RATES); r != std::rend(STANDARD_RATES); ++r) {
      if (*r > hi) {
        high = *r;
      }
    }
    lowest_label = low;
    if (none_row) {
      low /= 2;
    }
  }

  // Where the rate of divisor d is drawn.
  double y(std::uint16_t d) const { return d == 0 ? BOTTOM : y_of_rate(double(UART_CLOCK) / d); }
  double y_of_rate(double rate) const {
    return BOTTOM -
           (std::log(rate) - std::log(low)) / (std::log(high) - std::log(low)) * (BOTTOM - TOP);
  }
};

// The time axis: linear, from the first event to the end of the copy, in ms
// (s from 10 s on), marked every 1, 2 or 5 times a power of ten.
struct time_axis {
  double span_ms;
  double step_ms = 1;
  bool seconds;

  explicit time_axis(const timeline_summary& s)
      : span_ms(std::max(double(s.span_ns) / 1e6, 1.0)), seconds(span_ms >= 10000) {
    double rough = span_ms / 8;
    double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
      step_ms = m * power;
      if (step_ms >= rough) {
        break;
      }
    }
  }

  double x(std::int64_t ns_from_first) const {
    return LEFT + double(ns_from_first) / 1e6 / span_ms * (RIGHT - LEFT);
  }

  std::string label(double ms) const {
    double unit = seconds ? 1000 : 1;
    double step = step_ms / unit;
    int decimals = step >= 1 ? 0 : int(std::ceil(-std::log10(step)));
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, ms / unit);
    return text;
  }
};

std::string text_at(double x, double y, const std::string& attrs, const std::string& text) {
  return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"" + attrs + ">" + text + "</text>\n";
}

}  // namespace

std::string timeline_svg(const timeline_copy& c, const timeline_summary& s, int com) {
  rate_axis ry(c);
  time_axis tx(s);
  std::int64_t first = c.events.front().ns;
  std::string main_rate = rate_text(s.main_divisor);
  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"470\" viewBox=\"0 0 " +
         num(WIDTH) + " " + num(HEIGHT) +
         "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\" fill=\"#222\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";

  // Grid: the standard rates in range, then the time marks.
  for (double r : STANDARD_RATES) {
    if (r < ry.lowest_label || r > ry.high) {
      continue;
    }
    double y = ry.y_of_rate(r);
    svg += "<line class=\"grid-rate\" x1=\"" + num(LEFT) + "\" y1=\"" + num(y) + "\" x2=\"" +
           num(RIGHT) + "\" y2=\"" + num(y) + "\" stroke=\"#d0d0d0\"/>\n";
    char label[16];
    std::snprintf(label, sizeof label, "%.0f", r);
    svg += text_at(LEFT - 6, y + 4, " text-anchor=\"end\"", label);
  }
  if (ry.none_row) {
    svg += "<line class=\"grid-none\" x1=\"" + num(LEFT) + "\" y1=\"" + num(BOTTOM) + "\" x2=\"" +
           num(RIGHT) + "\" y2=\"" + num(BOTTOM) + "\" stroke=\"#d0d0d0\"/>\n";
    svg += text_at(LEFT - 6, BOTTOM + 4, " text-anchor=\"end\"", "none");
  }
  for (int k = 0; double(k) * tx.step_ms <= tx.span_ms * (1 + 1e-9); k++) {
    double ms = double(k) * tx.step_ms;
    double x = LEFT + ms / tx.span_ms * (RIGHT - LEFT);
    svg += "<line class=\"grid-time\" x1=\"" + num(x) + "\" y1=\"" + num(TOP) + "\" x2=\"" +
           num(x) + "\" y2=\"" + num(BOTTOM) + "\" stroke=\"#ececec\"/>\n";
    svg += text_at(x, TIME_LABELS, " text-anchor=\"middle\"", tx.label(ms));
  }

  // Shading of the stretches at another rate. Their lengths go on them, the
  // longest first, each in the first label row where it overlaps no other.
  std::vector<const stretch*> off;
  for (const stretch& st : s.stretches) {
    if (st.divisor != s.main_divisor) {
      off.push_back(&st);
      double x0 = tx.x(st.from_ns - first), x1 = tx.x(st.to_ns - first);
      svg += "<rect class=\"off\" x=\"" + num(x0) + "\" y=\"" + num(TOP) + "\" width=\"" +
             num(std::max(x1 - x0, 1.0)) + "\" height=\"" + num(BOTTOM - TOP) + "\" fill=\"" +
             SHADE_COLOUR + "\" fill-opacity=\"0.25\"/>\n";
    }
  }
  auto length = [](const stretch* st) { return st->to_ns - st->from_ns; };
  std::vector<const stretch*> by_length = off;
  std::stable_sort(by_length.begin(), by_length.end(),
                   [&](const stretch* a, const stretch* b) { return length(a) > length(b); });
  std::vector<std::pair<double, double>> rows[LABEL_ROWS];  // spans taken in each row
  std::string labels;
  unsigned unlabelled = 0;
  for (const stretch* st : by_length) {
    std::string text = length_text(length(st));
    double half = double(text.size()) * LABEL_CHAR_PX / 2 + 2;
    double mid = std::clamp((tx.x(st->from_ns - first) + tx.x(st->to_ns - first)) / 2, LEFT + half,
                            RIGHT - half);
    int row = 0;
    while (row < LABEL_ROWS &&
           std::any_of(rows[row].begin(), rows[row].end(), [&](const std::pair<double, double>& r) {
             return mid - half < r.second && r.first < mid + half;
           })) {
      row++;
    }
    if (row == LABEL_ROWS) {
      unlabelled++;
      continue;
    }
    rows[row].push_back({mid - half, mid + half});
    labels += text_at(mid, LABEL_ROW0 + LABEL_ROW_STEP * row,
                      " class=\"off-length\" text-anchor=\"middle\" font-weight=\"bold\" fill=\"" +
                          std::string(SHADE_TEXT) + "\"",
                      text);
  }

  // The step line: flat at each stretch's rate, vertical where the rate changed.
  std::string points;
  for (std::size_t i = 0; i < s.stretches.size(); i++) {
    const stretch& st = s.stretches[i];
    double x0 = tx.x(st.from_ns - first);
    if (i > 0) {
      points += num(x0) + "," + num(ry.y(s.stretches[i - 1].divisor)) + " ";
    }
    points += num(x0) + "," + num(ry.y(st.divisor)) + " ";
  }
  points +=
      num(tx.x(s.stretches.back().to_ns - first)) + "," + num(ry.y(s.stretches.back().divisor));
  svg += "<polyline class=\"rate\" points=\"" + points + "\" fill=\"none\" stroke=\"" +
         LINE_COLOUR + "\" stroke-width=\"2\"/>\n";

  // The divisor-3 writes, one mark each; marks closer than half a pixel are one.
  std::string marks;
  double last_mark = -1e9;
  for (const line_event& e : c.events) {
    double x = tx.x(e.ns - first);
    if ((e.what & EVENT_LATCH3) != 0 && x - last_mark >= 0.5) {
      marks += "M" + num(x) + " " + num(MARK_TOP) + "V" + num(MARK_BOTTOM);
      last_mark = x;
    }
  }
  if (!marks.empty()) {
    svg += "<path class=\"lock\" d=\"" + marks + "\" stroke=\"" + MARK_COLOUR +
           "\" stroke-width=\"1\"/>\n";
  }

  // Axes, text, legend.
  svg += "<path d=\"M" + num(LEFT) + " " + num(TOP) + "V" + num(BOTTOM) + "H" + num(RIGHT) +
         "\" fill=\"none\" stroke=\"#444\"/>\n";
  svg += labels;
  svg += text_at(WIDTH / 2, 28, " text-anchor=\"middle\" font-size=\"18\" font-weight=\"bold\"",
                 "COM" + std::to_string(com) + ": line rate over time");
  std::string sub = std::to_string(c.events.size()) + " events";
  if (c.dropped != 0) {
    sub += " (" + std::to_string(c.dropped) + " older dropped)";
  }
  sub += " over " + length_text(s.span_ns) + ", mostly at " + main_rate + "; ";
  if (off.empty()) {
    sub += "never at another rate";
  } else {
    sub += std::to_string(off.size()) + (off.size() == 1 ? " stretch" : " stretches") +
           " at another rate, the longest " +
           length_text(s.stretches[std::size_t(s.longest_off)].to_ns -
                       s.stretches[std::size_t(s.longest_off)].from_ns);
    if (unlabelled != 0) {
      sub += " (" + std::to_string(unlabelled) + " too close to label)";
    }
  }
  svg += text_at(WIDTH / 2, 48, " text-anchor=\"middle\" font-size=\"13\" fill=\"#555\"", sub);
  svg += "<text transform=\"translate(22 " + num((TOP + BOTTOM) / 2) +
         ") rotate(-90)\" text-anchor=\"middle\" font-size=\"13\">rate (baud, log scale)</text>\n";
  svg += text_at((LEFT + RIGHT) / 2, TIME_TITLE, " text-anchor=\"middle\" font-size=\"13\"",
                 std::string("time since the first event (") + (tx.seconds ? "s" : "ms") + ")");

  svg += "<line x1=\"84\" y1=\"" + num(LEGEND - 4) + "\" x2=\"108\" y2=\"" + num(LEGEND - 4) +
         "\" stroke=\"" + LINE_COLOUR + "\" stroke-width=\"2\"/>\n";
  svg += text_at(114, LEGEND, "", "rate");
  svg += "<path d=\"M160 " + num(LEGEND - 10) + "V" + num(LEGEND) + "M164 " + num(LEGEND - 10) +
         "V" + num(LEGEND) + "M168 " + num(LEGEND - 10) + "V" + num(LEGEND) + "\" stroke=\"" +
         MARK_COLOUR + "\"/>\n";
  svg += text_at(176, LEGEND, "", "divisor 3 written (the lock's work)");
  svg += "<rect x=\"410\" y=\"" + num(LEGEND - 11) + "\" width=\"24\" height=\"12\" fill=\"" +
         SHADE_COLOUR + "\" fill-opacity=\"0.25\"/>\n";
  svg += text_at(440, LEGEND, "", "at another rate than " + main_rate + ", with its length");
  svg += "</svg>\n";
  return svg;
}

}  // namespace rk::sim
