// Finding, creating and checking the state file. Nothing here runs at tick time:
// a machine is attached once, before any port access.
#include "state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rk::sim {

namespace {

constexpr mode_t DIR_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

bool fail(std::string& error, const std::string& what, const std::string& why) {
  error = what + ": " + why;
  return false;
}

// The owner, type and mode every file or directory of ours must have.
bool check_stat(const struct stat& st, bool want_dir, mode_t want_mode, const std::string& what,
                std::string& error) {
  if (S_ISLNK(st.st_mode)) {
    return fail(error, what, "is a symbolic link");
  }
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return fail(error, what, want_dir ? "not a directory" : "not a regular file");
  }
  if (st.st_uid != geteuid()) {
    return fail(error, what,
                "wrong owner (uid " + std::to_string(st.st_uid) + ", expected " +
                    std::to_string(geteuid()) + ")");
  }
  if ((st.st_mode & 07777) != want_mode) {
    return fail(error, what,
                "wrong mode (" + octal(st.st_mode) + ", expected " + octal(want_mode) + ")");
  }
  return true;
}

// The default directory is ours: created 0700 when missing, and refused when
// someone else could have placed or changed what is in it.
bool check_dir(const std::string& dir, std::string& error) {
  std::string what = "simulated PC directory " + dir;
  if (mkdir(dir.c_str(), DIR_MODE) == 0) {
    chmod(dir.c_str(), DIR_MODE);  // undo the umask; the mode is checked below
  } else if (errno != EEXIST) {
    return fail(error, what, std::string("cannot create: ") + std::strerror(errno));
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    return fail(error, what, std::strerror(errno));
  }
  return check_stat(st, true, DIR_MODE, what, error);
}

// Checks an opened file before a byte of it is trusted or mapped writable.
bool check_file(int fd, bool repair_lock, const std::string& what, std::string& error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return fail(error, what, std::strerror(errno));
  }
  if (!check_stat(st, false, FILE_MODE, what, error)) {
    return false;
  }
  if (st.st_size != off_t(sizeof(pc_state))) {
    return fail(error, what,
                "wrong size (" + std::to_string(st.st_size) + " bytes, expected " +
                    std::to_string(sizeof(pc_state)) + ")");
  }
  std::uint32_t head[2];
  if (pread(fd, head, sizeof head, 0) != ssize_t(sizeof head)) {
    return fail(error, what, "cannot read the header");
  }
  if (head[0] != STATE_MAGIC) {
    return fail(error, what, "not a simulated PC state file (bad magic)");
  }
  if (head[1] != STATE_VERSION) {
    return fail(error, what,
                "wrong version (" + std::to_string(head[1]) + ", expected " +
                    std::to_string(STATE_VERSION) + ")");
  }
  std::uint32_t word;
  if (pread(fd, &word, sizeof word, offsetof(pc_state, cpu.word)) != ssize_t(sizeof word)) {
    return fail(error, what, "cannot read the CPU lock");
  }
  if (!repair_lock && !lock_word_valid(word)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", unsigned(word));
    return fail(error, what,
                std::string("the CPU lock word is no lock (") + hex + "; pcsim reset repairs it)");
  }
  return true;
}

pc_state* map_fd(int fd, const std::string& what, std::string& error) {
  void* p = mmap(nullptr, sizeof(pc_state), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    fail(error, what, std::string("cannot map: ") + std::strerror(errno));
    return nullptr;
  }
  return static_cast<pc_state*>(p);
}

// Writes a fully initialised state file under a temporary name and links it into
// place. True when a state file is in place afterwards, ours or one that another
// process linked first.
bool create_state(const state_location& where, std::string& error) {
  std::string what = "simulated PC " + where.path;
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    temp =
        where.dir + "/.pc-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".new";
    fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
    if (fd < 0 && errno != EEXIST) {
      return fail(error, what, std::string("cannot create: ") + std::strerror(errno));
    }
  }
  if (fd < 0) {
    return fail(error, what, "cannot create: no free temporary name");
  }
  bool ok = false;
  pc_state* s = nullptr;
  int rc = fchmod(fd, FILE_MODE) == 0 ? posix_fallocate(fd, 0, sizeof(pc_state)) : errno;
  if (rc != 0) {
    fail(error, what, std::string("cannot create: ") + std::strerror(rc));
  } else if ((s = map_fd(fd, what, error)) != nullptr) {
    s->magic = STATE_MAGIC;
    s->version = STATE_VERSION;
    reset_state(*s);
    cpu_lock_init(*s);
    ok = true;
    unmap_state(s);
  }
  if (ok && link(temp.c_str(), where.path.c_str()) != 0 && errno != EEXIST) {
    ok = fail(error, what, std::string("cannot create: ") + std::strerror(errno));
  }
  unlink(temp.c_str());
  close(fd);
  return ok;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

state_location state_location_from_env() {
  std::string path = env("RATEKIT_SIM");
  if (!path.empty()) {
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return {path, dir, false};
  }
  std::string runtime = env("XDG_RUNTIME_DIR");
  std::string dir =
      !runtime.empty() ? runtime + "/ratekit" : "/tmp/ratekit-" + std::to_string(geteuid());
  return {dir + "/pc", dir, true};
}

pc_state* map_state(const state_location& where, bool repair_lock, int* fd_out,
                    std::string& error) {
  if (where.own_dir && !check_dir(where.dir, error)) {
    return nullptr;
  }
  std::string what = "simulated PC " + where.path;
  // Twice at most: the file is either there, or created (by us or a rival) and
  // then opened like any other.
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = open(where.path.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      pc_state* s = check_file(fd, repair_lock, what, error) ? map_fd(fd, what, error) : nullptr;
      if (s == nullptr) {
        close(fd);
      } else {
        *fd_out = fd;
      }
      return s;
    }
    if (errno == ELOOP) {
      fail(error, what, "is a symbolic link");
      return nullptr;
    }
    if (errno != ENOENT) {
      fail(error, what, std::strerror(errno));
      return nullptr;
    }
    if (!create_state(where, error)) {
      return nullptr;
    }
  }
  fail(error, what, "removed while it was being opened");
  return nullptr;
}

void unmap_state(pc_state* state) {
  if (state != nullptr) {
    munmap(state, sizeof(pc_state));
  }
}

void reset_state(pc_state& state) {
  for (int i = 0; i < UART_COUNT; i++) {
    uart_reset(state.com[i]);
    timeline_reset(state.lines[i], state.com[i]);
  }
}

}  // namespace rk::sim
