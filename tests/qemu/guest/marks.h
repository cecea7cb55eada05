// Step marks in QEMU's own trace: the guest selects a firmware configuration
// key (a 16-bit write to I/O port 0x510), which QEMU records as fw_cfg_select
// with a host timestamp, in the same file as the hardware's events. A key is
// MARK_KEY | step number; nothing else selects keys in that range. The host
// reads them back in guest_run.cpp.
#pragma once

#include <sys/io.h>

#include <cstdint>

namespace guest {

constexpr std::uint16_t FW_CFG_SELECT = 0x510;
constexpr std::uint16_t MARK_KEY = 0x5a00;

// Needs the right to the port (ioperm) in the calling thread.
inline void mark(std::uint8_t step) {
  std::uint16_t key = std::uint16_t(MARK_KEY | step);
  std::uint16_t port = FW_CFG_SELECT;
  __asm__ __volatile__("outw %w0, %w1" : : "a"(key), "Nd"(port));
}

}  // namespace guest
