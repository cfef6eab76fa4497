// The slot list: one OemSlotInfo entry per qualifying port of the PCIe
// topology, in walk order, closed by a terminator entry.
#pragma once

#include <Uefi.h>

#pragma pack(push, 1)
typedef struct {
  UINT8 Bus;
  UINT8 DevFun;    // device in bits 7..3, function in bits 2..0, as SMBIOS has it
  UINT8 SlotType;  // SMBIOS System Slots slot type
} OemSlotInfo;
#pragma pack(pop)
static_assert(sizeof(OemSlotInfo) == 3, "OemSlotInfo");
static_assert(OFFSET_OF(OemSlotInfo, DevFun) == 1, "DevFun");
static_assert(OFFSET_OF(OemSlotInfo, SlotType) == 2, "SlotType");

// The run's storage holds 1023 slots and the terminator.
#define SLOT_LIST_CAPACITY 1024
#define SLOT_LIST_MAX_SLOTS (SLOT_LIST_CAPACITY - 1)

#define SLOT_TYPE_PCI_EXPRESS 0xA5   // SMBIOS 3.x slot type "PCI Express"
#define SLOT_LIST_TERMINATOR 0xFF    // in all three bytes; SlotType ends the list

// The only port kind that carries a slot.
#define TOPOLOGY_PORT_TYPE_SLOT 1
// The port at 60:01.1 is listed with any slot number, 0 included: the
// board's firmware has always made this one exception.
#define SLOT_LIST_ANY_NUMBER_BUS 0x60
#define SLOT_LIST_ANY_NUMBER_DEVICE 1
#define SLOT_LIST_ANY_NUMBER_FUNCTION 1
// A bus number of 0xFF is no bus.
#define PCI_NO_BUS 0xFF

// Fills SlotList (SLOT_LIST_CAPACITY entries) from the topology HOB.
// EFI_NOT_FOUND, with nothing written, when there is no topology.
EFI_STATUS EFIAPI GetBdfFromLane(OemSlotInfo *SlotList);
