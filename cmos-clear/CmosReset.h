// CmosResetDriver: clears extended-CMOS locations 0x06 and 0x07 when the
// variable "IpmiCmosClear" holds the byte 1.
#pragma once

#include <Uefi.h>

// Vendor GUID of "IpmiCmosClear", {675B8766-7F03-4181-9BE1-73BC45DFF799}.
extern EFI_GUID gIpmiCmosClearVariableGuid;

EFI_STATUS EFIAPI CmosResetEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
