// VECSHOW: prints what the timer vector holds, "vector 8 SEGMENT:OFFSET" in
// decimal, so a test can compare it before and after another program ran.
#include "cpu.h"
#include "os.h"

int main() {
  rk::intvec v = rk::getvect(rk::INT_TIMER);
  rk::printf("vector 8 %ld:%ld\n", long(v.segment), long(v.offset));
  return 0;
}
