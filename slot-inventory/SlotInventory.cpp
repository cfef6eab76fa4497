#include "SlotInventory.h"

#include <DriverSupport.h>

EFI_STATUS EFIAPI SlotInventoryEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitServiceTableCache(ImageHandle, SystemTable);
  return EFI_SUCCESS;
}
