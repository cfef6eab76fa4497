// SMBIOS System Slots (Type 9) records, one per slot-list entry.
#pragma once

#include <Uefi.h>
#include <Protocol/Smbios.h>

#include "SlotList.h"

// The Type 9 formatted area as this driver fills it (DMTF SMBIOS 3.x,
// section 7.10), with no peer groups; the string set follows at 0x1C.
#pragma pack(push, 1)
typedef struct {
  EFI_SMBIOS_TABLE_HEADER Hdr;
  UINT8 SlotDesignation;       // string number
  UINT8 SlotType;
  UINT8 SlotDataBusWidth;
  UINT8 CurrentUsage;
  UINT8 SlotLength;
  UINT16 SlotId;
  UINT8 SlotCharacteristics1;
  UINT8 SlotCharacteristics2;
  UINT16 SegmentGroupNumber;
  UINT8 BusNumber;
  UINT8 DeviceFunctionNumber;
  UINT8 DataBusWidth;          // lanes
  UINT8 PeerGroupingCount;
  // Slot Information, Slot Physical Width, Slot Pitch, Slot Height and
  // reserved bytes of later versions: all left 0.
  UINT8 Reserved[9];
} SMBIOS_SYSTEM_SLOTS_RECORD;
#pragma pack(pop)
static_assert(sizeof(SMBIOS_SYSTEM_SLOTS_RECORD) == 0x1C, "Type 9 formatted area");
static_assert(OFFSET_OF(SMBIOS_SYSTEM_SLOTS_RECORD, SlotDesignation) == 0x04, "SlotDesignation");
static_assert(OFFSET_OF(SMBIOS_SYSTEM_SLOTS_RECORD, SlotType) == 0x05, "SlotType");
static_assert(OFFSET_OF(SMBIOS_SYSTEM_SLOTS_RECORD, SlotDataBusWidth) == 0x06, "SlotDataBusWidth");
static_assert(OFFSET_OF(SMBIOS_SYSTEM_SLOTS_RECORD, CurrentUsage) == 0x07, "CurrentUsage");
static_assert(OFFSET_OF(SMBIOS_SYSTEM_SLOTS_RECORD, SlotLength) == 0x08, "SlotLength");
static_assert(OFFSET_OF(SMBIOS_SYSTEM_SLOTS_RECORD, SlotId) == 0x09, "SlotId");
static_assert(OFFSET_OF(SMBIOS_SYSTEM_SLOTS_RECORD, SlotCharacteristics1) == 0x0B, "SlotCharacteristics1");
static_assert(OFFSET_OF(SMBIOS_SYSTEM_SLOTS_RECORD, SlotCharacteristics2) == 0x0C, "SlotCharacteristics2");
static_assert(OFFSET_OF(SMBIOS_SYSTEM_SLOTS_RECORD, SegmentGroupNumber) == 0x0D, "SegmentGroupNumber");
static_assert(OFFSET_OF(SMBIOS_SYSTEM_SLOTS_RECORD, BusNumber) == 0x0F, "BusNumber");
static_assert(OFFSET_OF(SMBIOS_SYSTEM_SLOTS_RECORD, DeviceFunctionNumber) == 0x10, "DeviceFunctionNumber");
static_assert(OFFSET_OF(SMBIOS_SYSTEM_SLOTS_RECORD, DataBusWidth) == 0x11, "DataBusWidth");
static_assert(OFFSET_OF(SMBIOS_SYSTEM_SLOTS_RECORD, PeerGroupingCount) == 0x12, "PeerGroupingCount");

#define SMBIOS_TYPE_SYSTEM_SLOTS 9

// Field values (DMTF SMBIOS, section 7.10).
#define SLOT_DATA_BUS_WIDTH_4X 0x0A
#define SLOT_DATA_BUS_WIDTH_8X 0x0B
#define SLOT_DATA_BUS_WIDTH_16X 0x0D
#define SLOT_USAGE_AVAILABLE 3
#define SLOT_USAGE_IN_USE 4
#define SLOT_LENGTH_LONG 4
#define SLOT_CHARACTERISTICS1_PROVIDES_3_3V 0x04       // bit 2; bit 3 (shared) clear
#define SLOT_CHARACTERISTICS2_PME_SUPPORTED 0x01       // bit 0
#define SLOT_CHARACTERISTICS2_HOT_PLUG_SUPPORTED 0x02  // bit 1

// "HDDBAY 254" is the longest designation: 10 characters, its NUL and the
// NUL that closes the string set.
#define SLOT_DESIGNATION_BUFFER_SIZE 11
#define SLOT_RECORD_SIZE (sizeof(SMBIOS_SYSTEM_SLOTS_RECORD) + SLOT_DESIGNATION_BUFFER_SIZE + 1)

// Slot numbers of the designation table; 0xFF means the port has none.
#define SLOT_NUMBER_FIRST_DRIVE_BAY 50
#define SLOT_NUMBER_OCP 24
#define SLOT_NUMBER_NONE 0xFF

// Adds one record per kept entry of SlotList. RunStatus takes the result of
// every Add. FALSE when a record could not be allocated (the pass stopped
// there), TRUE when it went through the list.
BOOLEAN EFIAPI AddSlotRecords(EFI_SMBIOS_PROTOCOL *Smbios, const OemSlotInfo *SlotList,
                              EFI_STATUS *RunStatus);
