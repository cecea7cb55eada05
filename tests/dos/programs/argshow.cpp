// ARGSHOW: prints its arguments as the DOS start-up split them, one a line in
// brackets after the count, so a test sees argument 0 and every boundary.
#include "os.h"

int main(int argc, char* argv[]) {
  rk::printf("%d\n", argc);
  for (int i = 0; i <= argc; i++) {
    rk::printf("[%s]\n", argv[i]);
  }
  return 0;
}
