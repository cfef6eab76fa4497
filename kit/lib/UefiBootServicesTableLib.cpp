/*
 * Fills the globals for the image handle, system table and boot services from the entry arguments;
 * the constructor must run before pool allocation or configuration table lookup, which dereference
 * them.
 */
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;

EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle,
                                                      EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  ASSERT(gImageHandle != ((void *) 0));
  gST = SystemTable;
  ASSERT(gST != ((void *) 0));
  gBS = SystemTable->BootServices;
  ASSERT(gBS != ((void *) 0));
  return EFI_SUCCESS;
}
