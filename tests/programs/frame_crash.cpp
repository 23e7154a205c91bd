// Stores through a null pointer at line 23, after telling on standard error
// the address of the instruction that faults. With "nomodule" as argument it
// does so before any module is set.
#include <cstdio>
#include <cstring>

#include "runtime/rt_inline.h"
#include "runtime/rt_inline.h"  // RtPoll and RtSetLine

extern "C" char FrameCrashStore[];

namespace {

ModuleRecord velmora{nullptr, 7, "Velmora"};
bool withModule = true;

uintptr_t Opaque(uintptr_t v) {
  asm volatile("" : "+r"(v));
  return v;
}

// In assembly, so that no sanitizer stops the store before it faults.
__attribute__((noinline)) void StoreToNull(uintptr_t address) {
#if defined(__x86_64__)
  asm volatile(
      ".globl FrameCrashStore\n"
      "FrameCrashStore:\n\t"
      "movl $1, (%0)"
      :
      : "r"(address)
      : "memory");
#else
  *reinterpret_cast<volatile int*>(address) = 1;
#endif
}

void Routine() {
  if (withModule) RtSetModule(&velmora);
  RtPoll();
  RtSetLine(23);
  StoreToNull(Opaque(0));
  RtEnd(0);
}

}  // namespace

#if !defined(__x86_64__)
char FrameCrashStore[1];
#endif

int main(int argc, char** argv) {
  withModule = !(argc > 1 && std::strcmp(argv[1], "nomodule") == 0);
  std::fprintf(stderr, "fault at %08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(FrameCrashStore)));
  std::fflush(stderr);
  return RtMain("/proc/self/exe", Routine);
}
