// SlotInventoryDriver: publishes one SMBIOS System Slots (Type 9) record per
// PCI Express slot once PCI enumeration is complete.
#pragma once

#include <Uefi.h>

EFI_STATUS EFIAPI SlotInventoryEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
