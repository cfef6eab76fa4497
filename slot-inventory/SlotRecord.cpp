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

// What the record pass reads of one port, for one entry.
typedef struct {
  UINT16 LinkCapabilities;    // low half; 0 without a PCI Express Capability
  UINT16 LinkStatus;          // 0 without a PCI Express Capability
  UINT8 SecondaryBus;
  BOOLEAN InUse;              // device 0, function 0 behind the port answers
  UINT32 SlotCapabilities;    // 0 without a PCI Express Capability
} SLOT_PORT_PROBE;

// Reads the port again, in the order the record pass has always read it.
// FALSE drops the entry: the port has no secondary bus, or does not answer.
static BOOLEAN ProbeSlotPort(const OemSlotInfo *Entry, SLOT_PORT_PROBE *Probe) {
  UINT8 Bus = Entry->Bus;
  UINT8 Device = Entry->DevFun >> 3;
  UINT8 Function = Entry->DevFun & 7;
  Probe->LinkCapabilities = 0;
  Probe->LinkStatus = 0;
  Probe->SlotCapabilities = 0;

  UINT8 Capability = FindPciCapability(Bus, Device, Function, PCI_CAPABILITY_ID_PCI_EXPRESS);
  // Without a PCI Express Capability there are no link registers to read:
  // offsets from 0 would be header registers.
  if (Capability != 0) {
    Probe->LinkCapabilities = PciExpressRead16(PCI_EXPRESS_LIB_ADDRESS(
        Bus, Device, Function, Capability + PCIE_LINK_CAPABILITIES_OFFSET));
    Probe->LinkStatus = PciExpressRead16(PCI_EXPRESS_LIB_ADDRESS(
        Bus, Device, Function, Capability + PCIE_LINK_STATUS_OFFSET));
  }
  Probe->SecondaryBus = PciExpressRead8(
      PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, PCI_BRIDGE_SECONDARY_BUS_OFFSET));
  if (Probe->SecondaryBus == PCI_NO_BUS) {
    return FALSE;
  }
  Probe->InUse = PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(Probe->SecondaryBus, 0, 0,
                                                          PCI_VENDOR_ID_OFFSET)) != PCI_NO_FUNCTION;
  // A port that does not answer has no slot number of its own; one read
  // for another entry must never stand in for it.
  if (PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, PCI_VENDOR_ID_OFFSET)) ==
      PCI_NO_FUNCTION) {
    return FALSE;
  }
  if (Capability != 0) {
    Probe->SlotCapabilities = PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(
        Bus, Device, Function, Capability + PCIE_SLOT_CAPABILITIES_OFFSET));
  }
  return TRUE;
}

