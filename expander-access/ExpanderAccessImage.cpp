// Image start-up of ExpanderAccessDriver: the boot-services table
// constructor, then the module entry.
#include <Library/UefiDriverEntryPoint.h>

#include "ExpanderAccess.h"

static const LIBRARY_CONSTRUCTOR mConstructors[] = {
    UefiBootServicesTableLibConstructor,
};

static const DRIVER_IMAGE_STARTUP mStartup = {
    0, 0, mConstructors, ARRAY_SIZE(mConstructors), nullptr, 0, ExpanderAccessEntryPoint, nullptr,
};

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  return ProcessDriverStartup(&mStartup, ImageHandle, SystemTable);
}
