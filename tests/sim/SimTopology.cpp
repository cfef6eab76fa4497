/*
 * Turns a description of units, groups and ports into the byte image of linked descriptors, and
 * wraps such images in HOB lists for a lookup to walk. Build() moves one cursor forward through a
 * growing buffer, writes unit and group headers with zero links and patches Child and Peer once
 * the target's offset is known. The field writers grow the buffer themselves, so they also serve
 * to change single fields afterwards. SimHobList collects finished HOBs and hands the list's
 * address to the live SimFirmware, from its own vector or from a mapping that ends at a no-access
 * page.
 */
#include "SimTopology.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Pi/Hob.h>

#include "SimFirmware.h"

const EFI_GUID kSimPcieTopologyGuid = {0x03EB1D90, 0xCE14, 0x40D8, {0xA6, 0xBA, 0x10, 0x3A, 0x8D, 0x7B, 0xD3, 0x2D}};

namespace {

// Growing may move the storage, so callers keep offsets, not pointers. Bytes skipped by a write
// beyond the end read as zero.
void Need(std::vector<UINT8> *Data, size_t End) {
  if (Data->size() < End) {
    Data->resize(End, 0);
  }
}

void Put16At(std::vector<UINT8> *Data, size_t Offset, UINT16 Value) {
  Need(Data, Offset + 2);
  (*Data)[Offset] = (UINT8)Value;
  (*Data)[Offset + 1] = (UINT8)(Value >> 8);
}

void Put32At(std::vector<UINT8> *Data, size_t Offset, UINT32 Value) {
  Put16At(Data, Offset, (UINT16)Value);
  Put16At(Data, Offset + 2, (UINT16)(Value >> 16));
}

UINT16 Distance(size_t From, size_t To) {
  // Distances count from the start of the linking descriptor. Zero and backward distances abort,
  // since a link of 0 stands for none. A unit with one group of 436 ports takes 16 + 22 + 65400 =
  // 65438 bytes, which a Peer can still cross; 437 ports make 65588 and abort.
  if (To <= From || To - From > 0xFFFF) {
    std::fprintf(stderr, "SimTopology: a Child or Peer distance does not fit 16 bits\n");
    std::abort();
  }
  return (UINT16)(To - From);
}

// Lays out Hops descriptors of no kind from At on, each leading to the next;
// returns where the chain's target goes. *First is the first hop (or the
// target when there are none).
size_t LayHops(std::vector<UINT8> *Data, size_t At, unsigned Hops, size_t *First) {
  *First = At;
  for (unsigned Hop = 0; Hop < Hops; Hop++) {
    // The last hop's Child is 10 too, so it points at whatever the caller lays at the returned
    // offset; a caller with nothing to lay there must clear it. From 16, two hops lie at 16 and
    // 26, and 36 is returned.
    PutTopologyHeader(Data, At, 0, 0, (UINT16)TOPOLOGY_HEADER_SIZE);
    At += TOPOLOGY_HEADER_SIZE;
  }
  return At;
}

}  // namespace

UINT32 TopologyPciAddress(UINT8 Bus, UINT8 Device, UINT8 Function) {
  // Bus 0x20, device 3, function 2 give 0x02000000 | 0x18000 | 0x2000 = 0x0201A000.
  return ((UINT32)Bus << 20) | ((UINT32)(Device & 0x1F) << 15) | ((UINT32)(Function & 7) << 12);
}

void PutTopologyHeader(std::vector<UINT8> *Data, size_t Offset, UINT32 Flags, UINT16 Peer,
                       UINT16 Child) {
  Put32At(Data, Offset, Flags);
  Put16At(Data, Offset + 4, 0);
  Put16At(Data, Offset + 6, Peer);
  Put16At(Data, Offset + 8, Child);
}

void PutTopologyFlags(std::vector<UINT8> *Data, size_t Offset, UINT32 Flags) {
  Put32At(Data, Offset, Flags);
}

