// Image start-up of CmosResetDriver: the table constructors, then the
// module entry.
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "CmosReset.h"

// CmosResetEntryPoint calls GetVariable through gRT, which the runtime-services constructor sets,
// so that entry must stay in this list.
static const LIBRARY_CONSTRUCTOR mConstructors[] = {
    UefiBootServicesTableLibConstructor,
    UefiRuntimeServicesTableLibConstructor,
};

// ARRAY_SIZE keeps the count in step when a constructor is added or removed.
static const DRIVER_IMAGE_STARTUP mStartup = {
    0, 0, mConstructors, ARRAY_SIZE(mConstructors), nullptr, 0, CmosResetEntryPoint, nullptr,
};

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  return ProcessDriverStartup(&mStartup, ImageHandle, SystemTable);
}
