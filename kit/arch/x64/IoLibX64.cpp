// The only code that touches hardware: port I/O and memory-mapped reads.
// The host build links its own instances of these functions instead.
#include <Library/IoLib.h>

UINT8 EFIAPI IoRead8(UINTN Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"((UINT16)Port));
  return Value;
}

UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"((UINT16)Port));
  return Value;
}

UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"((UINT16)Port));
  return Value;
}

// Volatile so that each read is one access of its width, never merged or split.
UINT8 EFIAPI MmioRead8(UINTN Address) { return *(volatile UINT8 *)Address; }

UINT16 EFIAPI MmioRead16(UINTN Address) { return *(volatile UINT16 *)Address; }

UINT32 EFIAPI MmioRead32(UINTN Address) { return *(volatile UINT32 *)Address; }