UINT32 GetTopologyFlags(const std::vector<UINT8> &Data, size_t Offset) {
  // Unlike the writers, at() throws std::out_of_range when the four bytes are not all there.
  return (UINT32)Data.at(Offset) | ((UINT32)Data.at(Offset + 1) << 8) |
         ((UINT32)Data.at(Offset + 2) << 16) | ((UINT32)Data.at(Offset + 3) << 24);
}

void PutTopologyPeer(std::vector<UINT8> *Data, size_t Offset, UINT16 Peer) {
  Put16At(Data, Offset + 6, Peer);
}

void PutTopologyChild(std::vector<UINT8> *Data, size_t Offset, UINT16 Child) {
  Put16At(Data, Offset + 8, Child);
}

void PutTopologyPort(std::vector<UINT8> *Data, size_t Offset, UINT8 PortType, UINT32 PciAddress) {
  // Reserves the whole descriptor: the address field ends at byte 34, which would leave the
  // array's last port short of its 150 bytes.
  Need(Data, Offset + TOPOLOGY_PORT_SIZE);
  (*Data)[Offset + TOPOLOGY_PORT_TYPE_OFFSET] = PortType;
  Put32At(Data, Offset + TOPOLOGY_PCI_ADDRESS_OFFSET, PciAddress);
}

