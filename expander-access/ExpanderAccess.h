// ExpanderAccessDriver: a protocol to write and read one 8-bit register of
// an I2C device through the platform's I2C master.
#pragma once

#include <Uefi.h>

#include "ExpanderAccessProtocol.h"

// The installed interface; callers receive a pointer to this very structure.
extern EXPANDER_ACCESS_PROTOCOL mExpanderAccess;

EFI_STATUS EFIAPI ExpanderAccessEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS EFIAPI WriteRegister(UINT64 Unused1, UINT64 Unused2, UINTN SlaveAddress,
                                UINT8 Register, UINT8 Value);
EFI_STATUS EFIAPI ReadRegister(UINT64 Unused1, UINT64 Unused2, UINTN SlaveAddress,
                               UINT8 Register, UINT8 *Value);
