// Pool memory through gBS, of type EfiBootServicesData.
#pragma once

#include <Base.h>

VOID *EFIAPI AllocateZeroPool(UINTN AllocationSize);
VOID EFIAPI FreePool(VOID *Buffer);
