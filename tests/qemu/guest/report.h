// What a guest program tells the host, on the console (COM1): lines
// "ratekit-guest: obs KEY VALUE" (the value escaped onto one line), "ratekit-guest:
// error WHAT: WHY", and a closing "ratekit-guest: summary: N observations, M
// errors". guest_run.cpp reads them back. Guest only, like the rest of guest/.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace guest {

inline int g_observations = 0;
inline int g_errors = 0;

// One line of the value: backslash escapes for control bytes and the backslash.
inline std::string escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

inline void say(const std::string& line) {
  std::string text = "ratekit-guest: " + line + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) {
    g_errors++;
  }
}

inline void observe(const std::string& key, const std::string& value) {
  g_observations++;
  say("obs " + key + " " + escape(value));
}

// WHY is errno's text.
inline void fail(const std::string& what) {
  g_errors++;
  say("error " + what + ": " + std::strerror(errno));
}

inline void summary() {
  say("summary: " + std::to_string(g_observations) + " observations, " + std::to_string(g_errors) +
      " errors");
}

}  // namespace guest
