/*
 * Runs DOS commands in a DOSBox process and collects the serial bytes it sends. The caller first
 * fills the folder that becomes drive C: and names the ports to capture. Then run() opens one
 * loopback listener per captured port, writes their port numbers into the configuration, and
 * starts a reader thread for each before DOSBox itself. When the process has ended, a shared stop
 * flag lets the readers finish, and they are joined before success is judged by a marker folder on
 * the drive.
 */
#include "dosbox_session.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "files.h"
#include "process.h"

namespace rkdos {

namespace {

// A listener on 127.0.0.1 at a port the system picks, so parallel sessions
// never meet; DOSBox connects to it as a null-modem client.
struct listener {
  int fd = -1;
  int port = 0;

  listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address leaves the port at 0, so bind takes a free one and getsockname reads back
    // which. Listening starts here, before DOSBox exists, so its connection can queue until a
    // reader accepts it.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error(std::string("loopback listener: ") + std::strerror(errno));
    }
    port = ntohs(a.sin_port);
  }
  ~listener() { close(fd); }
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  // Accepts one connection and reads it to its end, or gives up once stop is
  // set and nothing is connected or pending.
  void receive(std::string& bytes, const std::atomic<bool>& stop) {
    int conn = -1;
    while (conn < 0) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms limit lets the loop notice stop. The flag is looked at only when a poll finds
      // nothing, so a connection already queued is still accepted after DOSBox has ended.
      if (poll(&p, 1, 100) > 0) {
        conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      } else if (stop) {
        return;
      }
    }
    char buf[4096];
    while (true) {
      pollfd p{conn, POLLIN, 0};
      int ready = poll(&p, 1, 100);
      if (ready == 0) {
        if (stop) {
          break;  // DOSBox is gone; what arrived is all there is
        }
        continue;
      }
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      // 0 means the other side closed; an error ends the capture the same way, keeping the bytes
      // read so far.
      if (n <= 0) {
        break;
      }
      bytes.append(buf, size_t(n));
    }
    close(conn);
  }
};

constexpr const char* end_marker = "RKDONE";

}  // namespace

bool dos_build_enabled() {
  return RATEKIT_DOS_ENABLED != 0;
}

std::string dos_bin_dir() {
  return RATEKIT_DOS_BIN_DIR;
}

session::session() : dir_(rktest::temp_dir()) {
  // The drive is a subfolder, so dosbox.conf, written beside it, is not visible to the DOS
  // programs.
  mkdir((dir_ + "/c").c_str(), 0755);
}

// Finds an entry whatever its case: asking for out.txt returns the path of an existing OUT.TXT.
// With no match the name is used as given, so writers replace an existing file instead of adding a
// second that differs only in case.
std::string session::host_path(const std::string& name) const {
  std::string folder = dir_ + "/c";
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcasecmp(e->d_name, name.c_str()) == 0) {
        std::string found = folder + "/" + e->d_name;
        closedir(d);
        return found;
      }
    }
    closedir(d);
  }
  return folder + "/" + name;
}

void session::add_program(const std::string& name) {
  std::string from = dos_bin_dir() + "/" + name + ".COM";
  std::string bytes = rktest::read_file(from);
  if (bytes.empty()) {
    throw std::runtime_error("no DOS program " + from);
  }
  rktest::write_file(host_path(name + ".COM"), bytes);
}

void session::add_file(const std::string& name, const std::string& bytes) {
  rktest::write_file(host_path(name), bytes);
}

// The map entry is what makes run() open a listener for this port. Capturing the same port again
// empties its bytes.
void session::capture_serial(int n) {
  captured_[n] = "";
  add_program("WAITTICK");
}

bool session::run(const std::vector<std::string>& commands, double timeout_s) {
  std::string dosbox = rktest::find_on_path("dosbox");
  if (dosbox.empty()) {
    why_ = "dosbox is not installed (tests/dos/install.sh installs it)";
    return false;
  }

  std::map<int, listener> listeners;
  for (const auto& entry : captured_) {
    // Built in place, because a listener can be neither copied nor moved.
    listeners.emplace(std::piecewise_construct, std::forward_as_tuple(entry.first),
                      std::forward_as_tuple());
  }

  std::ostringstream conf;
  conf << "[sdl]\nfullscreen=false\noutput=surface\n"
       << "[dosbox]\nmachine=svga_s3\nmemsize=16\n"
       << "[render]\nframeskip=0\n"
       << "[cpu]\ncore=normal\ncputype=auto\ncycles=fixed 20000\n"
       << "[mixer]\nnosound=true\n[sblaster]\nsbtype=none\n[gus]\ngus=false\n"
       << "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
       << "[midi]\nmpu401=none\nmididevice=none\n[joystick]\njoysticktype=none\n"
       << "[dos]\nxms=false\nems=false\numb=false\n[ipx]\nipx=false\n"
       << "[serial]\n";
  for (int n = 1; n <= 4; n++) {
    conf << "serial" << n << "=";
    auto l = listeners.find(n);
    if (l != listeners.end()) {
      // txdelay: without it the last bytes are lost when DOSBox exits.
      conf << "nullmodem server:127.0.0.1 port:" << l->second.port << " transparent:1 txdelay:1\n";
    } else {
      conf << "dummy\n";
    }
  }
  conf << "[autoexec]\nmount c \"" << dir_ << "/c\"\nc:\n";
  for (const auto& c : commands) {
    conf << c << "\n";
  }
  if (!captured_.empty()) {
    // The emulator drops serial bytes still in flight when it exits.
    conf << "WAITTICK 3\n";
  }
  conf << "MD " << end_marker << "\nexit\n";
  rktest::write_file(dir_ + "/dosbox.conf", conf.str());

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Each thread appends to its own string, so no lock is needed. The pointers stay valid because
  // map nodes do not move and the threads are joined before listeners is destroyed.
  for (auto& [n, l] : listeners) {
    std::string* bytes = &captured_.at(n);
    listener* from = &l;
    readers.emplace_back([bytes, from, &stop] { from->receive(*bytes, stop); });
  }
  rktest::options opt;
  opt.env = {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}, {"HOME", dir_}};
  opt.timeout_s = timeout_s;
  rktest::result r = rktest::run({dosbox, "-conf", dir_ + "/dosbox.conf", "-noconsole"}, opt);
  // Must come before the joins: a reader whose port was never connected returns only once this is
  // set.
  stop = true;
  for (auto& t : readers) {
    t.join();
  }

  if (!exists(end_marker)) {
    why_ = "the DOSBox session did not reach its end (status " + std::to_string(r.status) +
           "): " + r.out + r.err;
    return false;
  }
  return true;
}

std::string session::file(const std::string& name) const {
  return rktest::read_file(host_path(name));
}

bool session::exists(const std::string& name) const {
  struct stat st;
  return stat(host_path(name).c_str(), &st) == 0;
}

// Throws std::out_of_range for a port that was not captured.
const std::string& session::serial(int n) const {
  return captured_.at(n);
}

}  // namespace rkdos