// Fills the zeroed Record from the entry and what the probe read; no
// firmware call and no hardware access. FALSE drops the entry: the port
// has no slot number.
static BOOLEAN ComposeSlotRecord(const OemSlotInfo *Entry, const SLOT_PORT_PROBE *Probe,
                                 SMBIOS_SYSTEM_SLOTS_RECORD *Record) {
  // The low 8 bits of the 13-bit Physical Slot Number, as the board's
  // firmware has always taken it; 0xFF is no slot number.
  UINT8 SlotNumber = (UINT8)(Probe->SlotCapabilities >> PCIE_SLOT_CAP_PHYSICAL_SLOT_NUMBER_SHIFT);
  if (SlotNumber == SLOT_NUMBER_NONE) {
    return FALSE;
  }
  // Fields the table gives as 0, and the closing NUL, stay as allocated.
  Record->Hdr.Type = SMBIOS_TYPE_SYSTEM_SLOTS;
  Record->Hdr.Length = sizeof(SMBIOS_SYSTEM_SLOTS_RECORD);
  Record->SlotDesignation = 1;
  Record->SlotType = Entry->SlotType;
  UINT8 MaxWidth = LinkWidth(Probe->LinkCapabilities);
  if (MaxWidth == 16) {
    Record->SlotDataBusWidth = SLOT_DATA_BUS_WIDTH_16X;
  } else if (MaxWidth == 8) {
    Record->SlotDataBusWidth = SLOT_DATA_BUS_WIDTH_8X;
  } else if (MaxWidth == 4) {
    Record->SlotDataBusWidth = SLOT_DATA_BUS_WIDTH_4X;
  }
  Record->CurrentUsage = Probe->InUse ? SLOT_USAGE_IN_USE : SLOT_USAGE_AVAILABLE;
  Record->SlotLength = SLOT_LENGTH_LONG;
  Record->SlotId = SlotNumber;
  Record->SlotCharacteristics1 = SLOT_CHARACTERISTICS1_PROVIDES_3_3V;
  Record->SlotCharacteristics2 = SLOT_CHARACTERISTICS2_PME_SUPPORTED;
  if ((Probe->SlotCapabilities & PCIE_SLOT_CAP_HOT_PLUG_CAPABLE) != 0) {
    Record->SlotCharacteristics2 |= SLOT_CHARACTERISTICS2_HOT_PLUG_SUPPORTED;
  }
  // An occupied slot names the device behind the port, an empty one the port.
  Record->BusNumber = Entry->Bus;
  Record->DeviceFunctionNumber = Entry->DevFun;
  if (Probe->InUse) {
    Record->BusNumber = Probe->SecondaryBus;
    Record->DeviceFunctionNumber = 0;
  }
  UINT8 Width = LinkWidth(Probe->LinkStatus);
  if (Width == 16 || Width == 8 || Width == 4) {
    Record->DataBusWidth = Width;
  }

  const CHAR8 *Designation = "Slot %d";
  if (SlotNumber >= SLOT_NUMBER_FIRST_DRIVE_BAY) {
    Designation = "HDDBAY %d";
  } else if (SlotNumber == SLOT_NUMBER_OCP) {
    Designation = "OCP0";
  }
  AsciiSPrint((CHAR8 *)(Record + 1), SLOT_DESIGNATION_BUFFER_SIZE, Designation,
              (UINTN)SlotNumber);
  return TRUE;
}

// Hands the record to the SMBIOS table; the run status takes the result.
static VOID PublishSlotRecord(EFI_SMBIOS_PROTOCOL *Smbios, SMBIOS_SYSTEM_SLOTS_RECORD *Record,
                              UINTN Position, EFI_STATUS *RunStatus) {
  EFI_SMBIOS_HANDLE SmbiosHandle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_STATUS Status = Smbios->Add(Smbios, nullptr, &SmbiosHandle, &Record->Hdr);
  *RunStatus = Status;
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "Failed to add Smbios record of %d, Status: %r\n", (UINTN)Position,
           Status));
  }
}

BOOLEAN EFIAPI AddSlotRecords(EFI_SMBIOS_PROTOCOL *Smbios, const OemSlotInfo *SlotList,
                              EFI_STATUS *RunStatus) {
  for (UINTN Position = 0; Position < SLOT_LIST_CAPACITY; Position++) {
    const OemSlotInfo *Entry = &SlotList[Position];
    if (Entry->SlotType == SLOT_LIST_TERMINATOR) {
      return TRUE;
    }
    // Taken before the port is probed, so an entry that will be dropped can
    // also meet the failure; one record at a time.
    SMBIOS_SYSTEM_SLOTS_RECORD *Record =
        (SMBIOS_SYSTEM_SLOTS_RECORD *)AllocateZeroPool(SLOT_RECORD_SIZE);
    if (Record == nullptr) {
      // Texts kept byte for byte: the board team's log parsers match them.
      DEBUG((DEBUG_ERROR, "Couldn't populate Type 9 Structure completely\n"));
      return FALSE;
    }
    SLOT_PORT_PROBE Probe;
    if (ProbeSlotPort(Entry, &Probe) && ComposeSlotRecord(Entry, &Probe, Record)) {
      PublishSlotRecord(Smbios, Record, Position, RunStatus);
    }
    FreePool(Record);
  }
  return TRUE;
}
