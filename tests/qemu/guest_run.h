// Running the QEMU guest from the host: writes the initramfs, boots the kernel
// under software emulation with COM1 as the console on a pipe, COM2 (an ISA
// 16550 at 0x2F8) on a host pty (also logged to a file by QEMU), a PCI 16550
// card and a USB serial adapter (FTDI-compatible, behind an xHCI controller),
// each logged to a file; answers the guest's host checks with `stty -F` on
// COM2's pty, and collects what the guest reported and QEMU's own trace of what
// the emulated hardware was programmed to. The test and the benchmark share it;
// what the guest does is guest/guest_init.cpp's business.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace rkqemu {

struct guest_options {
  // Files of the initramfs, as mkinitramfs.py takes them: GUEST_PATH=HOST_FILE[:MODE].
  std::vector<std::string> files;
  double timeout_s = 120;  // QEMU is killed past this
  std::string append;      // added to the kernel's command line
};

// One line of QEMU's trace: host time in seconds, the event's name, the rest.
struct trace_event {
  double t = 0;
  std::string name;
  std::string args;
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
  std::string pci_log;   // the PCI card's bytes
  std::string usb_log;   // the USB adapter's bytes
  // serial_update_parameters (any 16550: no address), usb_serial_set_baud,
  // usb_serial_set_data, usb_serial_handle_control and fw_cfg_select, the
  // guest's step marks (guest/marks.h), in the order QEMU wrote them.
  std::vector<trace_event> trace;
};

// QEMU and the kernel to boot: RATEKIT_QEMU and RATEKIT_QEMU_KERNEL when set, or
// qemu-system-x86_64 on PATH and the kernel where tests/qemu/setup.sh puts it.
std::string qemu_binary();
std::string kernel_image();

// The guest test's initramfs: its init, command interpreter and latch loop, rateshow2,
// ratepin2 twice, plain in /bin and setuid root in /suid, and the USB serial
// modules tests/qemu/setup.sh took out of the kernel's package, in /lib/modules
// with their load order in /lib/modules/order. Empty when the modules are not
// there (run_guest then says so).
std::vector<std::string> kit_files();

guest_result run_guest(const guest_options& opt);

// Host time of the guest's mark before STEP ("obs mark.STEP N" and QEMU's
// fw_cfg_select of that mark); -1 when the step or its mark is missing.
double mark_time(const guest_result& r, const std::string& step);

// What a device's hardware was set to, after each change QEMU traced for it in
// [from, to): speed and word format ("7E1"). A 16550's event names no address,
// so the caller keeps to a time when only one 16550 changes; the USB adapter's
// speed and format come in events of their own.
struct hw_setting {
  double t = 0;
  long baud = -1;
  std::string format = "?";
};
std::vector<hw_setting> hardware_settings(const guest_result& r, bool usb, double from, double to);

}  // namespace rkqemu
