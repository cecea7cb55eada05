// MEMSHOW: run by the rate lock through the command interpreter, it measures
// what the lock keeps while the interpreter runs: the memory blocks that the
// lock's program segment owns, found by walking the chain of memory control
// blocks. The lock is this program's grandparent (lock, interpreter, MEMSHOW).
// Prints each block of the chain, then "lock PSP: N paragraphs in B blocks".
#include <cstdint>

#include "dos.h"
#include "os.h"

using namespace rk;

namespace {
// A memory control block: a paragraph just before the block it describes.
constexpr std::uint16_t mcb_kind = 0;   // 'M', or 'Z' for the last
constexpr std::uint16_t mcb_owner = 1;  // program segment of the owner, 0 free
constexpr std::uint16_t mcb_size = 3;   // paragraphs, not counting this one
constexpr std::uint16_t mcb_name = 8;   // owner's name, up to 8 characters (DOS 4+)
constexpr int chain_max = 200;

std::uint16_t first_block() {
  dos::int21(0x5200);  // the list of lists, ES:BX; the first block's segment at BX-2
  return dos::peekw(dos::last().es, std::uint16_t(dos::last().bx - 2));
}
}  // namespace

int main() {
  std::uint16_t self = dos::own_segment();
  std::uint16_t parent = dos::peekw(self, dos::PSP_PARENT);
  std::uint16_t lock = dos::peekw(parent, dos::PSP_PARENT);

  long paragraphs = 0;
  int blocks = 0;
  std::uint16_t seg = first_block();
  for (int i = 0; i < chain_max; i++) {
    char kind = char(dos::peekb(seg, mcb_kind));
    std::uint16_t owner = dos::peekw(seg, mcb_owner);
    std::uint16_t size = dos::peekw(seg, mcb_size);
    char name[9];
    for (int k = 0; k < 8; k++) {
      char c = char(dos::peekb(seg, std::uint16_t(mcb_name + k)));
      name[k] = c >= ' ' && c < 127 ? c : '\0';
    }
    name[8] = '\0';
    printf("block %ld owner %ld size %ld %s\n", long(seg), long(owner), long(size), name);
    if (owner == lock) {
      paragraphs += size;
      blocks++;
    }
    if (kind != 'M') {
      break;
    }
    seg = std::uint16_t(seg + size + 1);
  }
  printf("self %ld parent %ld lock %ld\n", long(self), long(parent), long(lock));
  printf("lock %ld: %ld paragraphs in %d blocks\n", long(lock), paragraphs, blocks);
  return 0;
}
