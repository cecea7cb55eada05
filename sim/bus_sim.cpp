// The sim bus: each access is one access of the simulated PC this process has
// attached (traced when RATEKIT_TRACE is set); a masked section holds the
// machine's CPU lock, so no other process's access falls inside it, and neither
// does any inside this process's latch sequence.
#include <memory>

#include "bus.h"
#include "sim/machine.h"

namespace rk::host {

namespace {

class sim_bus final : public bus {
 public:
  sim_bus(std::unique_ptr<sim::machine> m, sim_bus* kept) : before(kept), m_(std::move(m)) {}

  // Signal-safe.
  std::uint8_t in(std::uint16_t port) override { return m_->in(port); }
  void out(std::uint16_t port, std::uint8_t value) override { m_->out(port, value); }
  void lock() override { m_->lock(); }
  void unlock() override { m_->unlock(); }
  bool try_lock() override { return m_->try_lock(); }
  void on_gone(void (*gone)()) override { m_->on_lost(gone); }

  sim_bus* const before;  // the bus opened before this one, kept as well

 private:
  std::unique_ptr<sim::machine> m_;
};

// Every bus opened here, the latest first: kept, never deleted (bus.h).
sim_bus* g_opened = nullptr;

}  // namespace

bus* open_sim_bus(std::string& error) {
  std::unique_ptr<sim::machine> m = sim::machine::attach_from_env(error);
  if (m == nullptr) {
    return nullptr;
  }
  g_opened = new sim_bus(std::move(m), g_opened);
  return g_opened;
}

}  // namespace rk::host
