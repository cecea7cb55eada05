// The access trace. format_trace and trace_file::write run at tick time: no
// stdio, no allocation, one write() per line.
#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "text_out.h"

namespace rk::sim {

namespace {

// "0x" and at least min_digits hex digits, more when the value needs them.
char* put_hex(char* p, unsigned v, int min_digits) {
  static const char hex[] = "0123456789abcdef";
  int digits = min_digits;
  while (digits < 8 && (v >> (4 * digits)) != 0) {
    digits++;
  }
  p = put_text(p, "0x");
  for (int i = digits - 1; i >= 0; i--) {
    *p++ = hex[(v >> (4 * i)) & 0xF];
  }
  return p;
}

// One write() to a pipe or FIFO whose reader may have left: the SIGPIPE that the
// write would raise is held back and dropped, so the write only fails with EPIPE.
// Signal-safe.
ssize_t write_without_sigpipe(int fd, const char* bytes, std::size_t n) {
  sigset_t pipe_signal;
  sigset_t before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  ssize_t w = ::write(fd, bytes, n);
  int err = errno;
  if (w < 0 && err == EPIPE && !sigismember(&before, SIGPIPE)) {
    struct sigaction ignore {};
    struct sigaction old;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old);  // a pending SIGPIPE is discarded
    sigaction(SIGPIPE, &old, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return w;
}

// How long a reader (a terminal, a pipe) may take nothing before the trace gives
// up on it: long enough for a slow reader to keep up, short enough that a
// stopped one holds a tool up only once.
constexpr int PATIENCE_MS = 100;

// Writes one line, in one write where the target takes it whole (a file opened
// for appending, a pipe: lines of different processes stay whole); a terminal
// may take part, and the rest follows. Waits for room no longer than PATIENCE_MS
// in all. 0 when it went out, else the errno of why not: ETIMEDOUT when the
// reader took nothing for that long. Signal-safe.
int put_line(int fd, const char* line, std::size_t n, bool pipe) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = pipe ? write_without_sigpipe(fd, line + done, n - done)
                     : ::write(fd, line + done, n - done);
    if (w > 0) {
      done += std::size_t(w);
      continue;
    }
    if (w == 0) {
      return EIO;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      return errno;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    pollfd room{fd, POLLOUT, 0};
    if (waited >= PATIENCE_MS || poll(&room, 1, int(PATIENCE_MS - waited)) == 0) {
      return ETIMEDOUT;
    }
  }
  return 0;
}

}  // namespace

std::size_t format_trace(char (&line)[TRACE_LINE_MAX], pid_t pid, op kind, std::uint16_t port,
                         std::uint8_t value) {
  char* p = line;
  p = put_decimal(p, static_cast<unsigned long>(pid));
  p = put_text(p, kind == op::in ? " in " : " out ");
  p = put_hex(p, port, 3);
  *p++ = ' ';
  p = put_hex(p, value, 2);
  *p++ = '\n';
  return std::size_t(p - line);
}

trace_file::~trace_file() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) {
    close(fd);
  }
}

bool trace_file::open(const char* path, std::string& error) {
  std::string text = path;
  auto fail = [&](const std::string& why) {
    error = "trace file " + text + ": " + why;
    return false;
  };
  // The directory the name is in decides what may be trusted there.
  std::size_t slash = text.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat d;
  if (dirfd < 0 || fstat(dirfd, &d) != 0) {
    int err = errno;
    if (dirfd >= 0) {
      close(dirfd);
    }
    return fail(std::strerror(err));
  }
  // Other users can plant or replace names here (/tmp, a shared folder).
  bool shared = (d.st_mode & (S_ISVTX | S_IWOTH)) != 0;
  auto trusted = [&](uid_t owner) { return owner == geteuid() || owner == d.st_uid; };

  // A symbolic link is followed only when its owner is trusted, as the kernel's
  // protected-symlinks rule has it; in a sticky directory nobody else can then
  // replace it before the open. In a directory anyone may change that is not
  // sticky, anyone could swap the link between the look and the open, so none is
  // followed there. Anything else is opened without following, so a link planted
  // meanwhile makes the open fail.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  struct stat l;
  bool followed = fstatat(dirfd, name.c_str(), &l, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(l.st_mode);
  if (followed && shared && !trusted(l.st_uid)) {
    close(dirfd);
    return fail("a symbolic link of another user in a shared directory; not followed");
  }
  if (followed && (d.st_mode & S_IWOTH) != 0 && (d.st_mode & S_ISVTX) == 0) {
    close(dirfd);
    return fail("a symbolic link in a shared directory that is not sticky; not followed");
  }
  int fd = openat(dirfd, name.c_str(), followed ? flags : flags | O_NOFOLLOW, 0600);
  int err = errno;
  close(dirfd);
  if (fd < 0) {
    return fail(std::strerror(err));
  }
  struct stat f;
  if (fstat(fd, &f) != 0) {
    err = errno;
    close(fd);
    return fail(std::strerror(err));
  }
  // A file or FIFO planted by another user, or a hard link to one of this user's
  // own files, would have the trace appended to it.
  bool planted = (S_ISREG(f.st_mode) || S_ISFIFO(f.st_mode)) && !trusted(f.st_uid);
  bool linked = S_ISREG(f.st_mode) && f.st_nlink > 1;
  if (shared && !followed && (planted || linked)) {
    close(fd);
    return fail(planted ? "belongs to another user in a shared directory; not used"
                        : "has other links in a shared directory; not used");
  }
  fifo_ = S_ISFIFO(f.st_mode);
  warning_ = std::string(program_invocation_short_name) + ": trace file " + text + ": ";
  fd_.store(fd);
  return true;
}

// Signal-safe.
void trace_file::stop(const char* why) {
  int fd = fd_.exchange(-1);
  if (fd < 0) {
    return;  // another thread stopped it first
  }
  close(fd);
  char line[1024];
  std::size_t n = 0;
  for (const char* part : {warning_.c_str(), why, ": tracing stopped\n"}) {
    for (; *part != '\0' && n < sizeof line - 1; part++) {
      line[n++] = *part;
    }
  }
  line[n - 1] = '\n';
  // Standard error may be the very pipe that failed (RATEKIT_TRACE=/dev/stderr).
  write_without_sigpipe(STDERR_FILENO, line, n);
}

// Signal-safe.
void trace_file::write(op kind, std::uint16_t port, std::uint8_t value) {
  int fd = fd_.load();
  if (fd < 0) {
    return;
  }
  char line[TRACE_LINE_MAX];
  std::size_t n = format_trace(line, getpid(), kind, port, value);
  int saved = errno;
  int err = put_line(fd, line, n, fifo_);
  if (err == ETIMEDOUT) {
    stop("its reader took nothing for 100 ms");
  } else if (err != 0) {
    stop(strerrordesc_np(err));
  }
  errno = saved;
}

}  // namespace rk::sim
