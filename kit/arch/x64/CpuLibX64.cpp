#include <Library/BaseLib.h>

VOID EFIAPI CpuBreakpoint(VOID) { __asm__ __volatile__("int $3"); }

VOID EFIAPI CpuDeadLoop(VOID) {
  // Only a debugger can change Index and let the loop end.
  volatile UINTN Index = 0;
  while (Index == 0) {
    __asm__ __volatile__("pause");
  }
}