SimTopologyLayout SimTopology::Build() const {
  SimTopologyLayout Layout;
  std::vector<UINT8> &Data = Layout.Data;
  size_t At = 0;

  // Root, then the hops to unit 0.
  size_t FirstUnit = 0;
  if (!RootIsFirstUnit) {
    At = TOPOLOGY_UNIT_SIZE;
    size_t FirstHop = 0;
    FirstUnit = LayHops(&Data, At, RootHops, &FirstHop);
    PutTopologyHeader(&Data, 0, RootFlags, 0, Units.empty() && RootHops == 0 ? 0 : (UINT16)FirstHop);
    At = FirstUnit;
    if (Units.empty()) {
      // The root's header fills only 10 of its 16 bytes; this adds the rest when no hop follows.
      Need(&Data, At);
      if (RootHops > 0) {  // the last hop leads nowhere
        PutTopologyChild(&Data, At - TOPOLOGY_HEADER_SIZE, 0);
      }
      return Layout;
    }
  }

  // An entry is the hop where the chain starts, if there are hops, and 0 for a group without
  // ports. Each path through the group loop must push exactly one entry, or later SharesPortsOf
  // indices would shift.
  std::vector<size_t> PortArrays;  // first port of each group, by group index
  // With a separate root, no hops and one unit holding one group of two ports, the unit lies at
  // 16, the group at 32, the ports at 54 and 204, and the data ends at 354.
  for (size_t UnitIndex = 0; UnitIndex < Units.size(); UnitIndex++) {
    const SimTopologyUnit &Unit = Units[UnitIndex];
    size_t UnitAt = At;
    Layout.Units.push_back(UnitAt);
    UINT32 UnitFlags = Unit.Flags | (UnitIndex + 1 == Units.size() ? TOPOLOGY_FLAG_LAST_UNIT : 0);
    if (UnitIndex == 0 && RootIsFirstUnit) {
      UnitFlags |= RootFlags;
    }
    PutTopologyHeader(&Data, UnitAt, UnitFlags, 0, 0);
    At += TOPOLOGY_UNIT_SIZE;

    size_t FirstHop = 0;
    size_t GroupArray = LayHops(&Data, At, Unit.ChildHops, &FirstHop);
    if (!Unit.Groups.empty() || Unit.ChildHops > 0) {
      PutTopologyChild(&Data, UnitAt, Distance(UnitAt, FirstHop));
    }
    if (Unit.Groups.empty() && Unit.ChildHops > 0) {
      PutTopologyChild(&Data, GroupArray - TOPOLOGY_HEADER_SIZE, 0);
    }
    At = GroupArray + Unit.Groups.size() * TOPOLOGY_GROUP_SIZE;
    // The group array is reserved in full before any port is laid, so the ports land behind it.
    // This also brings a unit without groups to its full 16 bytes.
    Need(&Data, At);

    for (size_t GroupIndex = 0; GroupIndex < Unit.Groups.size(); GroupIndex++) {
      const SimTopologyGroup &Group = Unit.Groups[GroupIndex];
      size_t GroupAt = GroupArray + GroupIndex * TOPOLOGY_GROUP_SIZE;
      Layout.Groups.push_back(GroupAt);
      UINT32 GroupFlags = Group.Flags | (GroupIndex + 1 == Unit.Groups.size() ? TOPOLOGY_FLAG_LAST : 0);
      PutTopologyHeader(&Data, GroupAt, GroupFlags, 0, 0);

      size_t Target = 0;
      if (Group.SharesPortsOf >= 0) {
        // The size equals this group's own index here, so a group that names itself is refused as
        // well.
        if ((size_t)Group.SharesPortsOf >= PortArrays.size()) {
          std::fprintf(stderr, "SimTopology: a group shares the ports of a later group\n");
          std::abort();
        }
        Target = PortArrays[Group.SharesPortsOf];
        PortArrays.push_back(Target);
        if (Target != 0) {
          // The shared ports must lie behind this group, which holds within one unit; the ports of
          // an earlier unit lie before it, and Distance aborts.
          PutTopologyChild(&Data, GroupAt, Distance(GroupAt, Target));
        }
        continue;
      }
      size_t FirstPortHop = 0;
      size_t PortArray = LayHops(&Data, At, Group.ChildHops, &FirstPortHop);
      if (Group.Ports.empty()) {
        PortArrays.push_back(0);
        if (Group.ChildHops > 0) {
          PutTopologyChild(&Data, GroupAt, Distance(GroupAt, FirstPortHop));
          PutTopologyChild(&Data, PortArray - TOPOLOGY_HEADER_SIZE, 0);
        }
        At = PortArray;
        continue;
      }
      PutTopologyChild(&Data, GroupAt, Distance(GroupAt, FirstPortHop));
      PortArrays.push_back(FirstPortHop);
      for (size_t PortIndex = 0; PortIndex < Group.Ports.size(); PortIndex++) {
        const SimTopologyPort &Port = Group.Ports[PortIndex];
        size_t PortAt = PortArray + PortIndex * TOPOLOGY_PORT_SIZE;
        Layout.Ports.push_back(PortAt);
        UINT32 PortFlags = Port.Flags | (PortIndex + 1 == Group.Ports.size() ? TOPOLOGY_FLAG_LAST : 0);
        PutTopologyHeader(&Data, PortAt, PortFlags, 0, 0);
        // The mask keeps OtherAddressBits out of bits 27..12, which carry bus, device and
        // function.
        PutTopologyPort(&Data, PortAt, Port.PortType,
                        TopologyPciAddress(Port.Bus, Port.Device, Port.Function) |
                            (Port.OtherAddressBits & 0xF0000FFFu));
      }
      At = PortArray + Group.Ports.size() * TOPOLOGY_PORT_SIZE;
    }
    if (UnitIndex + 1 < Units.size()) {
      // The cursor stands behind this unit's last port array, exactly where the next unit will be
      // laid. The last unit's Peer stays 0.
      PutTopologyPeer(&Data, UnitAt, Distance(UnitAt, At));
    }
  }
  if (!RootIsFirstUnit && RootHops == 0) {
    PutTopologyChild(&Data, 0, Distance(0, Layout.Units[0]));
  }
  return Layout;
}

SimHobList::~SimHobList() {
  if (mMapping != nullptr) {
    munmap(mMapping, mMappingSize);
  }
}

