// The state file: where it lives, the directory made for it, and files that must
// be refused, named in the message and left exactly as they were.
#include "sim/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "sim/machine.h"
#include "sim_fixture.h"

namespace {

using namespace rk::sim;
using rktest::write_file;
using simtest::scoped_env;

// Attaches machines to state files and directories in good and bad condition, then checks whether
// a machine came back, the exact error text and what is left on disk. The attach tests are tables:
// a row's make function prepares the path, and its why holds the end of the expected message. For
// refused files a snapshot is taken after make and compared after the attach, so the order of
// those steps matters. The environment test touches no files and only compares the location worked
// out from two variables. Rows about another owner chown to the uid below, which takes root.
constexpr uid_t SOMEONE_ELSE = 65534;

// Turns a case name into a file name by replacing its spaces, so "wrong version" becomes
// "wrong-version" and each row gets a path of its own in the shared directory.
std::string file_name(std::string name) {
  for (char& ch : name) {
    ch = ch == ' ' ? '-' : ch;
  }
  return name;
}

// A good state file at path, made the normal way.
void make_state(const std::string& path) {
  std::string error;
  // The directory is whatever precedes the last slash, so path must contain one; the callers build
  // it from the fixture's directory.
  std::string::size_type slash = path.rfind('/');
  auto m = machine::attach({path, path.substr(0, slash), false}, nullptr, error);
  // A failed ASSERT returns from this helper only. The machine is released on return, before a
  // caller starts to alter the file.
  ASSERT_NE(m, nullptr) << error;
}

// Everything about a file that a refused attach must leave as it was.
struct snapshot {
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  std::string bytes;

