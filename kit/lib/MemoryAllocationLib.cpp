/*
 * Takes pool memory of type EfiBootServicesData through gBS, which must be set beforehand; a
 * failed allocation gives null, and a successful one is zeroed before return.
 */
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

VOID *EFIAPI AllocateZeroPool(UINTN AllocationSize) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, AllocationSize, &Buffer))) {
    return nullptr;
  }
  SetMem(Buffer, AllocationSize, 0);
  return Buffer;
}

VOID EFIAPI FreePool(VOID *Buffer) {
  EFI_STATUS Status = gBS->FreePool(Buffer);
  ASSERT_EFI_ERROR(Status);
}
