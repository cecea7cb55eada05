// Giving up privileges: every step in one place, for every bus and program.
#include "privileges.h"

#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace rk::host {

namespace {

// Whom the program becomes.
struct identity {
  uid_t uid = 0;
  gid_t gid = 0;
  bool only_primary_group = false;  // the supplementary groups go too
};

bool fail(std::string& error, const char* prefix, const char* what) {
  error = std::string(prefix) + ": " + what + ": " + std::strerror(errno);
  return false;
}

// Every capability set (effective, permitted, inheritable) emptied; the ambient
// set follows the permitted one. Then read back.
bool drop_capabilities(const char* prefix, std::string& error) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, data) != 0) {
    return fail(error, prefix, "capset");
  }
  if (syscall(SYS_capget, &header, data) != 0) {
    return fail(error, prefix, "capget");
  }
  for (const __user_cap_data_struct& d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) {
      error = std::string(prefix) + ": capabilities are still held";
      return false;
    }
  }
  return true;
}

bool parse_id(const char* text, unsigned long& id) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  id = std::strtoul(text, &end, 10);
  return errno == 0 && *end == '\0' && id < 0xFFFFFFFFul;
}

// Groups, then the group id, then the user id, each real, effective and saved,
// so nothing is left to switch back to; then every capability, unless the program
// is to stay root; then proof that root cannot be regained.
bool become(const identity& who, const char* prefix, std::string& error) {
  if (who.only_primary_group && setgroups(1, &who.gid) != 0) {
    return fail(error, prefix, "setgroups");
  }
  if (setresgid(who.gid, who.gid, who.gid) != 0) {
    return fail(error, prefix, "setresgid");
  }
  if (setresuid(who.uid, who.uid, who.uid) != 0) {
    return fail(error, prefix, "setresuid");
  }
  if (who.uid == 0) {
    return true;
  }
  if (!drop_capabilities(prefix, error)) {
    return false;
  }
  uid_t r, e, s;
  gid_t gr, ge, gs;
  if (getresuid(&r, &e, &s) != 0 || getresgid(&gr, &ge, &gs) != 0) {
    return fail(error, prefix, "getresuid");
  }
  bool same = r == who.uid && e == who.uid && s == who.uid && gr == who.gid && ge == who.gid &&
              gs == who.gid;
  if (!same || setuid(0) == 0 || (who.gid != 0 && setgid(0) == 0)) {
    error = std::string(prefix) + ": root can still be regained";
    return false;
  }
  return true;
}

}  // namespace

// The kernel marks a program that gained rights as it started (set-user-ID,
// set-group-ID, file capabilities) as secure; one started plainly keeps what it
// was given, root included.
bool give_up_raised_rights(std::string& error) {
  if (getauxval(AT_SECURE) == 0) {
    return true;
  }
  return become({getuid(), getgid(), false}, "cannot give up raised privileges", error);
}

bool give_up_rights_after_port_access(std::string& error) {
  const char* prefix = "cannot drop root privileges";
  if (getuid() != 0 || geteuid() != 0) {
    return become({getuid(), getgid(), false}, prefix, error);
  }
  const char* sudo_uid = std::getenv("SUDO_UID");
  if (sudo_uid == nullptr) {
    return true;  // root itself: the command runs as root, as it was given
  }
  unsigned long uid;
  unsigned long gid;
  if (!parse_id(sudo_uid, uid) || !parse_id(std::getenv("SUDO_GID"), gid)) {
    error = "SUDO_UID, SUDO_GID: not a user and group id; cannot drop root";
    return false;
  }
  if (uid == 0) {
    return true;
  }
  return become({uid_t(uid), gid_t(gid), true}, prefix, error);
}

}  // namespace rk::host
