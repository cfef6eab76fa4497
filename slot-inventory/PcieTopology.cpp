// Topology reader: finds the PCIe topology HOB through the configuration
// table and walks its units, groups and ports in place. The HOB comes from
// other firmware, so every read is checked against the HOB's own length.
#include "PcieTopology.h"

#include <Library/BaseLib.h>
#include <Library/HobLib.h>
#include <Library/UefiLib.h>

EFI_GUID gPcieTopologyHobGuid = {0x03EB1D90, 0xCE14, 0x40D8, {0xA6, 0xBA, 0x10, 0x3A, 0x8D, 0x7B, 0xD3, 0x2D}};

EFI_STATUS EFIAPI FetchPcieTopology(PCIE_TOPOLOGY *Topology) {
  // Looked up afresh on every call; the HOB library's kept pointer is not used.
  VOID *HobList;
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiHobListGuid, &HobList);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const VOID *Hob = GetNextGuidHob(&gPcieTopologyHobGuid, HobList);
  if (Hob == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT16 HobLength = GET_HOB_LENGTH(Hob);
  Topology->Root = (const UINT8 *)GET_GUID_HOB_DATA(Hob);
  Topology->Size = HobLength > sizeof(EFI_HOB_GUID_TYPE) ? HobLength - sizeof(EFI_HOB_GUID_TYPE) : 0;
  Topology->Malformed = FALSE;
  Topology->MalformedAt = 0;
  return EFI_SUCCESS;
}

// Ends the walk at Offset, the first read that would leave the data. Only
// the first such read is kept: every step after it returns none at once.
static const TopologyHeader *TopologyMalformed(PCIE_TOPOLOGY *Topology, UINTN Offset) {
  if (!Topology->Malformed) {
    Topology->Malformed = TRUE;
    Topology->MalformedAt = Offset;
  }
  return nullptr;
}

// The descriptor Distance bytes after Base, when its first Length bytes lie
// in the data.
static const TopologyHeader *TopologyAt(PCIE_TOPOLOGY *Topology, const TopologyHeader *Base,
                                        UINTN Distance, UINTN Length) {
  UINTN Offset = (UINTN)((const UINT8 *)Base - Topology->Root) + Distance;
  if (Topology->Malformed || Offset + Length > Topology->Size) {
    return TopologyMalformed(Topology, Offset);
  }
  return (const TopologyHeader *)(Topology->Root + Offset);
}

static UINT32 DescriptorFlags(const TopologyHeader *Descriptor) {
  return ReadUnaligned32((const UINT8 *)Descriptor + OFFSET_OF(TopologyHeader, Flags));
}

const TopologyHeader *EFIAPI FindTopologyDescriptor(PCIE_TOPOLOGY *Topology, UINT32 TypeMask,
                                                    const TopologyHeader *Start) {
  // Child only moves forward and the data is bounded, so the chain ends.
  const TopologyHeader *Current = TopologyAt(Topology, Start, 0, sizeof(TopologyHeader));
  while (Current != nullptr) {
    if ((DescriptorFlags(Current) & TypeMask) != 0) {
      return Current;
    }
    UINT16 Child = ReadUnaligned16((const UINT8 *)Current + OFFSET_OF(TopologyHeader, Child));
    if (Child == 0) {
      return nullptr;
    }
    Current = TopologyAt(Topology, Current, Child, sizeof(TopologyHeader));
  }
  return nullptr;
}

const TopologyHeader *EFIAPI FirstTopologyUnit(PCIE_TOPOLOGY *Topology) {
  return FindTopologyDescriptor(Topology, TOPOLOGY_FLAG_UNIT,
                                (const TopologyHeader *)Topology->Root);
}

const TopologyHeader *EFIAPI NextTopologyUnit(PCIE_TOPOLOGY *Topology, const TopologyHeader *Unit) {
  // A unit ends the chain only through LAST_UNIT; bit 31 means nothing here.
  if ((DescriptorFlags(Unit) & TOPOLOGY_FLAG_LAST_UNIT) != 0) {
    return nullptr;
  }
  UINT16 Peer = ReadUnaligned16((const UINT8 *)Unit + OFFSET_OF(TopologyHeader, Peer));
  if (Peer == 0) {
    // It would visit this unit for ever: the chain is broken here.
    return TopologyMalformed(Topology, (UINTN)((const UINT8 *)Unit - Topology->Root));
  }
  return TopologyAt(Topology, Unit, Peer, sizeof(TopologyHeader));
}

const TopologyHeader *EFIAPI FirstTopologyGroup(PCIE_TOPOLOGY *Topology,
                                                const TopologyHeader *Unit) {
  return FindTopologyDescriptor(Topology, TOPOLOGY_FLAG_GROUP, Unit);
}

const TopologyHeader *EFIAPI NextTopologyGroup(PCIE_TOPOLOGY *Topology,
                                               const TopologyHeader *Group) {
  if ((DescriptorFlags(Group) & TOPOLOGY_FLAG_LAST) != 0) {
    return nullptr;
  }
  return TopologyAt(Topology, Group, sizeof(TopologyGroup), sizeof(TopologyHeader));
}

const TopologyHeader *EFIAPI FirstTopologyPort(PCIE_TOPOLOGY *Topology,
                                               const TopologyHeader *Group) {
  const TopologyHeader *Port = FindTopologyDescriptor(Topology, TOPOLOGY_FLAGS_PORT, Group);
  if (Port == nullptr) {
    return nullptr;
  }
  return TopologyAt(Topology, Port, 0, TOPOLOGY_PORT_FIELDS_SIZE);
}

const TopologyHeader *EFIAPI NextTopologyPort(PCIE_TOPOLOGY *Topology,
                                              const TopologyHeader *Port) {
  if ((DescriptorFlags(Port) & TOPOLOGY_FLAG_LAST) != 0) {
    return nullptr;
  }
  return TopologyAt(Topology, Port, sizeof(TopologyPort), TOPOLOGY_PORT_FIELDS_SIZE);
}

UINT8 EFIAPI TopologyPortType(const TopologyHeader *Port) {
  return ((const UINT8 *)Port)[OFFSET_OF(TopologyPort, PortType)];
}

UINT32 EFIAPI TopologyPortPciAddress(const TopologyHeader *Port) {
  return ReadUnaligned32((const UINT8 *)Port + OFFSET_OF(TopologyPort, PciAddress));
}
