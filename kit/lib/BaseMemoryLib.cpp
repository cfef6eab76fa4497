#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

VOID *EFIAPI SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  // The image provides memset (rep stosb); the host has its C library's.
  return __builtin_memset(Buffer, Value, Length);
}

BOOLEAN EFIAPI CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  // GUIDs are compared as 16 bytes; either may lie at any alignment in a HOB.
  const UINT8 *Left = (const UINT8 *)Guid1;
  const UINT8 *Right = (const UINT8 *)Guid2;
  return ReadUnaligned64(Left) == ReadUnaligned64(Right) &&
         ReadUnaligned64(Left + 8) == ReadUnaligned64(Right + 8);
}
