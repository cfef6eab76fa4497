// The PCIe topology that the platform's silicon initialization leaves in a
// GUID extension HOB: units, the groups of ports within a unit, the ports
// within a group. Read in place, never written; every step stays inside the
// HOB's data and a step that would leave it ends the walk as malformed.
// topology-hob.md beside this file describes the format and its names.
#pragma once

#include <Uefi.h>

// {03EB1D90-CE14-40D8-A6BA-103A8D7BD32D}
extern EFI_GUID gPcieTopologyHobGuid;

// Descriptors are packed little-endian records at any alignment.
#pragma pack(push, 1)

// The first bytes of every descriptor, the root included.
typedef struct {
  UINT32 Flags;
  UINT16 Reserved;  // never read
  UINT16 Peer;   // units only: bytes from this unit to the next; the last unit's is never read
  UINT16 Child;  // bytes from this descriptor to its first descendant; 0: none
} TopologyHeader;

// A unit: only its header is read.
typedef TopologyHeader TopologyUnit;

typedef struct {
  TopologyHeader Header;
  UINT8 Reserved[12];
} TopologyGroup;

typedef struct {
  TopologyHeader Header;
  UINT8 Reserved1[8];
  UINT8 PortType;
  UINT8 Reserved2[11];
  UINT32 PciAddress;  // bus 27..20, device 19..15, function 14..12
  UINT8 Reserved3[116];
} TopologyPort;

#pragma pack(pop)

static_assert(sizeof(TopologyHeader) == 10, "TopologyHeader");
static_assert(OFFSET_OF(TopologyHeader, Peer) == 6, "Peer");
static_assert(OFFSET_OF(TopologyHeader, Child) == 8, "Child");
static_assert(sizeof(TopologyGroup) == 0x16, "group array stride");
static_assert(sizeof(TopologyPort) == 0x96, "port array stride");
static_assert(OFFSET_OF(TopologyPort, PortType) == 0x12, "PortType");
static_assert(OFFSET_OF(TopologyPort, PciAddress) == 0x1E, "PciAddress");

// Flags bits; every other bit is ignored.
#define TOPOLOGY_FLAG_LAST 0x80000000U       // last group, or last port, of its array
#define TOPOLOGY_FLAG_LAST_UNIT 0x20000000U  // last unit of the chain
#define TOPOLOGY_FLAG_UNIT 0x02000000U
#define TOPOLOGY_FLAG_GROUP 0x01000000U
#define TOPOLOGY_FLAG_PORT_BIT23 0x00800000U  // a port
#define TOPOLOGY_FLAG_PORT_BIT21 0x00200000U  // a port too; the reader treats both alike
#define TOPOLOGY_FLAGS_PORT (TOPOLOGY_FLAG_PORT_BIT23 | TOPOLOGY_FLAG_PORT_BIT21)
static_assert(TOPOLOGY_FLAGS_PORT == 0x00A00000U, "either bit marks a port");

// Bytes of a port that the walk reads: up to the end of PciAddress.
#define TOPOLOGY_PORT_FIELDS_SIZE (OFFSET_OF(TopologyPort, PciAddress) + sizeof(UINT32))

#define TOPOLOGY_PCI_BUS_SHIFT 20
#define TOPOLOGY_PCI_BUS_MASK 0xFF
#define TOPOLOGY_PCI_DEVICE_SHIFT 15
#define TOPOLOGY_PCI_DEVICE_MASK 0x1F
#define TOPOLOGY_PCI_FUNCTION_SHIFT 12
#define TOPOLOGY_PCI_FUNCTION_MASK 0x07

// One walk over the HOB's data. Once a step would read outside Size bytes,
// Malformed is set and every later step returns none, so the whole walk ends
// there.
typedef struct {
  const UINT8 *Root;   // first byte of the HOB's data: the root descriptor
  UINTN Size;          // HobLength minus the GUID HOB header
  BOOLEAN Malformed;
  UINTN MalformedAt;   // offset from Root of the read that would have left the data
} PCIE_TOPOLOGY;

// EFI_NOT_FOUND when the configuration table has no HOB list or the list no
// topology HOB; Topology is then not written.
EFI_STATUS EFIAPI FetchPcieTopology(PCIE_TOPOLOGY *Topology);

// The first descriptor on the Child chain from Start, Start included, whose
// Flags has a bit of TypeMask; NULL when the chain ends first.
const TopologyHeader *EFIAPI FindTopologyDescriptor(PCIE_TOPOLOGY *Topology, UINT32 TypeMask,
                                                    const TopologyHeader *Start);

const TopologyHeader *EFIAPI FirstTopologyUnit(PCIE_TOPOLOGY *Topology);
const TopologyHeader *EFIAPI NextTopologyUnit(PCIE_TOPOLOGY *Topology, const TopologyHeader *Unit);
const TopologyHeader *EFIAPI FirstTopologyGroup(PCIE_TOPOLOGY *Topology,
                                                const TopologyHeader *Unit);
const TopologyHeader *EFIAPI NextTopologyGroup(PCIE_TOPOLOGY *Topology,
                                               const TopologyHeader *Group);
const TopologyHeader *EFIAPI FirstTopologyPort(PCIE_TOPOLOGY *Topology,
                                               const TopologyHeader *Group);
const TopologyHeader *EFIAPI NextTopologyPort(PCIE_TOPOLOGY *Topology,
                                              const TopologyHeader *Port);

// Port fields; only for a port the walk returned, whose fields lie in the data.
UINT8 EFIAPI TopologyPortType(const TopologyHeader *Port);
UINT32 EFIAPI TopologyPortPciAddress(const TopologyHeader *Port);

static inline UINT8 TopologyPortBus(UINT32 PciAddress) {
  return (UINT8)((PciAddress >> TOPOLOGY_PCI_BUS_SHIFT) & TOPOLOGY_PCI_BUS_MASK);
}
static inline UINT8 TopologyPortDevice(UINT32 PciAddress) {
  return (UINT8)((PciAddress >> TOPOLOGY_PCI_DEVICE_SHIFT) & TOPOLOGY_PCI_DEVICE_MASK);
}
static inline UINT8 TopologyPortFunction(UINT32 PciAddress) {
  return (UINT8)((PciAddress >> TOPOLOGY_PCI_FUNCTION_SHIFT) & TOPOLOGY_PCI_FUNCTION_MASK);
}
