// The simulated PC's CPU lock: one word in the state file naming the thread that
// holds the machine, waits that are bounded and name the holder, a holder that is
// gone (dead, a zombie, or not attached to this file at all: a word that survived
// a crash or was copied with the file) recovered, and the bookkeeping that keeps a
// latch sequence whole and puts back what a dead holder left half done. The
// registers are uart.h's; how a process attaches and traces is machine.h's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace rk::sim {

constexpr int UART_COUNT = 4;

// The word: 0 when free, else the holder's thread id with three flags. LOCK_TICK
// alone (with LOCK_WAITERS) is a free machine kept for a waiting tick.
constexpr std::uint32_t LOCK_TID = 0x00FFFFFF;
constexpr std::uint32_t LOCK_TICK = 1u << 29;     // a tick waits: the next release keeps it
constexpr std::uint32_t LOCK_LATCH = 1u << 30;    // held only for an open latch sequence
constexpr std::uint32_t LOCK_WAITERS = 1u << 31;  // someone sleeps on the word
constexpr std::uint32_t LOCK_TID_MAX = 4194304;   // the kernel's highest thread id

// A latch sequence (an LCR write that sets DLAB ... the LCR write that clears it
// again) keeps the machine for its process between accesses, for this long at
// most; past it another process may take the machine (the sequence then counts
// as given up, and LCR stays as that process left it).
constexpr std::int64_t LATCH_HOLD_NS = std::int64_t{50} * 1000 * 1000;

// How long a process waits outside tick time for a holder to give the machine
// back before it gives up.
constexpr std::int64_t LOCK_WAIT_NS = std::int64_t{1000} * 1000 * 1000;

// How long a tick waits for the machine before it is left for later, and how long
// a machine kept for a tick stays kept. A timer interrupt comes before the
// program it interrupts: a command that takes the machine again at once after
// each access (a loop rewriting the divisor) must not keep the tick out, so the
// holder's release keeps the machine for the tick that asked.
constexpr std::int64_t TICK_WAIT_NS = std::int64_t{2} * 1000 * 1000;

struct pc_state;

// The state file as /proc/PID/maps of a process attached to it shows it: its
// device and inode, or (on a filesystem such as overlayfs, whose maps name the
// file underneath) its absolute path.
struct file_id {
  dev_t dev;
  ino_t ino;
  const char* path;
};

// What became of a lock's holder, as /proc tells.
enum class holder_state { running, stopped, gone };

struct cpu_lock {
  std::atomic<std::uint32_t> word;
  std::uint32_t latch_open;               // the holder's open latch sequences, a bit per UART
  std::atomic<std::int64_t> latch_since;  // when the first of them began
  // Each UART's LCR when the holder's section began: what a holder that dies
  // inside it is undone to.
  std::uint8_t journal[UART_COUNT];
  // The latest recovery from a dead holder, for `pcsim show`.
  std::uint8_t restored;  // a bit per UART whose LCR was put back
  std::uint8_t reserved[3];
  std::uint8_t restored_from[UART_COUNT];
  std::uint8_t restored_to[UART_COUNT];
  std::uint32_t dead_holder;  // its thread id
  std::uint32_t recoveries;   // since the file was created
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
              std::atomic<std::int64_t>::is_always_lock_free);

// A free lock whose journal matches the UARTs: for a new file and for `pcsim
// reset` repairing a word that is no lock.
void cpu_lock_init(pc_state& s);

// Taking the lock. wait_ns 0 is one attempt that never sleeps; `tick` asks the
// holder to keep the machine for it when it lets go (tick time). With
// `inspect` a holder that blocks it is looked up in /proc and recovered when it is
// gone (a few system calls: for a retry, not the first attempt). `file` names the
// state file, so a holder that is not attached to it is known for a stale word.
enum class lock_result {
  taken,
  busy,      // held by `holder`, which is in `state`, for longer than we waited
  invalid,   // the word is no lock word (the file was changed under us)
  reentered  // this thread holds it already: a bug of the caller
};
struct lock_outcome {
  lock_result result;
  std::uint32_t holder;
  holder_state state;
};
lock_outcome cpu_acquire(pc_state& s, const file_id& file, std::int64_t wait_ns, bool inspect,
                         bool tick = false);

// Gives the lock back; while this thread's latch sequence is open and young, it
// keeps the machine between accesses instead. False when this thread did not
// hold it. Signal-safe.
bool cpu_release(pc_state& s);

// An LCR write by the holder, from `old` to `value`: opens or closes a latch
// sequence. Signal-safe.
void cpu_note_lcr(pc_state& s, int n, std::uint8_t old, std::uint8_t value, std::int64_t now);

// Gives up a latch sequence this thread still keeps open (the process ends
// normally with DLAB set: it stays set). Signal-safe.
void cpu_drop_latch(pc_state& s);

// True when w can be a lock word at all: free, or a thread id with known flags.
bool lock_word_valid(std::uint32_t w);

// Signal-safe.
holder_state inspect_holder(pid_t tid, const file_id& file);

const char* holder_state_name(holder_state s);

// The calling thread's id. Signal-safe.
pid_t this_thread();

// The futex calls on the word: sleep while it holds `expected` (at most
// timeout_ns), wake every sleeper. Signal-safe.
void lock_wait(cpu_lock& l, std::uint32_t expected, std::int64_t timeout_ns);
void lock_wake(cpu_lock& l);

}  // namespace rk::sim
