// IpmiBootOptionsDxe: the board's boot-options component, a stand-in for
// the platform's (IpmiBootOptions.h). Put in the flash image only for a
// board with a BMC, ahead of CmosResetDriver, which reads what it sets.
// Its outcome goes to a debugcon port as one line for tools/boot-board,
// whatever the debug gate says.
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "EmulatorSupport.h"
#include "IpmiBootOptions.h"

static EFI_STATUS EFIAPI IpmiBootOptionsEntryPoint(EFI_HANDLE ImageHandle,
                                                   EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  BOOT_OPTIONS_RESULT Result;
  IpmiBootOptionsRun(&Result);
  CHAR8 Line[BOOT_OPTIONS_LINE_SIZE];
  PortWriteBytes(BOARD_BOOT_OPTIONS_PORT, Line,
                 IpmiBootOptionsOutcomeLine(&Result, Line, sizeof(Line)));
  // Whatever the BMC did, the boot goes on, and the image stays listed.
  return EFI_SUCCESS;
}

static const LIBRARY_CONSTRUCTOR mConstructors[] = {
    UefiBootServicesTableLibConstructor,
    UefiRuntimeServicesTableLibConstructor,
};

static const DRIVER_IMAGE_STARTUP mStartup = {
    0, 0, mConstructors, ARRAY_SIZE(mConstructors), nullptr, 0, IpmiBootOptionsEntryPoint, nullptr,
};

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  return ProcessDriverStartup(&mStartup, ImageHandle, SystemTable);
}
