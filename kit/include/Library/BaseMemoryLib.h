#pragma once

#include <Base.h>

VOID *EFIAPI SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
BOOLEAN EFIAPI CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2);
