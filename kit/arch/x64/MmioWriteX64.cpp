// Memory-mapped writes, kept out of IoLibX64.cpp so that an image that never
// writes memory does not even see the code.
#include <Library/IoLib.h>

// Volatile so that the write is one access of its width, never merged or dropped.
UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value) {
  *(volatile UINT8 *)Address = Value;
  return Value;
}
