// The PCIe topology HOB as the platform's silicon initialization leaves it,
// and a HOB list around it, for host tests, fuzz targets and benchmarks.
// The format and the flag names are slot-inventory/topology-hob.md's; the
// hand-written tests/host/slot-inventory/topology-golden.hex holds this
// builder to it byte for byte.
//
// SimTopology describes units, their groups and the groups' ports; Build()
// lays them out as the producer does: units chained by Peer, each unit's
// groups in an array of 22-byte descriptors, each group's ports in an array
// of 150-byte descriptors, the last member of each level marked. Any Flags
// can be given; Child chains may pass through descriptors of another kind;
// a group may lead to the port array of an earlier group. The layout's
// offsets let a test break one field afterwards.
//
//   SimTopology Topology;
//   Topology.Units.push_back({{SimTopologyGroup{{{0x20, 3, 2}, {0x60, 1, 1}}}}});
//   SimTopologyLayout Layout = Topology.Build();
//   PutTopologyFlags(&Layout.Data, Layout.Ports.back(), TOPOLOGY_FLAG_PORT_BIT23);  // drop LAST
//   SimHobList Hobs;
//   Hobs.AddHob(0x0003, 48);                          // some other HOB first
//   Hobs.AddGuidHob(kPcieTopologyGuid, Layout.Data);  // HobLength = 24 + data
//   Hobs.Install();                                   // into the live SimFirmware
//   // or Hobs.InstallGuarded(): the last HOB's data ends where a no-access
//   // page begins, so a read beyond it faults.
#pragma once

#include <Uefi.h>

#include <PcieTopology.h>

#include <optional>
#include <vector>

// {03EB1D90-CE14-40D8-A6BA-103A8D7BD32D}
extern const EFI_GUID kSimPcieTopologyGuid;

constexpr size_t TOPOLOGY_HEADER_SIZE = 10;
constexpr size_t TOPOLOGY_GROUP_SIZE = 22;
constexpr size_t TOPOLOGY_PORT_SIZE = 150;
constexpr size_t TOPOLOGY_UNIT_SIZE = 16;   // the root's and a unit's size; only 10 bytes are read
constexpr size_t TOPOLOGY_PORT_TYPE_OFFSET = 18;
constexpr size_t TOPOLOGY_PCI_ADDRESS_OFFSET = 30;

struct SimTopologyPort {
  UINT8 Bus = 0;
  UINT8 Device = 0;
  UINT8 Function = 0;
  UINT8 PortType = 1;
  UINT32 Flags = TOPOLOGY_FLAG_PORT_BIT23;  // Build() adds LAST to the array's last port
  UINT32 OtherAddressBits = 0;       // bits 31..28 and 11..0 of PciAddress
};

struct SimTopologyGroup {
  std::vector<SimTopologyPort> Ports;
  // Index (over all groups, in layout order) of an earlier group whose port
  // array this group's Child leads to; Ports is then ignored.
  int SharesPortsOf = -1;
  UINT32 Flags = TOPOLOGY_FLAG_GROUP;  // Build() adds LAST to the unit's last group
  unsigned ChildHops = 0;             // descriptors of no kind before the first port
};

struct SimTopologyUnit {
  std::vector<SimTopologyGroup> Groups;
  UINT32 Flags = TOPOLOGY_FLAG_UNIT;   // Build() adds LAST_UNIT to the last unit
  unsigned ChildHops = 0;             // descriptors of no kind before the first group
};

struct SimTopologyLayout {
  std::vector<UINT8> Data;            // the HOB's data; the root at offset 0
  std::vector<size_t> Units;          // offsets, in chain order
  std::vector<size_t> Groups;         // every group, in layout order
  std::vector<size_t> Ports;          // every port descriptor laid out, in layout order
};

struct SimTopology {
  std::vector<SimTopologyUnit> Units;
  UINT32 RootFlags = 0;
  unsigned RootHops = 0;              // descriptors of no kind between the root and unit 0
  bool RootIsFirstUnit = false;       // the root descriptor is unit 0 itself

  SimTopologyLayout Build() const;
};

// Descriptor fields, little-endian at any offset.
void PutTopologyHeader(std::vector<UINT8> *Data, size_t Offset, UINT32 Flags, UINT16 Peer,
                       UINT16 Child);
void PutTopologyFlags(std::vector<UINT8> *Data, size_t Offset, UINT32 Flags);
UINT32 GetTopologyFlags(const std::vector<UINT8> &Data, size_t Offset);
void PutTopologyPeer(std::vector<UINT8> *Data, size_t Offset, UINT16 Peer);
void PutTopologyChild(std::vector<UINT8> *Data, size_t Offset, UINT16 Child);
void PutTopologyPort(std::vector<UINT8> *Data, size_t Offset, UINT8 PortType, UINT32 PciAddress);
UINT32 TopologyPciAddress(UINT8 Bus, UINT8 Device, UINT8 Function);

class SimHobList {
 public:
  SimHobList() = default;
  ~SimHobList();
  SimHobList(const SimHobList &) = delete;
  SimHobList &operator=(const SimHobList &) = delete;

  // A HOB of Type with Length bytes in all, its body zero.
  void AddHob(UINT16 Type, UINT16 Length);
  // A GUID extension HOB holding Data. HobLength is 24 + Data's size unless
  // given; the HOB takes max(HobLength, 24 + Data's size) bytes of the list,
  // so data beyond a short HobLength is still there to be (wrongly) read.
  void AddGuidHob(const EFI_GUID &Name, const std::vector<UINT8> &Data,
                  std::optional<UINT16> HobLength = std::nullopt);

  // The list, closed by an end-of-list HOB.
  std::vector<UINT8> Bytes() const;
  // Copies the list into memory this object keeps and enters it in the live
  // SimFirmware's configuration table; returns its start.
  VOID *Install();
  // As Install, but the list lies at the end of readable memory: the last
  // HOB's HobLength ends at a no-access page. A lookup that finds that HOB
  // never reads past it, so the list has no end-of-list HOB after it.
  VOID *InstallGuarded();

 private:
  struct Hob {
    std::vector<UINT8> Bytes;   // as laid out
  };
  std::vector<Hob> mHobs;
  std::vector<UINT8> mInstalled;
  void *mMapping = nullptr;
  size_t mMappingSize = 0;
};
