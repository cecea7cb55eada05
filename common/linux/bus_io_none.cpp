// The io bus where there are no x86 in/out instructions: asking for it is a
// clear error.
#include "bus.h"

namespace rk::host {

bus* open_io_bus(std::string& error) {
  error = "RATEKIT_BUS=io: this machine has no x86 I/O ports; use RATEKIT_BUS=tty";
  return nullptr;
}

}  // namespace rk::host
