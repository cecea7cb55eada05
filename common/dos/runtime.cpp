// What the compiler's code calls on its own in a freestanding program: block
// copies and fills (memcpy, memset), and the hooks of static objects and virtual
// calls. Static destructors never run (a program ends through DOS, not by
// unwinding), so registering one does nothing.
#include <cstdint>

extern "C" {

void* memcpy(void* to, const void* from, unsigned n) {
  void* d = to;
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(from), "+c"(n) : : "memory");
  return to;
}

void* memset(void* to, int value, unsigned n) {
  void* d = to;
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory");
  return to;
}

void* __dso_handle = nullptr;

int __cxa_atexit(void (*)(void*), void*, void*) {
  return 0;
}

// A pure virtual function called during construction or destruction: a fault
// in the program, and there is nothing sensible to go on with.
void __cxa_pure_virtual() {
  __asm__ volatile("movw $0x4CFF, %%ax\n\tint $0x21" : : : "ax");
  __builtin_unreachable();
}
}

void operator delete(void*) noexcept {}
void operator delete(void*, unsigned) noexcept {}
