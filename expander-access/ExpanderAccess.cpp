#include "ExpanderAccess.h"

EFI_STATUS EFIAPI ExpanderAccessEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  return EFI_SUCCESS;
}
