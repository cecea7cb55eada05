// The CPU lock's protocol on the shared word. Everything here may run at tick
// time: atomics, futex calls, and for a holder that blocks us a look at /proc with
// open/read/close into stack buffers, nothing else.
#include "cpu_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "machine.h"
#include "ports.h"
#include "state.h"
#include "text_out.h"

namespace rk::sim {

namespace {

// A waiter sleeps this long at most before it looks at the holder again.
constexpr std::int64_t SLICE_NS = std::int64_t{5} * 1000 * 1000;

void journal_now(pc_state& s) {
  for (int i = 0; i < UART_COUNT; i++) {
    s.cpu.journal[i] = s.com[i].lcr;
  }
}

// The holder died inside its section (or with a latch sequence open): each LCR
// goes back to what the section found, which is what the section would itself
// have written last, and the recovery is recorded for `pcsim show`.
void undo_dead_section(pc_state& s, std::uint32_t dead, std::int64_t now) {
  cpu_lock& l = s.cpu;
  std::uint8_t restored = 0;
  for (int i = 0; i < UART_COUNT; i++) {
    std::uint8_t found = s.com[i].lcr;
    if (found != l.journal[i]) {
      l.restored_from[i] = found;
      l.restored_to[i] = l.journal[i];
      uart_write(s.com[i], UART_LCR, l.journal[i], now);
      restored = std::uint8_t(restored | 1u << i);
    }
  }
  l.restored = restored;
  l.dead_holder = dead;
  l.recoveries++;
}

// Takes the machine from the holder in w: one that is gone is undone first; a live
// one only ever loses an open latch sequence past its bound, between accesses.
bool take_over(pc_state& s, std::uint32_t w, std::uint32_t me, bool gone, std::int64_t now) {
  std::uint32_t next = me | (w & LOCK_WAITERS);
  if (!s.cpu.word.compare_exchange_strong(w, next, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
    return false;
  }
  if (gone) {
    undo_dead_section(s, w & LOCK_TID, now);
  } else {
    journal_now(s);  // LCR stays as the live holder left it
  }
  s.cpu.latch_open = 0;
  return true;
}

// True when the open latch sequence began more than LATCH_HOLD_NS ago, or at a
// time that cannot be (the file says it lies ahead). No overflow, whatever the
// file holds.
bool latch_past_bound(const cpu_lock& l, std::int64_t now) {
  std::int64_t since = l.latch_since.load(std::memory_order_relaxed);
  return since > now || std::uint64_t(now) - std::uint64_t(since) > std::uint64_t(LATCH_HOLD_NS);
}

// Reads a whole small /proc file into buf; its length, or -1 with errno.
ssize_t read_small(const char* path, char* buf, std::size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  ssize_t n = read(fd, buf, size);
  int saved = errno;
  close(fd);
  errno = saved;
  return n;
}

// "/proc/TID/NAME" without stdio.
void proc_path(char (&path)[48], pid_t tid, const char* name) {
  char* p = put_text(path, "/proc/");
  p = put_decimal(p, unsigned(tid));
  *p++ = '/';
  *put_text(p, name) = '\0';
}

// True when the process has the file mapped: a line of /proc/TID/maps reads
// "start-end perms offset MAJOR:MINOR INODE   path". Scanned a character at a
// time, so a line of any length fits; true as well when maps cannot be read
// (another user's process: then we cannot tell, and keep waiting).
bool maps_file(pid_t tid, const file_id& file) {
  char path[48];
  proc_path(path, tid, "maps");
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno != ENOENT && errno != ESRCH;
  }
  const unsigned long want_major = major(file.dev), want_minor = minor(file.dev);
  int field = 0;  // 0 range, 1 perms, 2 offset, 3 device, 4 inode, 5 path
  unsigned long major_no = 0, minor_no = 0, inode = 0;
  bool in_minor = false, found = false;
  const char* name = nullptr;  // how much of file.path the line's path matched so far
  char buf[4096];
  ssize_t n;
  while (!found && (n = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n && !found; i++) {
      char c = buf[i];
      if (c == '\n') {
        bool same_inode =
            field >= 4 && major_no == want_major && minor_no == want_minor && inode == file.ino;
        bool same_path = name != nullptr && *name == '\0';
        found = same_inode || same_path;
        field = 0;
        major_no = minor_no = inode = 0;
        in_minor = false;
        name = nullptr;
      } else if (field == 5 && (name != nullptr || c != ' ')) {
        if (name == nullptr) {
          name = file.path != nullptr ? file.path : "";
          if (*name == '\0') {
            name = "\x01";  // no path to compare: never matches
          }
        }
        name = *name == c ? name + 1 : "\x01";
      } else if (c == ' ') {
        if (field < 5) {
          field++;
        }
      } else if (field == 3) {
        unsigned long digit = c >= 'a' ? unsigned(c - 'a' + 10) : unsigned(c - '0');
        if (c == ':') {
          in_minor = true;
        } else if (in_minor) {
          minor_no = minor_no * 16 + digit;
        } else {
          major_no = major_no * 16 + digit;
        }
      } else if (field == 4) {
        inode = inode * 10 + unsigned(c - '0');
      }
    }
  }
  close(fd);
  return found;
}

}  // namespace

void cpu_lock_init(pc_state& s) {
  s.cpu.latch_open = 0;
  s.cpu.latch_since.store(0, std::memory_order_relaxed);
  journal_now(s);
  s.cpu.word.store(0, std::memory_order_release);
}

bool lock_word_valid(std::uint32_t w) {
  if (w == 0) {
    return true;
  }
  if ((w & ~(LOCK_TID | LOCK_TICK | LOCK_LATCH | LOCK_WAITERS)) != 0) {
    return false;
  }
  std::uint32_t tid = w & LOCK_TID;
  if (tid == 0) {
    return (w & LOCK_TICK) != 0 && (w & LOCK_LATCH) == 0;  // free, kept for a tick
  }
  return tid <= LOCK_TID_MAX;
}

holder_state inspect_holder(pid_t tid, const file_id& file) {
  char path[48];
  proc_path(path, tid, "stat");
  char stat[512];
  ssize_t n = read_small(path, stat, sizeof stat - 1);
  if (n < 0) {
    // No such thread: gone. Unreadable for another reason: it is there.
    return errno == ENOENT || errno == ESRCH ? holder_state::gone : holder_state::running;
  }
  // "TID (COMM) STATE ...": COMM may hold spaces and parentheses, so the state
  // follows the last ')'.
  ssize_t close_paren = -1;
  for (ssize_t i = 0; i < n; i++) {
    if (stat[i] == ')') {
      close_paren = i;
    }
  }
  char state = close_paren >= 0 && close_paren + 2 < n ? stat[close_paren + 2] : 'R';
  if (state == 'Z' || state == 'X' || state == 'x') {
    return holder_state::gone;  // exited; only its parent has not reaped it yet
  }
  if (!maps_file(tid, file)) {
    return holder_state::gone;  // alive, but not attached to this file: a stale word
  }
  return state == 'T' || state == 't' ? holder_state::stopped : holder_state::running;
}

const char* holder_state_name(holder_state s) {
  switch (s) {
    case holder_state::running:
      return "alive";
    case holder_state::stopped:
      return "stopped";
    case holder_state::gone:
      break;
  }
  return "gone";
}

namespace {

// The thread id costs a system call, so each thread asks once; a child made by
// fork asks again.
thread_local pid_t t_tid = 0;

// Whether this thread took the word that now holds its id. A word left by a dead
// process whose thread id this thread now has names it too, and is no more ours
// than any other dead holder's. A new program (exec) and a child of fork start
// with none.
thread_local bool t_holds = false;

void forget_tid() {
  t_tid = 0;
  t_holds = false;
}

[[maybe_unused]] const int g_forget_at_fork = pthread_atfork(nullptr, nullptr, forget_tid);

}  // namespace

pid_t this_thread() {
  if (t_tid == 0) {
    t_tid = pid_t(syscall(SYS_gettid));
  }
  return t_tid;
}

void lock_wait(cpu_lock& l, std::uint32_t expected, std::int64_t timeout_ns) {
  timespec rel{time_t(timeout_ns / 1000000000), long(timeout_ns % 1000000000)};
  // Not FUTEX_PRIVATE: the word is shared between processes.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&l.word), FUTEX_WAIT, expected, &rel, nullptr,
          0);
}

