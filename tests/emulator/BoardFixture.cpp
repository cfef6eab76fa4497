// Board fixture driver, test-only: plays inside OVMF the platform components
// that the drivers expect from outside. The shell loads it before them.
//
// - the debug service: formats each message and writes the text, unchanged,
//   to a debugcon port;
// - the PCIe topology HOB: the GUID extension HOB that tools/boot-board
//   built from the board file (fw_cfg "opt/board/topology-hob"), added to a
//   copy of the HOB list that replaces the configuration-table entry, since
//   the list OVMF handed to DXE cannot grow;
// - the CMOS debug gate (location 0x55 holds 0x3D) when the board asks;
// - an I2C master with the four-bit GPIO expander at 0x41 that logs every
//   request to a debugcon port, when the board asks for this model master.
#include <DebugServiceProtocol.h>
#include <GpioExpanderModel.h>
#include <Library/CmosLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiLib.h>
#include <Pi/Hob.h>
#include <Protocol/I2cMaster.h>

#include "EmulatorSupport.h"

#define CMOS_DEBUG_GATE_LOCATION 0x55
#define CMOS_DEBUG_GATE_OPEN 0x3D

// EFI_HOB_HANDOFF_INFO_TABLE (PI specification, volume 3): the first HOB of
// the list, which records where the list ends.
#define EFI_HOB_TYPE_HANDOFF 0x0001
#define HANDOFF_END_OF_HOB_LIST_OFFSET 0x30

static VOID EFIAPI FixturePrint(UINTN ErrorLevel, const CHAR8 *Format, VA_LIST Marker) {
  (void)ErrorLevel;  // debug.log holds the text only
  PortVPrint(BOARD_DEBUG_TEXT_PORT, Format, Marker);
}

static VOID EFIAPI FixtureAssert(const CHAR8 *FileName, UINTN LineNumber,
                                 const CHAR8 *Description) {
  PortPrint(BOARD_DEBUG_TEXT_PORT, "ASSERT %a(%d): %a\n", FileName, LineNumber, Description);
}

static DEBUG_SERVICE_PROTOCOL mFixtureDebugService = {FixturePrint, FixtureAssert};

static GPIO_EXPANDER_MODEL mExpander = {};

// Synchronous only: the drivers pass no event.
static EFI_STATUS EFIAPI FixtureStartRequest(const EFI_I2C_MASTER_PROTOCOL *This,
                                             UINTN SlaveAddress,
                                             EFI_I2C_REQUEST_PACKET *RequestPacket,
                                             EFI_EVENT Event, EFI_STATUS *I2cStatus) {
  (void)This;
  (void)Event;
  EFI_STATUS Status = GpioExpanderRequest(&mExpander, SlaveAddress, RequestPacket);
  I2cLogRequest(SlaveAddress, RequestPacket, Status);
  if (I2cStatus != nullptr) {
    *I2cStatus = Status;
  }
  return Status;
}

static EFI_I2C_MASTER_PROTOCOL mFixtureI2cMaster = {nullptr, nullptr, FixtureStartRequest,
                                                    nullptr};

// Copies the HOB list, appends the board's topology HOB before the end HOB
// and installs the copy under the HOB list GUID, which replaces the entry.
static EFI_STATUS PublishTopologyHob(VOID) {
  UINT16 Selector;
  UINT32 HobSize;
  if (!FwCfgFindFile(BOARD_FW_CFG_TOPOLOGY_HOB, &Selector, &HobSize)) {
    return EFI_SUCCESS;  // a board without a topology HOB
  }
  VOID *HobList;
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiHobListGuid, &HobList);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT8 *Hob = (const UINT8 *)HobList;
  while (!END_OF_HOB_LIST(Hob)) {
    Hob += GET_HOB_LENGTH(Hob);
  }
  UINTN Used = (UINTN)(Hob - (const UINT8 *)HobList);

  UINT8 *Copy;
  Status = gBS->AllocatePool(EfiBootServicesData, Used + HobSize + sizeof(EFI_HOB_GENERIC_HEADER),
                             (VOID **)&Copy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CopyMem(Copy, HobList, Used);
  FwCfgRead(Selector, Copy + Used, HobSize);
  EFI_HOB_GENERIC_HEADER *End = (EFI_HOB_GENERIC_HEADER *)(Copy + Used + HobSize);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
  if (GET_HOB_TYPE(Copy) == EFI_HOB_TYPE_HANDOFF) {
    EFI_PHYSICAL_ADDRESS EndAddress = (EFI_PHYSICAL_ADDRESS)(UINTN)End;
    gBS->CopyMem(Copy + HANDOFF_END_OF_HOB_LIST_OFFSET, &EndAddress, sizeof(EndAddress));
  }
  return gBS->InstallConfigurationTable(&gEfiHobListGuid, Copy);
}

static EFI_STATUS EFIAPI BoardFixtureEntryPoint(EFI_HANDLE ImageHandle,
                                                EFI_SYSTEM_TABLE *SystemTable) {
  (void)SystemTable;
  BOARD_SETTINGS Settings = {0, BOARD_I2C_MASTER_MODEL};
  UINT16 Selector;
  UINT32 Size;
  if (FwCfgFindFile(BOARD_FW_CFG_SETTINGS, &Selector, &Size) && Size == sizeof(Settings)) {
    FwCfgRead(Selector, &Settings, sizeof(Settings));
  }

  // The HOB first: it is what can fail, and the protocols must not point
  // into an image that the firmware unloads on error.
  EFI_STATUS Status = PublishTopologyHob();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Settings.DebugGate != 0) {
    CmosWrite8(CMOS_STANDARD_INDEX_PORT, CMOS_DEBUG_GATE_LOCATION, CMOS_DEBUG_GATE_OPEN);
  }

  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallProtocolInterface(&Handle, &gDebugServiceProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &mFixtureDebugService);
  // Another master (the SMBus one) installs itself when the board asks for it.
  if (EFI_ERROR(Status) || Settings.I2cMaster != BOARD_I2C_MASTER_MODEL) {
    return Status;
  }
  GpioExpanderReset(&mExpander);
  Handle = nullptr;  // a handle of its own, as a controller's would be
  return gBS->InstallProtocolInterface(&Handle, &gEfiI2cMasterProtocolGuid,
                                       EFI_NATIVE_INTERFACE, &mFixtureI2cMaster);
}

static const LIBRARY_CONSTRUCTOR mConstructors[] = {
    UefiBootServicesTableLibConstructor,
};

static const DRIVER_IMAGE_STARTUP mStartup = {
    0, 0, mConstructors, ARRAY_SIZE(mConstructors), nullptr, 0, BoardFixtureEntryPoint, nullptr,
};

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  return ProcessDriverStartup(&mStartup, ImageHandle, SystemTable);
}
