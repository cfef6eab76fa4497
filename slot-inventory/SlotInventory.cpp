// The slot update frame: the module entry, which runs the update at once or
// defers it to the PCI Enumeration Complete protocol's installation, and the
// update run, which locates the SMBIOS protocol and runs the slot-list pass
// and the record pass on a slot list of its own.
#include "SlotInventory.h"

#include <DriverSupport.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PciEnumerationComplete.h>
#include <Protocol/Smbios.h>

#include "SlotList.h"
#include "SlotRecord.h"

VOID EFIAPI UpdateSmbiosType9Table(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  // Local to the run (3 KiB, below the 4 KiB stack-probe limit): each run,
  // deferred or not, builds its own.
  OemSlotInfo SlotList[SLOT_LIST_CAPACITY];

  // Message texts, spacing included, are kept byte for byte: the board
  // team's log parsers match them.
  DEBUG((DEBUG_INFO, "%a  Updating Type 9\n", __func__));

  EFI_SMBIOS_PROTOCOL *Smbios = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, nullptr, (VOID **)&Smbios);
  if (EFI_ERROR(Status)) {
    return;
  }
  SetMem(SlotList, sizeof(SlotList), 0);
  Status = GetBdfFromLane(SlotList);
  if (EFI_ERROR(Status)) {
    return;
  }
  // The run status becomes the result of the last Add the pass makes.
  if (!AddSlotRecords(Smbios, SlotList, &Status)) {
    return;
  }
  DEBUG((DEBUG_INFO, "%a : Updating Type 9 Status %r \n", __func__, Status));
}

EFI_STATUS EFIAPI SlotInventoryEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitServiceTableCache(ImageHandle, SystemTable);

  VOID *Interface = nullptr;
  EFI_STATUS Status = mCachedBootServices->LocateProtocol(&gEfiPciEnumerationCompleteProtocolGuid,
                                                          nullptr, &Interface);
  if (Status == EFI_NOT_FOUND) {
    // Bus numbers are not final yet: run when enumeration completes. The
    // event stays registered, so every later installation runs it again.
    EFI_EVENT Event;
    VOID *Registration;
    Status = RegisterProtocolNotifyEvent(&gEfiPciEnumerationCompleteProtocolGuid,
                                         UpdateSmbiosType9Table, nullptr, &Event, &Registration);
  } else {
    UpdateSmbiosType9Table(nullptr, nullptr);
  }
  // Both branches: on the immediate path this reports the lookup's status.
  DEBUG((DEBUG_INFO, "Create event to Update Smbios Type9 Table: %r\n", Status));
  return Status;
}