void lock_wake(cpu_lock& l) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&l.word), FUTEX_WAKE, INT_MAX, nullptr,
          nullptr, 0);
}

lock_outcome cpu_acquire(pc_state& s, const file_id& file, std::int64_t wait_ns, bool inspect,
                         bool tick) {
  cpu_lock& l = s.cpu;
  const std::uint32_t me = std::uint32_t(this_thread());
  std::uint32_t waited_for = 0;  // the holder we wait for, since `start`
  std::int64_t start = 0;
  std::int64_t kept_since = -1;  // when we first found the machine kept for a tick
  bool look = inspect;
  holder_state last = holder_state::running;
  for (;;) {
    std::uint32_t w = l.word.load(std::memory_order_acquire);
    const bool kept = (w & ~LOCK_WAITERS) == LOCK_TICK;  // free, kept for a tick
    if (w == 0 || (kept && tick)) {
      // Sleepers stay recorded, so that our release wakes them.
      if (l.word.compare_exchange_weak(w, me | (w & LOCK_WAITERS), std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        l.latch_open = 0;
        t_holds = true;
        return {lock_result::taken, 0, holder_state::running};
      }
      continue;
    }
    if (!lock_word_valid(w)) {
      return {lock_result::invalid, w, holder_state::running};
    }
    if (kept) {
      // Kept for a tick of some process: it takes the machine within moments. A
      // tick that gave up instead leaves it kept for TICK_WAIT_NS at most.
      std::int64_t now = monotonic_ns();
      if (kept_since < 0) {
        kept_since = now;
      }
      if (now - kept_since >= TICK_WAIT_NS) {
        if (l.word.compare_exchange_weak(w, 0, std::memory_order_relaxed) &&
            (w & LOCK_WAITERS) != 0) {
          lock_wake(l);  // free again for every sleeper
        }
        continue;
      }
      if ((w & LOCK_WAITERS) == 0 &&
          !l.word.compare_exchange_weak(w, w | LOCK_WAITERS, std::memory_order_relaxed)) {
        continue;
      }
      lock_wait(l, w | LOCK_WAITERS, TICK_WAIT_NS);
      continue;
    }
    const std::uint32_t holder = w & LOCK_TID;
    if (holder == me && !t_holds) {
      // A dead holder's word that happens to name this thread: recovered as any.
      if (take_over(s, w, me, true, monotonic_ns())) {
        t_holds = true;
        return {lock_result::taken, 0, holder_state::running};
      }
      continue;
    }
    if (holder == me) {
      if ((w & LOCK_LATCH) == 0) {
        return {lock_result::reentered, holder, holder_state::running};
      }
      // Our own latch sequence goes on; the section it began in is still the one
      // a recovery would undo.
      if (l.word.compare_exchange_weak(w, w & ~LOCK_LATCH, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return {lock_result::taken, 0, holder_state::running};
      }
      continue;
    }
    std::int64_t now = monotonic_ns();
    if (holder != waited_for) {  // the wait that counts is for one holder
      waited_for = holder;
      start = now;
    }
    bool latch_expired = (w & LOCK_LATCH) != 0 && latch_past_bound(l, now);
    if (look || latch_expired) {
      last = inspect_holder(pid_t(holder), file);
      if (last == holder_state::gone || latch_expired) {
        if (take_over(s, w, me, last == holder_state::gone, now)) {
          t_holds = true;
          return {lock_result::taken, 0, holder_state::running};
        }
        continue;
      }
    }
    if (wait_ns <= 0 || now - start >= wait_ns) {
      if (!look && wait_ns > 0) {  // the caller is about to name the holder
        last = inspect_holder(pid_t(holder), file);
        if (last == holder_state::gone && take_over(s, w, me, true, now)) {
          t_holds = true;
          return {lock_result::taken, 0, holder_state::running};
        }
      }
      return {lock_result::busy, holder, last};
    }
    const std::uint32_t flags = LOCK_WAITERS | (tick ? LOCK_TICK : 0);
    if ((w & flags) != flags) {
      if (!l.word.compare_exchange_weak(w, w | flags, std::memory_order_relaxed)) {
        continue;
      }
      w |= flags;
    }
    std::int64_t left = start + wait_ns - now;
    lock_wait(l, w, left < SLICE_NS ? left : SLICE_NS);
    // Unchanged for a whole slice: the holder is looked at before the next sleep.
    look = l.word.load(std::memory_order_relaxed) == w;
  }
}

bool cpu_release(pc_state& s) {
  cpu_lock& l = s.cpu;
  const std::uint32_t me = std::uint32_t(this_thread());
  std::uint32_t w = l.word.load(std::memory_order_relaxed);
  for (;;) {
    if ((w & LOCK_TID) != me || (w & LOCK_LATCH) != 0 || !t_holds) {
      return false;
    }
    if (l.latch_open == 0 || latch_past_bound(l, monotonic_ns())) {
      break;
    }
    // A latch sequence is open: the machine stays ours between accesses.
    if (l.word.compare_exchange_weak(w, w | LOCK_LATCH, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  // The section ends: the journal holds what the next one finds. A tick that asked
  // for the machine finds it kept for it.
  l.latch_open = 0;
  journal_now(s);
  t_holds = false;
  while (!l.word.compare_exchange_weak(w, (w & LOCK_TICK) != 0 ? w & (LOCK_TICK | LOCK_WAITERS) : 0,
                                       std::memory_order_release, std::memory_order_relaxed)) {
  }
  if ((w & LOCK_WAITERS) != 0) {
    lock_wake(l);
  }
  return true;
}

void cpu_note_lcr(pc_state& s, int n, std::uint8_t old, std::uint8_t value, std::int64_t now) {
  cpu_lock& l = s.cpu;
  std::uint32_t bit = 1u << n;
  if ((old & UART_LCR_DLAB) == 0 && (value & UART_LCR_DLAB) != 0) {
    if (l.latch_open == 0) {
      l.latch_since.store(now, std::memory_order_relaxed);
    }
    l.latch_open |= bit;
  } else if ((value & UART_LCR_DLAB) == 0) {
    l.latch_open &= ~bit;
  }
}

void cpu_drop_latch(pc_state& s) {
  cpu_lock& l = s.cpu;
  const std::uint32_t me = std::uint32_t(this_thread());
  std::uint32_t w = l.word.load(std::memory_order_acquire);
  while (t_holds && (w & LOCK_TID) == me && (w & LOCK_LATCH) != 0) {
    if (l.word.compare_exchange_weak(w, w & ~LOCK_LATCH, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      l.latch_open = 0;
      cpu_release(s);
      return;
    }
  }
}

}  // namespace rk::sim
