// CmosResetDriver: clears extended-CMOS locations 0x06 and 0x07 when the
// variable "IpmiCmosClear" holds the byte 1.
#pragma once

#include <Uefi.h>

EFI_STATUS EFIAPI CmosResetEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
