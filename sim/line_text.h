// Line settings as people read them: a divisor as a rate, LCR as a word format
// ("8N1"). One copy for every view of the simulated PC (show, timeline, plot).
#pragma once

#include <cstdint>
#include <string>

namespace rk::sim {

// "38400", "16457.14" (two decimals when the divisor does not divide the clock),
// "none" for divisor 0.
std::string rate_number(std::uint16_t divisor);

// "38400 baud", "16457.14 baud", "no rate".
std::string rate_text(std::uint16_t divisor);

// Data bits, parity (N, O, E, M, S), stop bits (1, 1.5, 2): "8N1", "7E1", "5N1.5".
std::string word_format(std::uint8_t lcr);

}  // namespace rk::sim
