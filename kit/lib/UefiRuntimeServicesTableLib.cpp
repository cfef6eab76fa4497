/*
 * Publishes the runtime services pointer in gRT, which is null until the constructor copies it
 * from the system table.
 */
#include <Library/DebugLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_RUNTIME_SERVICES *gRT = nullptr;

EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle,
                                                         EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  gRT = SystemTable->RuntimeServices;
  ASSERT(gRT != ((void *) 0));
  return EFI_SUCCESS;
}
