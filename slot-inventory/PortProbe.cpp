// Port probing: walks a function's capability list for an ID and reads the
// Slot Capabilities of its PCI Express Capability. Every read here is one
// the slot list or the record composer needs; nothing is read twice.
#include "PortProbe.h"

#include <Library/DebugLib.h>
#include <Library/PciExpressLib.h>

UINT8 EFIAPI FindPciCapability(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 CapabilityId) {
  UINT8 Pointer = PciExpressRead8(
      PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, PCI_CAPABILITY_POINTER_OFFSET));
  // Pointers are used as read, the two low bits not cleared, as the board's
  // firmware has always walked the list; on a device that keeps them zero,
  // as the standard asks, this reads the same registers.
  for (UINTN Examined = 0; Pointer > PCI_CAPABILITY_POINTER_OFFSET; Examined++) {
    if (Examined == PCI_CAPABILITY_WALK_LIMIT) {
      // The next pointers form a cycle: end as an invalid entry does.
      break;
    }
    UINT8 Id = PciExpressRead8(PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Pointer));
    // A pointer of 0xFF takes its next pointer from offset 0x100.
    UINT8 Next = PciExpressRead8(
        PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Pointer + PCI_CAPABILITY_NEXT_OFFSET));
    if (Id == 0 || Id > PCI_CAPABILITY_ID_HIGHEST) {
      break;
    }
    if (Id == CapabilityId) {
      // Message texts are kept byte for byte, spelling included: the board
      // team's log parsers match them.
      DEBUG((DEBUG_INFO, "Found the PCIE capability Id adrress, the address is %02X \n",
             (UINTN)Pointer));
      return Pointer;
    }
    Pointer = Next;
  }
  if (Pointer > PCI_CAPABILITY_POINTER_OFFSET) {
    DEBUG((DEBUG_INFO, "this PCIE capability Id address not found!\n"));
  }
  return 0;
}

UINT32 EFIAPI ReadSlotCapabilities(UINT8 Bus, UINT8 Device, UINT8 Function) {
  UINT8 Capability = FindPciCapability(Bus, Device, Function, PCI_CAPABILITY_ID_PCI_EXPRESS);
  if (Capability == 0) {
    return 0;
  }
  UINT32 SlotCapabilities = PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(
      Bus, Device, Function, Capability + PCIE_SLOT_CAPABILITIES_OFFSET));
  // Printed whatever the CMOS gate says, as the board's firmware always has
  // printed it, so logs taken with the gate closed carry this line too; only
  // the level and the service's own conditions apply. All 13 bits of the
  // Physical Slot Number: the 8-bit cut is the callers' own.
  if (DebugPrintLevelEnabled(DEBUG_INFO)) {
    DebugPrint(DEBUG_INFO, "this PCIE slot number is %d!\n",
               (UINTN)(SlotCapabilities >> PCIE_SLOT_CAP_PHYSICAL_SLOT_NUMBER_SHIFT));
  }
  return SlotCapabilities;
}
