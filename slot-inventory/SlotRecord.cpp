// Record composer and publisher: for each slot-list entry, probes the port
// again, composes one SMBIOS Type 9 record, names the slot, adds the record
// and frees it. Entries whose port shows no secondary bus or no slot
// number are dropped.
#include "SlotRecord.h"

#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PrintLib.h>

#include "PortProbe.h"

static UINT8 LinkWidth(UINT16 LinkRegister) {
  return (UINT8)((LinkRegister & PCIE_LINK_WIDTH_MASK) >> PCIE_LINK_WIDTH_SHIFT);
}

BOOLEAN EFIAPI AddSlotRecords(EFI_SMBIOS_PROTOCOL *Smbios, const OemSlotInfo *SlotList,
                              EFI_STATUS *RunStatus) {
  for (UINTN Position = 0; Position < SLOT_LIST_CAPACITY; Position++) {
    const OemSlotInfo *Entry = &SlotList[Position];
    if (Entry->SlotType == SLOT_LIST_TERMINATOR) {
      return TRUE;
    }
    // Taken before the tests that drop an entry: one record at a time.
    SMBIOS_SYSTEM_SLOTS_RECORD *Record =
        (SMBIOS_SYSTEM_SLOTS_RECORD *)AllocateZeroPool(SLOT_RECORD_SIZE);
    if (Record == nullptr) {
      DEBUG((DEBUG_ERROR, "Couldn't populate Type 9 Structure completely\n"));
      return FALSE;
    }
    // Fields the table gives as 0, and the closing NUL, stay as allocated.
    Record->Hdr.Type = SMBIOS_TYPE_SYSTEM_SLOTS;
    Record->Hdr.Length = sizeof(SMBIOS_SYSTEM_SLOTS_RECORD);
    Record->SlotLength = SLOT_LENGTH_LONG;
    Record->SlotDesignation = 1;
    Record->SlotCharacteristics1 = SLOT_CHARACTERISTICS1_PROVIDES_3_3V;
    Record->SlotCharacteristics2 = SLOT_CHARACTERISTICS2_PME_SUPPORTED;
    Record->BusNumber = Entry->Bus;
    Record->DeviceFunctionNumber = Entry->DevFun;
    Record->SlotType = Entry->SlotType;

    UINT8 Bus = Entry->Bus;
    UINT8 Device = Entry->DevFun >> 3;
    UINT8 Function = Entry->DevFun & 7;
    UINT8 Capability = FindPciCapability(Bus, Device, Function, PCI_CAPABILITY_ID_PCI_EXPRESS);
    // Without a PCI Express Capability there are no link registers to read:
    // offsets from 0 would be header registers.
    if (Capability != 0) {
      UINT8 MaxWidth = LinkWidth(PciExpressRead16(PCI_EXPRESS_LIB_ADDRESS(
          Bus, Device, Function, Capability + PCIE_LINK_CAPABILITIES_OFFSET)));
      if (MaxWidth == 16) {
        Record->SlotDataBusWidth = SLOT_DATA_BUS_WIDTH_16X;
      } else if (MaxWidth == 8) {
        Record->SlotDataBusWidth = SLOT_DATA_BUS_WIDTH_8X;
      } else if (MaxWidth == 4) {
        Record->SlotDataBusWidth = SLOT_DATA_BUS_WIDTH_4X;
      }
      UINT8 Width = LinkWidth(PciExpressRead16(PCI_EXPRESS_LIB_ADDRESS(
          Bus, Device, Function, Capability + PCIE_LINK_STATUS_OFFSET)));
      if (Width == 16 || Width == 8 || Width == 4) {
        Record->DataBusWidth = Width;
      }
    }

    UINT8 SecondaryBus = PciExpressRead8(
        PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, PCI_BRIDGE_SECONDARY_BUS_OFFSET));
    if (SecondaryBus == PCI_NO_BUS) {
      FreePool(Record);
      continue;
    }
    BOOLEAN InUse =
        PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(SecondaryBus, 0, 0, PCI_VENDOR_ID_OFFSET)) !=
        PCI_NO_FUNCTION;
    Record->CurrentUsage = InUse ? SLOT_USAGE_IN_USE : SLOT_USAGE_AVAILABLE;

    // A port that does not answer has no slot number of its own; one read
    // for another entry must never stand in for it.
    if (PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, PCI_VENDOR_ID_OFFSET)) ==
        PCI_NO_FUNCTION) {
      FreePool(Record);
      continue;
    }
    UINT32 SlotCapabilities = 0;
    if (Capability != 0) {
      SlotCapabilities = PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(
          Bus, Device, Function, Capability + PCIE_SLOT_CAPABILITIES_OFFSET));
      if ((SlotCapabilities & PCIE_SLOT_CAP_HOT_PLUG_CAPABLE) != 0) {
        Record->SlotCharacteristics2 |= SLOT_CHARACTERISTICS2_HOT_PLUG_SUPPORTED;
      }
    }
    UINT8 SlotNumber = (UINT8)(SlotCapabilities >> PCIE_SLOT_CAP_PHYSICAL_SLOT_NUMBER_SHIFT);
    if (SlotNumber == SLOT_NUMBER_NONE) {
      FreePool(Record);
      continue;
    }
    Record->SlotId = SlotNumber;

    if (InUse) {
      // The record names the device behind the port.
      Record->BusNumber = SecondaryBus;
      Record->DeviceFunctionNumber = 0;
    }

    const CHAR8 *Designation = "Slot %d";
    if (SlotNumber >= SLOT_NUMBER_FIRST_DRIVE_BAY) {
      Designation = "HDDBAY %d";
    } else if (SlotNumber == SLOT_NUMBER_OCP) {
      Designation = "OCP0";
    }
    AsciiSPrint((CHAR8 *)(Record + 1), SLOT_DESIGNATION_BUFFER_SIZE, Designation,
                (UINTN)SlotNumber);

    EFI_SMBIOS_HANDLE SmbiosHandle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_STATUS Status = Smbios->Add(Smbios, nullptr, &SmbiosHandle, &Record->Hdr);
    *RunStatus = Status;
    if (EFI_ERROR(Status)) {
      DEBUG((DEBUG_ERROR, "Failed to add Smbios record of %d, Status: %r\n",
             (UINTN)Position, Status));
    }
    FreePool(Record);
  }
  return TRUE;
}
