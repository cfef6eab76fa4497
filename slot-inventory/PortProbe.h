// PCI Express port probing: the capability walk and the Slot Capabilities
// read, through the memory-mapped configuration window. Configuration space
// is only read.
#pragma once

#include <Uefi.h>

// Type 0/1 header registers (PCI Local Bus and PCI-to-PCI Bridge specifications).
#define PCI_VENDOR_ID_OFFSET 0x00             // Vendor ID and Device ID, one dword
#define PCI_BRIDGE_SECONDARY_BUS_OFFSET 0x19  // Secondary Bus Number, type 1 header
#define PCI_CAPABILITY_POINTER_OFFSET 0x34
#define PCI_NO_FUNCTION 0xFFFFFFFFU           // what an absent function reads as

// A capability list entry: ID at its offset, Next Capability Pointer after it.
#define PCI_CAPABILITY_NEXT_OFFSET 1
#define PCI_CAPABILITY_ID_PCI_EXPRESS 0x10
#define PCI_CAPABILITY_ID_HIGHEST 0x11        // MSI-X; IDs above it, and 0, end the walk
// Offsets 0x35..0xFF: a walk that examines more entries has met one twice.
#define PCI_CAPABILITY_WALK_LIMIT 203

// PCI Express Capability registers, from the capability's offset
// (PCI Express Base Specification, section 7.5.3).
#define PCIE_LINK_CAPABILITIES_OFFSET 0x0C    // low half read
#define PCIE_LINK_STATUS_OFFSET 0x12
#define PCIE_SLOT_CAPABILITIES_OFFSET 0x14

// Link Capabilities bits 9..4 Maximum Link Width; Link Status bits 9..4
// Negotiated Link Width.
#define PCIE_LINK_WIDTH_MASK 0x3F0
#define PCIE_LINK_WIDTH_SHIFT 4

// Slot Capabilities.
#define PCIE_SLOT_CAP_HOT_PLUG_CAPABLE 0x00000040U       // bit 6
#define PCIE_SLOT_CAP_PHYSICAL_SLOT_NUMBER_SHIFT 19      // bits 31..19

// The offset of the first capability of Bus:Device.Function with CapabilityId,
// or 0 when none was found.
UINT8 EFIAPI FindPciCapability(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 CapabilityId);

// The port's Slot Capabilities register, or 0 without a PCI Express Capability.
UINT32 EFIAPI ReadSlotCapabilities(UINT8 Bus, UINT8 Device, UINT8 Function);
