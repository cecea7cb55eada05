// A guest init's set-up beyond /proc: devtmpfs and sysfs, the USB serial
// modules in the order the set-up wrote (/lib/modules/order, each after its
// dependencies), waiting for a device node, and step marks in QEMU's trace
// (marks.h) named for the host as "obs mark.STEP N". Guest only.
#pragma once

#include <fcntl.h>
#include <sys/io.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "marks.h"
#include "report.h"

namespace guest {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool mount_dev_and_sys() {
  if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) != 0 ||
      mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    fail("mount /dev, /sys");
    return false;
  }
  return true;
}

// Returns how many modules loaded; each that did not is an error.
inline int load_modules() {
  std::istringstream order(read_text("/lib/modules/order"));
  std::string name;
  int loaded = 0;
  while (order >> name) {
    std::string path = "/lib/modules/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || syscall(SYS_finit_module, fd, "", 0) != 0) {
      fail("load " + name);
    } else {
      loaded++;
    }
    if (fd >= 0) {
      close(fd);
    }
  }
  return loaded;
}

inline bool wait_for(const std::string& path, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (access(path.c_str(), F_OK) == 0) {
      return true;
    }
    usleep(20000);
  }
  return false;
}

inline std::uint8_t g_step = 0;

// Marks the start of a step in QEMU's trace and names it for the host. The port
// right is held only around the mark, so no child inherits it.
inline void step(const std::string& name) {
  if (ioperm(FW_CFG_SELECT, 2, 1) != 0) {
    fail("ioperm fw_cfg");
    return;
  }
  mark(++g_step);
  ioperm(FW_CFG_SELECT, 2, 0);
  observe("mark." + name, std::to_string(g_step));
}

}  // namespace guest
