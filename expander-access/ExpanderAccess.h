// ExpanderAccessDriver: a protocol to write and read one 8-bit register of
// an I2C device through the platform's I2C master.
#pragma once

#include <Uefi.h>

EFI_STATUS EFIAPI ExpanderAccessEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
