// SmbusI2cMasterDxe: the emulated board's I2C master over q35's ICH9 SMBus
// controller (SmbusI2cMaster.h), for a board whose settings ask for it
// (BOARD_SETTINGS.I2cMaster == BOARD_I2C_MASTER_SMBUS); the board fixture
// then installs no model master. On any other board it starts and does
// nothing, so it may sit in a flash image that every board boots.
#include <DriverSupport.h>
#include <Library/UefiDriverEntryPoint.h>

#include "EmulatorSupport.h"
#include "SmbusI2cMaster.h"

static SMBUS_I2C_MASTER mSmbusMaster;

static EFI_STATUS EFIAPI SmbusI2cMasterEntryPoint(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE *SystemTable) {
  InitServiceTableCache(ImageHandle, SystemTable);
  BOARD_SETTINGS Settings = {0, BOARD_I2C_MASTER_MODEL};
  UINT16 Selector;
  UINT32 Size;
  if (FwCfgFindFile(BOARD_FW_CFG_SETTINGS, &Selector, &Size) && Size == sizeof(Settings)) {
    FwCfgRead(Selector, &Settings, sizeof(Settings));
  }
  if (Settings.I2cMaster != BOARD_I2C_MASTER_SMBUS) {
    return EFI_SUCCESS;
  }
  return SmbusI2cMasterInstall(&mSmbusMaster);
}

static const LIBRARY_CONSTRUCTOR mConstructors[] = {
    UefiBootServicesTableLibConstructor,
};

static const DRIVER_IMAGE_STARTUP mStartup = {
    0, 0, mConstructors, ARRAY_SIZE(mConstructors), nullptr, 0, SmbusI2cMasterEntryPoint, nullptr,
};

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  return ProcessDriverStartup(&mStartup, ImageHandle, SystemTable);
}
