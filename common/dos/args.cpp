#include "args.h"

namespace rk::dos {

namespace {
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
}  // namespace

int split_arguments(const char* text, unsigned length, char* store, char** argv, int max_args) {
  int count = 0;
  bool inside = false;  // within an argument
  bool quoted = false;  // within a quoted stretch of it
  char* out = store;
  for (unsigned i = 0; i < length; i++) {
    char c = text[i];
    if (!quoted && is_blank(c)) {
      if (inside) {
        *out++ = '\0';
        inside = false;
      }
      continue;
    }
    // Quotes only switch the state, so "a"b and a" "b are single arguments too.
    if (!inside) {
      inside = true;
      if (count < max_args) {
        argv[count++] = out;
      }
    }
    if (c == '\\' && i + 1 < length && text[i + 1] == '"') {
      *out++ = '"';
      i++;
    } else if (c == '"') {
      quoted = !quoted;
    } else {
      *out++ = c;
    }
  }
  if (inside) {
    *out = '\0';
  }
  argv[count] = nullptr;
  return count;
}

}  // namespace rk::dos
