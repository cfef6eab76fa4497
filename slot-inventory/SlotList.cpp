// Slot list builder: walks every port of the topology, probes each one for
// its slot number, and lists the ports that carry a slot.
#include "SlotList.h"

#include <Library/DebugLib.h>

#include "PcieTopology.h"
#include "PortProbe.h"

// Message texts are kept byte for byte ("Bus is%X" without its space too):
// the board team's log parsers match them.
static VOID PrintSlotInfo(const OemSlotInfo *Entry) {
  DEBUG((DEBUG_INFO, "Oem Slot Info :Bus is%X,DevFun is %X, SlotType is %X\n",
         (UINTN)Entry->Bus, (UINTN)Entry->DevFun, (UINTN)Entry->SlotType));
}

EFI_STATUS EFIAPI GetBdfFromLane(OemSlotInfo *SlotList) {
  DEBUG((DEBUG_INFO, " - [GetBdfFromLane]: "));

  PCIE_TOPOLOGY Topology;
  EFI_STATUS Status = FetchPcieTopology(&Topology);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT32 Count = 0;
  UINT32 LeftOut = 0;
  for (const TopologyHeader *Unit = FirstTopologyUnit(&Topology); Unit != nullptr;
       Unit = NextTopologyUnit(&Topology, Unit)) {
    for (const TopologyHeader *Group = FirstTopologyGroup(&Topology, Unit); Group != nullptr;
         Group = NextTopologyGroup(&Topology, Group)) {
      for (const TopologyHeader *Port = FirstTopologyPort(&Topology, Group); Port != nullptr;
           Port = NextTopologyPort(&Topology, Port)) {
        UINT32 PciAddress = TopologyPortPciAddress(Port);
        UINT8 Bus = TopologyPortBus(PciAddress);
        UINT8 Device = TopologyPortDevice(PciAddress);
        UINT8 Function = TopologyPortFunction(PciAddress);
        // Every port is probed, before any test, whatever its type. The slot
        // number is the low 8 bits of the 13-bit Physical Slot Number, as the
        // board's firmware has always taken it.
        UINT8 SlotNumber = (UINT8)(ReadSlotCapabilities(Bus, Device, Function) >>
                                   PCIE_SLOT_CAP_PHYSICAL_SLOT_NUMBER_SHIFT);
        // The port at 60:01.1 is listed whatever its slot number, 0 included,
        // as the board's firmware has always listed it.
        BOOLEAN AnyNumber = Bus == SLOT_LIST_ANY_NUMBER_BUS &&
                            Device == SLOT_LIST_ANY_NUMBER_DEVICE &&
                            Function == SLOT_LIST_ANY_NUMBER_FUNCTION;
        if ((SlotNumber == 0 && !AnyNumber) || TopologyPortType(Port) != TOPOLOGY_PORT_TYPE_SLOT ||
            Bus == PCI_NO_BUS) {
          continue;
        }
        if (Count == SLOT_LIST_MAX_SLOTS) {
          // No room: counted, and the walk goes on probing.
          LeftOut++;
          continue;
        }
        OemSlotInfo *Entry = &SlotList[Count++];
        Entry->Bus = Bus;
        Entry->DevFun = (UINT8)((Device << 3) | Function);
        Entry->SlotType = SLOT_TYPE_PCI_EXPRESS;
        PrintSlotInfo(Entry);
      }
    }
  }

  if (Topology.Malformed) {
    DEBUG((DEBUG_ERROR, "PCIe topology HOB malformed at offset %X\n",
           (UINTN)Topology.MalformedAt));
  }
  if (LeftOut != 0) {
    DEBUG((DEBUG_ERROR, "Slot list full: %d ports left out\n", (UINTN)LeftOut));
  }
  DEBUG((DEBUG_INFO, "GetBdfFromLane Success!!\n"));

  OemSlotInfo *Terminator = &SlotList[Count];
  Terminator->Bus = SLOT_LIST_TERMINATOR;
  Terminator->DevFun = SLOT_LIST_TERMINATOR;
  Terminator->SlotType = SLOT_LIST_TERMINATOR;
  PrintSlotInfo(Terminator);
  return EFI_SUCCESS;
}
