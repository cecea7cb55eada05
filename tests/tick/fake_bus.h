// A bus that records every port access and answers reads with the values scripted
// for that port, in order, then with what was last written to it (0xFF before),
// so tests can assert exact access orders.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "bus.h"
#include "ports.h"
#include "tick.h"

struct port_access {
  bool out;
  std::uint16_t port;
  std::uint8_t value;
  unsigned long ticks;  // the system handler's count when the access was made
  bool operator==(const port_access& o) const {
    return out == o.out && port == o.port && value == o.value;
  }
};

class fake_bus : public rk::host::bus {
 public:
  std::vector<port_access> log;
  std::map<std::uint16_t, std::uint8_t> regs;                // by port
  std::map<std::uint16_t, std::deque<std::uint8_t>> script;  // reads to answer first
  int locks = 0;
  bool locked = false;
  int refusals = 0;  // try_lock() calls still to answer "held elsewhere"

  std::uint8_t in(std::uint16_t port) override {
    std::uint8_t v = regs.count(port) != 0 ? regs[port] : 0xFF;
    if (!script[port].empty()) {
      v = script[port].front();
      script[port].pop_front();
    }
    log.push_back({false, port, v, rk::host::ticks()});
    return v;
  }
  void out(std::uint16_t port, std::uint8_t value) override {
    regs[port] = value;
    log.push_back({true, port, value, rk::host::ticks()});
  }
  void lock() override {
    locks++;
    locked = true;
  }
  void unlock() override { locked = false; }
  bool try_lock() override {
    if (refusals > 0) {
      refusals--;
      return false;
    }
    lock();
    return true;
  }
};