void SimHobList::AddHob(UINT16 Type, UINT16 Length) {
  Hob New;
  // A Length below 8 still takes a full 8-byte header in the list, while the length field keeps
  // the value given.
  New.Bytes.assign(Length < 8 ? 8 : Length, 0);
  std::memcpy(&New.Bytes[0], &Type, 2);
  std::memcpy(&New.Bytes[2], &Length, 2);
  mHobs.push_back(std::move(New));
}

void SimHobList::AddGuidHob(const EFI_GUID &Name, const std::vector<UINT8> &Data,
                            std::optional<UINT16> HobLength) {
  size_t Natural = sizeof(EFI_HOB_GUID_TYPE) + Data.size();
  if (!HobLength.has_value() && Natural > 0xFFFF) {
    std::fprintf(stderr, "SimHobList: %zu bytes do not fit a 16-bit HobLength\n", Natural);
    std::abort();
  }
  UINT16 Length = HobLength.value_or((UINT16)Natural);
  Hob New;
  // With 100 bytes of data and a HobLength of 30, the entry takes 124 bytes but declares 30.
  New.Bytes.assign(Natural > Length ? Natural : Length, 0);
  UINT16 Type = EFI_HOB_TYPE_GUID_EXTENSION;
  std::memcpy(&New.Bytes[0], &Type, 2);
  std::memcpy(&New.Bytes[2], &Length, 2);
  std::memcpy(&New.Bytes[8], &Name, sizeof(EFI_GUID));
  if (!Data.empty()) {
    std::memcpy(&New.Bytes[sizeof(EFI_HOB_GUID_TYPE)], Data.data(), Data.size());
  }
  mHobs.push_back(std::move(New));
}

std::vector<UINT8> SimHobList::Bytes() const {
  std::vector<UINT8> List;
  for (const auto &Entry : mHobs) {
    List.insert(List.end(), Entry.Bytes.begin(), Entry.Bytes.end());
  }
  const UINT8 End[8] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  List.insert(List.end(), End, End + 8);
  return List;
}

VOID *SimHobList::Install() {
  // The table is given a pointer into mInstalled, so this object must outlive its use, and a
  // second Install may move the list. HOBs added later do not appear in it.
  mInstalled = Bytes();
  SimFirmware::Current().AddConfigurationTable(&gEfiHobListGuid, mInstalled.data());
  return mInstalled.data();
}

VOID *SimHobList::InstallGuarded() {
  if (mHobs.empty() || mMapping != nullptr) {
    std::fprintf(stderr, "SimHobList: nothing to install, or installed twice\n");
    std::abort();
  }
  // Up to the last HOB's HobLength, no further.
  std::vector<UINT8> List;
  for (const auto &Entry : mHobs) {
    List.insert(List.end(), Entry.Bytes.begin(), Entry.Bytes.end());
  }
  UINT16 LastLength;
  std::memcpy(&LastLength, &mHobs.back().Bytes[2], 2);
  // Drops what lies beyond the declared length of the last HOB: one of 124 bytes declaring 30
  // loses 94.
  List.resize(List.size() - mHobs.back().Bytes.size() + LastLength);

  size_t Page = (size_t)sysconf(_SC_PAGESIZE);
  size_t Readable = (List.size() + Page - 1) / Page * Page;
  mMappingSize = Readable + Page;
  mMapping = mmap(nullptr, mMappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mMapping == MAP_FAILED) {
    std::perror("SimHobList: mmap");
    std::abort();
  }
  // Puts the list's last byte right before the guard page. With 4096-byte pages, a list of 426
  // bytes starts at offset 3670, so its start is only as aligned as its size allows.
  UINT8 *Start = (UINT8 *)mMapping + Readable - List.size();
  std::memcpy(Start, List.data(), List.size());
  mprotect((UINT8 *)mMapping + Readable, Page, PROT_NONE);
  SimFirmware::Current().AddConfigurationTable(&gEfiHobListGuid, Start);
  return Start;
}