  static snapshot of(const std::string& path) {
    // A missing path keeps these defaults, so two snapshots of nothing compare equal. Rows without
    // a ".real" file rely on that.
    snapshot s;
    struct stat st;
    // lstat describes a symbolic link itself; stat would report its target and hide a link that
    // had been replaced.
    if (lstat(path.c_str(), &st) != 0) {
      return s;
    }
    s.exists = true;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    s.size = st.st_size;
    // Whole nanoseconds, so 2 s and 5 ns give 2000000005. The time can show a rewrite that put the
    // same bytes back.
    s.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    // Contents are read from regular files only: opening a fifo for reading would block until a
    // writer came, and a link's target gets a snapshot of its own.
    if (S_ISREG(st.st_mode)) {
      s.bytes = simtest::read_file(path);
    }
    return s;
  }
  bool operator==(const snapshot& o) const {
    return exists == o.exists && mode == o.mode && uid == o.uid && size == o.size &&
           mtime_ns == o.mtime_ns && bytes == o.bytes;
  }
};

struct state_file : simtest::sim_fixture {};

TEST_F(state_file, BadFilesAreRefusedAndLeftUntouched) {
  const std::string size = std::to_string(sizeof(pc_state));
  struct bad {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string why;
    bool needs_root;
  } cases[] = {
      {"garbage",
       [](const std::string& p) { write_file(p, std::string(sizeof(pc_state), '\xab'), 0600); },
       "not a simulated PC state file (bad magic)", false},
      {"wrong version",
       [](const std::string& p) {
         // Starting from a good file and changing one thing leaves that change as the only ground
         // for refusal.
         make_state(p);
         std::string bytes = simtest::read_file(p);
         bytes[4] = 99;  // the version follows the 4-byte magic
         write_file(p, bytes, 0600);
       },
       "wrong version (99, expected " + std::to_string(STATE_VERSION) + ")", false},
      // A file of the layout before the line timelines: version 1, no timelines.
      {"older layout",
       [](const std::string& p) {
         make_state(p);
         std::string bytes = simtest::read_file(p);
         bytes[4] = 1;
         // Both the version and the length are wrong now. The expected message names the size,
         // which fixes the order of the checks: size before version.
         write_file(p, bytes.substr(0, offsetof(pc_state, lines)), 0600);
       },
       "wrong size (" + std::to_string(offsetof(pc_state, lines)) + " bytes, expected " + size +
           ")",
       false},
      {"lock word that is no lock",
       [](const std::string& p) {
         make_state(p);
         std::string bytes = simtest::read_file(p);
         // Four bytes replace four, so the length stays right and the file gets past the size
         // check to the lock word.
         bytes.replace(offsetof(pc_state, cpu.word), 4, "\xff\xff\xff\xff");
         write_file(p, bytes, 0600);
       },
       "the CPU lock word is no lock (0xffffffff; pcsim reset repairs it)", false},
      {"too short", [](const std::string& p) { write_file(p, "RKPC garbage", 0600); },
       "wrong size (12 bytes, expected " + size + ")", false},
      {"empty", [](const std::string& p) { write_file(p, "", 0600); },
       "wrong size (0 bytes, expected " + size + ")", false},
      {"too long",
       [](const std::string& p) {
         make_state(p);
         write_file(p, simtest::read_file(p) + "x", 0600);
       },
       "wrong size (" + std::to_string(sizeof(pc_state) + 1) + " bytes, expected " + size + ")",
       false},
      {"group readable",
       [](const std::string& p) {
         make_state(p);
         // The mode is changed after the file is made, and chmod ignores the umask, so the file
         // has exactly the mode the message quotes.
         chmod(p.c_str(), 0640);
       },
       "wrong mode (0640, expected 0600)", false},
      {"world writable",
       [](const std::string& p) {
         make_state(p);
         chmod(p.c_str(), 0602);
       },
       "wrong mode (0602, expected 0600)", false},
      {"wrong owner",
       [](const std::string& p) {
         make_state(p);
         ASSERT_EQ(chown(p.c_str(), SOMEONE_ELSE, SOMEONE_ELSE), 0);
       },
       "wrong owner (uid 65534, expected " + std::to_string(geteuid()) + ")", true},
      {"symlink",
       [](const std::string& p) {
         // The target is a good state file, so the link alone can be the reason for refusal.
         make_state(p + ".real");
         ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       "is a symbolic link", false},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file", false},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "Is a directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the row counts as a failure, not as a silent skip, and the remaining rows still
    // run.
    if (c.needs_root && geteuid() != 0) {
      ADD_FAILURE() << "needs root to make a file of another owner; run the suite as root";
      continue;
    }
    std::string path = dir + "/" + file_name(c.name);
    c.make(path);
    snapshot before = snapshot::of(path);
    snapshot target_before = snapshot::of(path + ".real");
    std::string error;
    EXPECT_EQ(machine::attach({path, dir, false}, nullptr, error), nullptr);
    // The whole message is compared, so why must hold everything after the path, including the
    // system's own wording for the directory row.
    EXPECT_EQ(error, "simulated PC " + path + ": " + c.why);
    EXPECT_TRUE(snapshot::of(path) == before) << "the refused file was changed";
    EXPECT_TRUE(snapshot::of(path + ".real") == target_before) << "the link's target was changed";
  }
}

TEST(state_location, FromTheEnvironment) {
  // The fallback directory under /tmp carries the effective uid, so uid 1000 expects
  // /tmp/ratekit-1000/pc.
  const std::string uid = std::to_string(geteuid());
  struct {
    const char* sim;
    const char* xdg;
    // An empty variable counts as unset. A bare name lies in ".", and "/pc" in "/" rather than in
    // an empty path. The last member is true only for the default places, not for a path given in
    // RATEKIT_SIM.
    state_location want;
  } cases[] = {
      {"/x/y/pc", "/run/user/5", {"/x/y/pc", "/x/y", false}},
      {"pc", nullptr, {"pc", ".", false}},
      {"/pc", nullptr, {"/pc", "/", false}},
      {"", "/run/user/5", {"/run/user/5/ratekit/pc", "/run/user/5/ratekit", true}},
      {nullptr, "/run/user/5", {"/run/user/5/ratekit/pc", "/run/user/5/ratekit", true}},
      {nullptr, "", {"/tmp/ratekit-" + uid + "/pc", "/tmp/ratekit-" + uid, true}},
      {nullptr, nullptr, {"/tmp/ratekit-" + uid + "/pc", "/tmp/ratekit-" + uid, true}},
  };
  for (const auto& c : cases) {
    scoped_env sim("RATEKIT_SIM", c.sim);
    scoped_env xdg("XDG_RUNTIME_DIR", c.xdg);
    state_location got = state_location_from_env();
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.dir, c.want.dir);
    EXPECT_EQ(got.own_dir, c.want.own_dir) << got.path;
  }
}

// The default directory is made 0700 whatever the umask, and one that someone
// else could have placed or opened up is refused.
TEST_F(state_file, DefaultDirectory) {
  struct {
    const char* name;
    std::function<void(const std::string& d)> make;
    std::string why;  // empty: attach works
    bool needs_root;
  } cases[] = {
      {"missing", [](const std::string&) {}, "", false},
      {"missing, strict umask", [](const std::string&) { umask(0377); }, "", false},
      {"missing, loose umask", [](const std::string&) { umask(0); }, "", false},
      {"too open",
       [](const std::string& d) {
         mkdir(d.c_str(), 0755);
         chmod(d.c_str(), 0755);
       },
       "wrong mode (0755, expected 0700)", false},
      {"symlink",
       [](const std::string& d) {
         // The target is a directory with the right mode, so only the link can cause the refusal.
         mkdir((d + ".real").c_str(), 0700);
         ASSERT_EQ(symlink((d + ".real").c_str(), d.c_str()), 0);
       },
       "is a symbolic link", false},
      {"a file", [](const std::string& d) { write_file(d, "", 0700); }, "not a directory", false},
      {"other owner",
       [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         ASSERT_EQ(chown(d.c_str(), SOMEONE_ELSE, SOMEONE_ELSE), 0);
       },
       "wrong owner (uid 65534, expected " + std::to_string(geteuid()) + ")", true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) {
      ADD_FAILURE() << "needs root to make a directory of another owner; run the suite as root";
      continue;
    }
    // Each row gets a runtime directory of its own (run0, run1 and so on), so nothing made for one
    // row can satisfy the next.
    std::string xdg = dir + "/run" + std::to_string(round++);
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    std::string own = xdg + "/ratekit";
    // The umask belongs to the whole process. Rows start from 022, and make may replace it with a
    // value that stays in force during the attach: under 0377 a plain mkdir with 0700 would leave
    // only 0400.
    mode_t old_umask = umask(022);
    c.make(own);
    scoped_env sim("RATEKIT_SIM", nullptr);
    scoped_env runtime("XDG_RUNTIME_DIR", xdg.c_str());
    std::string error;
    auto m = machine::attach_from_env(error);
    // Restored before the checks, because a failing ASSERT below leaves the test at once and would
    // carry the row's umask into later tests.
    umask(old_umask);
    if (c.why.empty()) {
      EXPECT_NE(m, nullptr) << error;
      struct stat st;
      ASSERT_EQ(lstat(own.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray one of
      // those fails too.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      ASSERT_EQ(lstat((own + "/pc").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(error, "simulated PC directory " + own + ": " + c.why);
      struct stat st;
      // The path is resolved through a linked directory, so a state file made in the link's target
      // would be found as well.
      EXPECT_NE(stat((own + "/pc").c_str(), &st), 0) << "a state file was made anyway";
    }
  }
}

}  // namespace
