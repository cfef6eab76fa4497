#pragma once

#include <Uefi.h>
#include <Pi/Hob.h>

// Keeps the start of the HOB list from the configuration table.
EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The first GUID extension HOB at or after HobStart named Guid, or NULL when
// the end of the HOB list comes first, or a HOB whose length is shorter
// than its header (the list cannot be followed past it).
VOID *EFIAPI GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart);
