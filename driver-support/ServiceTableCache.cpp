/*
 * Holds the table pointers and image handle that InitServiceTableCache stores once for other
 * driver code, such as RegisterProtocolNotifyEvent.
 */
#include "DriverSupport.h"

EFI_SYSTEM_TABLE *mCachedSystemTable = nullptr;
EFI_BOOT_SERVICES *mCachedBootServices = nullptr;
EFI_RUNTIME_SERVICES *mCachedRuntimeServices = nullptr;
EFI_HANDLE mCachedImageHandle = nullptr;

VOID EFIAPI InitServiceTableCache(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // A non-null system table marks the cache as filled, so the first caller's handle stays.
  if (mCachedSystemTable != nullptr) {
    return;
  }
  mCachedSystemTable = SystemTable;
  mCachedBootServices = SystemTable->BootServices;
  mCachedRuntimeServices = SystemTable->RuntimeServices;
  mCachedImageHandle = ImageHandle;
}
