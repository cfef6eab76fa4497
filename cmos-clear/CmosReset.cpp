#include "CmosReset.h"

#include <DriverSupport.h>

EFI_STATUS EFIAPI CmosResetEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitServiceTableCache(ImageHandle, SystemTable);
  return EFI_SUCCESS;
}
