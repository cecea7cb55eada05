// Running the QEMU guest from the host: writes the initramfs, boots the kernel
// under software emulation with COM1 as the console on a pipe and COM2 on a host
// pty (also logged to a file by QEMU), answers the guest's host checks with
// `stty -F` on that pty, and collects what the guest reported. The test and the
// benchmark share it; what the guest does is guest/guest_init.cpp's business.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace rkqemu {

struct guest_options {
  // Files of the initramfs, as mkinitramfs.py takes them: GUEST_PATH=HOST_FILE[:MODE].
  std::vector<std::string> files;
  double timeout_s = 120;  // QEMU is killed past this
};

struct guest_result {
  std::string failure;  // why the guest could not be started; empty when it ran
  bool timed_out = false;
  int qemu_status = -1;
  double seconds = 0;                      // from writing the initramfs to QEMU's exit
  std::string console;                     // COM1 as the guest printed it, line ends as "\n"
  std::string qemu_err;                    // QEMU's own stderr
  std::map<std::string, std::string> obs;  // "ratekit-guest: obs KEY VALUE", unescaped
  std::vector<std::string> errors;         // "ratekit-guest: error ..." lines
  std::string summary;                     // after "ratekit-guest: summary: "
  std::map<std::string, std::string> host_checks;  // WHAT -> `stty -F PTY -a` at that moment
  std::string com2_log;  // COM2's bytes as QEMU's log file of the chardev holds them
  std::string com2_pty;  // COM2's bytes as read at the pty master
};

// QEMU and the kernel to boot: RATEKIT_QEMU and RATEKIT_QEMU_KERNEL when set, or
// qemu-system-x86_64 on PATH and the kernel where tests/qemu/setup.sh puts it.
std::string qemu_binary();
std::string kernel_image();

// The guest test's initramfs: its init and command interpreter, rateshow2, and
// ratepin2 twice, plain in /bin and setuid root in /suid.
std::vector<std::string> kit_files();

guest_result run_guest(const guest_options& opt);

}  // namespace rkqemu
