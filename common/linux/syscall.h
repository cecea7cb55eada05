// The one place where a system call interrupted by a signal is tried again. Ticks
// arrive as a signal, so any blocking call can come back with EINTR; close() is
// never retried (the descriptor is gone either way on Linux).
#pragma once

#include <errno.h>

namespace rk::host {

// Calls call() until it does not fail with EINTR; returns its last result.
// Signal-safe when call is.
template <typename Call>
auto retry_eintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace rk::host
