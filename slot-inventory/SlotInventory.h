// SlotInventoryDriver: publishes one SMBIOS System Slots (Type 9) record per
// PCI Express slot once PCI enumeration is complete. The module entry runs
// the update at once, or when the PCI Enumeration Complete protocol is
// installed; each update run builds the slot list, then adds the records.
#pragma once

#include <Uefi.h>

EFI_STATUS EFIAPI SlotInventoryEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// One update run. A notification function, also called directly with null
// arguments; it reads neither.
VOID EFIAPI UpdateSmbiosType9Table(EFI_EVENT Event, VOID *Context);
