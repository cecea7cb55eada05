// FMTSHOW: the console printf of the DOS build on each conversion it has, with
// the count it returns after each line, "= N".
#include "os.h"

namespace {
void count(int n) {
  rk::printf(" = %d\n", n);
}
}  // namespace

int main(int argc, char*[]) {
  const char* none = argc > 100 ? "" : nullptr;  // a null pointer the compiler cannot see
  count(rk::printf("%d %d %d", 0, -7, 2147483647));
  count(rk::printf("%ld %ld", -2147483647L - 1, 1234567L));
  count(rk::printf("[%s][%s]", "text", none));
  count(rk::printf("%c%c %%", 'o', 'k'));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  count(rk::printf("%x %5d %", 1, 2));  // not in the subset: shown as written
#pragma GCC diagnostic pop
  rk::putchar('\n');
  return 0;
}
