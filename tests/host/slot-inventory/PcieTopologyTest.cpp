// The topology reader: finding the HOB, the unit, group and port walk, and
// the walk's bounds on a HOB whose shape is broken.
#include <PcieTopology.h>

#include <cstring>

#include "HexFixture.h"
#include "SlotFixture.h"

namespace {

struct Walk {
  std::vector<size_t> Units, Groups, Ports;  // offsets from the root
  std::vector<UINT32> Addresses;             // PciAddress of each port visited
  std::vector<UINT8> Types;
};

// The walk in the order the slot list takes it.
Walk WalkAll(PCIE_TOPOLOGY *Topology) {
  Walk Seen;
  auto At = [&](const TopologyHeader *Descriptor) {
    return (size_t)((const UINT8 *)Descriptor - Topology->Root);
  };
  for (auto *Unit = FirstTopologyUnit(Topology); Unit != nullptr;
       Unit = NextTopologyUnit(Topology, Unit)) {
    Seen.Units.push_back(At(Unit));
    for (auto *Group = FirstTopologyGroup(Topology, Unit); Group != nullptr;
         Group = NextTopologyGroup(Topology, Group)) {
      Seen.Groups.push_back(At(Group));
      for (auto *Port = FirstTopologyPort(Topology, Group); Port != nullptr;
           Port = NextTopologyPort(Topology, Port)) {
        Seen.Ports.push_back(At(Port));
        Seen.Addresses.push_back(TopologyPortPciAddress(Port));
        Seen.Types.push_back(TopologyPortType(Port));
      }
    }
  }
  return Seen;
}

std::vector<UINT8> Buses(const Walk &Seen) {
  std::vector<UINT8> Result;
  for (UINT32 Address : Seen.Addresses) {
    Result.push_back(TopologyPortBus(Address));
  }
  return Result;
}

SimTopologyPort P(UINT8 Bus, UINT32 Flags = TOPOLOGY_FLAG_PORT_BIT23) {
  SimTopologyPort Port;
  Port.Bus = Bus;
  Port.Flags = Flags;
  return Port;
}

class PcieTopologyTest : public SlotFixture {
 protected:
  Walk Fetch(const SimTopology &Topology, SimTopologyLayout *Layout = nullptr) {
    SimTopologyLayout Laid = InstallTopology(Topology);
    EXPECT_EQ(FetchPcieTopology(&Mine), EFI_SUCCESS);
    EXPECT_EQ(Mine.Size, Laid.Data.size());
    if (Layout != nullptr) {
      *Layout = Laid;
    }
    return WalkAll(&Mine);
  }
  PCIE_TOPOLOGY Mine = {};
};

TEST_F(PcieTopologyTest, FetchFindsTheFirstTopologyHobByName) {
  PCIE_TOPOLOGY Untouched;
  std::memset(&Untouched, 0xA5, sizeof(Untouched));
  PCIE_TOPOLOGY Topology = Untouched;
  // No HOB list at all.
  EXPECT_EQ(FetchPcieTopology(&Topology), EFI_NOT_FOUND);
  EXPECT_EQ(std::memcmp(&Topology, &Untouched, sizeof(Topology)), 0);

  // A list without the topology HOB: the name's bytes in a HOB of another
  // type do not count.
  SimHobList NoTopology;
  NoTopology.AddHob(0x0003, 48);
  NoTopology.AddHob(0x0002, 40);
  NoTopology.Install();
  EXPECT_EQ(FetchPcieTopology(&Topology), EFI_NOT_FOUND);
  EXPECT_EQ(std::memcmp(&Topology, &Untouched, sizeof(Topology)), 0);

  // Another GUID HOB first, then two topology HOBs: the first one is read.
  // The configuration table is looked up afresh on each call.
  const EFI_GUID Other = {0x03EB1D90, 0xCE14, 0x40D8, {0xA6, 0xBA, 0x10, 0x3A, 0x8D, 0x7B, 0xD3, 0x2E}};
  SimHobList Two;
  Two.AddGuidHob(Other, std::vector<UINT8>(8, 1));
  Two.AddGuidHob(kSimPcieTopologyGuid, std::vector<UINT8>(40, 2));
  Two.AddGuidHob(kSimPcieTopologyGuid, std::vector<UINT8>(80, 3));
  auto *List = (UINT8 *)Two.Install();
  ASSERT_EQ(FetchPcieTopology(&Topology), EFI_SUCCESS);
  EXPECT_EQ(Topology.Root, List + 32 + 24);
  EXPECT_EQ(Topology.Size, 40u);
  EXPECT_FALSE(Topology.Malformed);
}

TEST_F(PcieTopologyTest, WalksUnitsGroupsAndPortsInOrder) {
  SimTopology Topology;
  Topology.Units.push_back({{SimTopologyGroup{{P(1), P(2)}}, SimTopologyGroup{{P(3)}},
                             SimTopologyGroup{{P(4), P(5), P(6)}}}});
  Topology.Units.push_back({{SimTopologyGroup{{P(7)}}}});
  SimTopologyLayout Layout;
  Walk Seen = Fetch(Topology, &Layout);
  EXPECT_EQ(Seen.Units, Layout.Units);
  EXPECT_EQ(Seen.Groups, Layout.Groups);  // three groups at 22-byte steps, then one
  EXPECT_EQ(Seen.Ports, Layout.Ports);
  EXPECT_EQ(Buses(Seen), (std::vector<UINT8>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(Mine.Malformed);
}

TEST_F(PcieTopologyTest, PortFieldsComeFromPortTypeAndPciAddress) {
  SimTopologyPort Port;
  Port.Bus = 0x60;
  Port.Device = 1;
  Port.Function = 1;
  Port.PortType = 7;
  Port.OtherAddressBits = 0xF0000FFF;  // bits 31..28 and 11..0 are not read
  Walk Seen = Fetch(OneGroup({Port}));
  ASSERT_EQ(Seen.Addresses.size(), 1u);
  UINT32 Address = Seen.Addresses[0];
  EXPECT_EQ(Address, 0xF6009FFFu);
  EXPECT_EQ(TopologyPortBus(Address), 0x60);
  EXPECT_EQ(TopologyPortDevice(Address), 1);
  EXPECT_EQ(TopologyPortFunction(Address), 1);
  EXPECT_EQ(Seen.Types, (std::vector<UINT8>{7}));
}

// Shapes a well-formed HOB may take, each with the ports the walk visits.
TEST_F(PcieTopologyTest, ShapesOfTheTree) {
  struct Case {
    const char *Name;
    SimTopology Topology;
    std::vector<UINT8> Buses;
  };
  std::vector<Case> Cases;
  {
    SimTopology T = OneGroup({P(1)});
    T.RootIsFirstUnit = true;  // the root carries the unit bit itself
    Cases.push_back({"root is the first unit", T, {1}});
  }
  {
    SimTopology T;  // no unit bit and Child 0: nothing, and no error
    Cases.push_back({"root without units", T, {}});
  }
  {
    SimTopology T = OneGroup({P(1)});
    T.RootHops = 1;  // root -> another kind -> unit: two Child steps
    T.Units[0].ChildHops = 2;
    T.Units[0].Groups[0].ChildHops = 1;
    Cases.push_back({"Child chains through other kinds", T, {1}});
  }
  {
    // Only bit 21 marks the first port; later ports need no kind bits.
    Cases.push_back({"port kind bits", OneGroup({P(1, TOPOLOGY_FLAG_PORT_BIT21), P(2, 0), P(3, 0)}), {1, 2, 3}});
  }
  {
    SimTopology T;
    T.Units.push_back({{SimTopologyGroup{{P(1)}}}});
    T.Units.push_back({{SimTopologyGroup{{P(2)}}}});
    T.Units[0].Flags |= TOPOLOGY_FLAG_LAST;  // bit 31 does not end the unit chain
    Cases.push_back({"unit with bit 31", T, {1, 2}});
  }
  {
    SimTopology T;
    T.Units.push_back({{SimTopologyGroup{{P(1, TOPOLOGY_FLAG_PORT_BIT23 | TOPOLOGY_FLAG_LAST_UNIT), P(2)}},
                        SimTopologyGroup{{P(3)}}}});
    T.Units[0].Groups[0].Flags |= TOPOLOGY_FLAG_LAST_UNIT;  // bit 29 does not end an array
    Cases.push_back({"group and port with bit 29", T, {1, 2, 3}});
  }
  {
    SimTopology T;
    SimTopologyGroup Shared;
    Shared.SharesPortsOf = 0;
    T.Units.push_back({{SimTopologyGroup{{P(1), P(2)}}, Shared, SimTopologyGroup{{P(3)}}, Shared}});
    Cases.push_back({"groups sharing one port array", T, {1, 2, 1, 2, 3, 1, 2}});
  }
  {
    SimTopology T;
    T.Units.push_back({{SimTopologyGroup{{}}, SimTopologyGroup{{P(1)}}}});  // a group without ports
    T.Units.push_back({});                                                    // a unit without groups
    T.Units.push_back({{SimTopologyGroup{{P(2)}}}});
    Cases.push_back({"empty levels are passed over", T, {1, 2}});
  }
  {
    // The same port twice.
    Cases.push_back({"a port named twice", OneGroup({P(9), P(9)}), {9, 9}});
  }
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SimHobList List;
    SimTopologyLayout Layout = Case.Topology.Build();
    List.AddGuidHob(kSimPcieTopologyGuid, Layout.Data);
    List.InstallGuarded();
    PCIE_TOPOLOGY Topology;
    ASSERT_EQ(FetchPcieTopology(&Topology), EFI_SUCCESS);
    Walk Seen = WalkAll(&Topology);
    EXPECT_EQ(Buses(Seen), Case.Buses);
    EXPECT_FALSE(Topology.Malformed);
  }
}

TEST_F(PcieTopologyTest, FindTopologyDescriptorTakesTheStartAndFollowsChild) {
  SimTopology T = OneGroup({P(1)});
  T.RootHops = 2;
  SimTopologyLayout Layout;
  Walk Seen = Fetch(T, &Layout);
  auto *Root = (const TopologyHeader *)Mine.Root;
  auto *Unit = (const TopologyHeader *)(Mine.Root + Layout.Units[0]);
  EXPECT_EQ(FindTopologyDescriptor(&Mine, TOPOLOGY_FLAG_UNIT, Root), Unit);
  EXPECT_EQ(FindTopologyDescriptor(&Mine, TOPOLOGY_FLAG_UNIT, Unit), Unit);
  // Any bit of the mask will do.
  EXPECT_EQ(FindTopologyDescriptor(&Mine, TOPOLOGY_FLAG_GROUP | TOPOLOGY_FLAG_UNIT, Root), Unit);
  // A kind that is not on the chain: the chain ends with Child 0 at the port.
  EXPECT_EQ(FindTopologyDescriptor(&Mine, 0x00000001, Root), nullptr);
  EXPECT_FALSE(Mine.Malformed);
}

// Broken shapes end the walk where a read would leave the HOB's data. The
// HOB lies at the end of readable memory: a read past it faults.
TEST_F(PcieTopologyTest, MalformedShapesEndTheWalkInsideTheHob) {
  SimTopology Three;
  Three.Units.push_back({{SimTopologyGroup{{P(1), P(2)}}, SimTopologyGroup{{P(3)}}}});
  Three.Units.push_back({{SimTopologyGroup{{P(4)}}}});
  const SimTopologyLayout Base = Three.Build();
  const size_t Unit1 = Base.Units[1], LastPort = Base.Ports.back();

  SimTopology PortlessGroups;  // the group array is the last thing in the data
  PortlessGroups.Units.push_back({{SimTopologyGroup{{}}, SimTopologyGroup{{}}}});
  const SimTopologyLayout Groups = PortlessGroups.Build();

  struct Case {
    const char *Name;
    std::vector<UINT8> Data;
    std::vector<UINT8> Buses;
    size_t MalformedAt;
  };
  std::vector<Case> Cases;
  auto Broken = [&](const char *Name, const SimTopologyLayout &From, auto Change,
                    std::vector<UINT8> Buses, size_t At) {
    std::vector<UINT8> Data = From.Data;
    Change(&Data);
    Cases.push_back({Name, Data, Buses, At});
  };
  Broken("data shorter than the root's header", Base, [](auto *D) { D->resize(6); }, {}, 0);
  Broken("no data at all", Base, [](auto *D) { D->clear(); }, {}, 0);
  Broken("last port not marked: the array runs off the end", Base,
         [&](auto *D) { PutTopologyFlags(D, LastPort, TOPOLOGY_FLAG_PORT_BIT23); }, {1, 2, 3, 4},
         LastPort + TOPOLOGY_PORT_SIZE);
  Broken("last group not marked: the array runs off the end", Groups,
         [&](auto *D) { PutTopologyFlags(D, Groups.Groups.back(), TOPOLOGY_FLAG_GROUP); }, {},
         Groups.Groups.back() + TOPOLOGY_GROUP_SIZE);
  Broken("last unit not marked, Peer 0", Base,
         [&](auto *D) { PutTopologyFlags(D, Unit1, TOPOLOGY_FLAG_UNIT); }, {1, 2, 3, 4}, Unit1);
  Broken("Peer beyond the data", Base,
         [&](auto *D) { PutTopologyPeer(D, Base.Units[0], (UINT16)(D->size() - 4)); }, {1, 2, 3},
         Base.Units[0] + Base.Data.size() - 4);
  Broken("a group's Child beyond the data", Base,
         [&](auto *D) { PutTopologyChild(D, Base.Groups[1], 0xFFF0); }, {1, 2},
         Base.Groups[1] + 0xFFF0);
  Broken("a port's header inside, its PciAddress outside", Base,
         [&](auto *D) { D->resize(LastPort + 30); }, {1, 2, 3}, LastPort);
  Broken("a port's header cut short", Base, [&](auto *D) { D->resize(LastPort + 8); },
         {1, 2, 3}, LastPort);

  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SimHobList List;
    List.AddGuidHob(kSimPcieTopologyGuid, Case.Data);
    List.InstallGuarded();
    PCIE_TOPOLOGY Topology;
    ASSERT_EQ(FetchPcieTopology(&Topology), EFI_SUCCESS);
    Walk Seen = WalkAll(&Topology);
    EXPECT_EQ(Buses(Seen), Case.Buses);
    EXPECT_TRUE(Topology.Malformed);
    EXPECT_EQ(Topology.MalformedAt, Case.MalformedAt);
  }
}

TEST_F(PcieTopologyTest, TheBoundIsHobLengthNotTheBytesThatFollow) {
  SimTopology T = OneGroup({P(1), P(2), P(3)});
  SimTopologyLayout Layout = T.Build();
  // The descriptors are all there, but HobLength ends inside the second port.
  SimHobList List;
  List.AddGuidHob(kSimPcieTopologyGuid, Layout.Data, (UINT16)(24 + Layout.Ports[1] + 20));
  List.Install();
  PCIE_TOPOLOGY Topology;
  ASSERT_EQ(FetchPcieTopology(&Topology), EFI_SUCCESS);
  EXPECT_EQ(Buses(WalkAll(&Topology)), (std::vector<UINT8>{1}));
  EXPECT_TRUE(Topology.Malformed);
  EXPECT_EQ(Topology.MalformedAt, Layout.Ports[1]);

  // A HobLength below the GUID HOB's own header leaves no data.
  SimHobList Short;
  Short.AddGuidHob(kSimPcieTopologyGuid, Layout.Data, 16);
  Short.Install();
  ASSERT_EQ(FetchPcieTopology(&Topology), EFI_SUCCESS);
  EXPECT_EQ(Topology.Size, 0u);
  EXPECT_TRUE(WalkAll(&Topology).Ports.empty());
  EXPECT_TRUE(Topology.Malformed);
}

// The hand-written fixture: its descriptors' offsets, and the board it
// describes, as the comments in topology-golden.hex give them.
const std::vector<size_t> kGoldenUnits = {16, 526};
const std::vector<size_t> kGoldenGroups = {32, 54, 542};
const std::vector<size_t> kGoldenPorts = {76, 226, 376, 564};
const std::vector<UINT32> kGoldenAddresses = {0x00018000, 0x00019000, 0x00028000, 0x06008000};
const std::vector<UINT8> kGoldenTypes = {1, 1, 2, 1};

std::vector<UINT8> GoldenTopology() {
  return ReadHexFixture(SLOT_TESTS_DIR "/topology-golden.hex");
}

SimTopologyPort GoldenPort(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 PortType,
                           UINT32 Flags) {
  SimTopologyPort Port;
  Port.Bus = Bus;
  Port.Device = Device;
  Port.Function = Function;
  Port.PortType = PortType;
  Port.Flags = Flags;
  return Port;
}

// Walks the installed topology HOB and expects the fixture's ports.
Walk ExpectGoldenPorts() {
  PCIE_TOPOLOGY Topology = {};
  EXPECT_EQ(FetchPcieTopology(&Topology), EFI_SUCCESS);
  Walk Seen = WalkAll(&Topology);
  EXPECT_EQ(Seen.Ports, kGoldenPorts);
  EXPECT_EQ(Seen.Addresses, kGoldenAddresses);
  EXPECT_EQ(Seen.Types, kGoldenTypes);
  EXPECT_FALSE(Topology.Malformed);
  return Seen;
}

TEST_F(PcieTopologyTest, WalksTheHandWrittenFixture) {
  std::vector<UINT8> Data = GoldenTopology();
  ASSERT_EQ(Data.size(), 714u);
  InstallTopologyData(Data);
  Walk Seen = ExpectGoldenPorts();
  EXPECT_EQ(Seen.Units, kGoldenUnits);
  EXPECT_EQ(Seen.Groups, kGoldenGroups);
}

TEST_F(PcieTopologyTest, SimulationBuilderWritesTheHandWrittenBytes) {
  SimTopology Topology;
  Topology.Units.push_back({{
      SimTopologyGroup{{GoldenPort(0x00, 3, 0, 1, TOPOLOGY_FLAG_PORT_BIT23),
                        GoldenPort(0x00, 3, 1, 1, TOPOLOGY_FLAG_PORT_BIT23)}},
      SimTopologyGroup{{GoldenPort(0x00, 5, 0, 2, TOPOLOGY_FLAG_PORT_BIT23)}},
  }});
  Topology.Units.push_back({{SimTopologyGroup{{GoldenPort(0x60, 1, 0, 1, TOPOLOGY_FLAG_PORT_BIT21)}}}});
  SimTopologyLayout Layout = Topology.Build();
  EXPECT_EQ(Layout.Data, GoldenTopology());
  EXPECT_EQ(Layout.Units, kGoldenUnits);
  EXPECT_EQ(Layout.Groups, kGoldenGroups);
  EXPECT_EQ(Layout.Ports, kGoldenPorts);
}

TEST_F(PcieTopologyTest, NeverReadsOffsetFourNorTheLastUnitsPeer) {
  std::vector<UINT8> Data = GoldenTopology();
  ASSERT_EQ(Data.size(), 714u);
  std::vector<size_t> Descriptors = {0};
  for (const auto *Level : {&kGoldenUnits, &kGoldenGroups, &kGoldenPorts}) {
    Descriptors.insert(Descriptors.end(), Level->begin(), Level->end());
  }
  for (size_t At : Descriptors) {
    Data[At + 4] = 0x96;  // a writer that put the descriptor's size here
    Data[At + 5] = (UINT8)At;
  }
  PutTopologyPeer(&Data, kGoldenUnits.back(), 0xFFFF);  // would leave the data
  InstallTopologyData(Data);
  ExpectGoldenPorts();
}

}  // namespace

namespace {

// A descriptor whose read fields end at the last byte of the data is read;
// one byte fewer leaves the data and ends the walk as malformed.
TEST_F(PcieTopologyTest, FieldsEndingAtTheLastByteOfTheDataAreRead) {
  const UINT32 PortFlags = 0x00800000u; /* bit 23: port */
  SimTopologyPort Port;
  Port.Bus = 5;
  Port.Flags = PortFlags;
  SimTopologyPort Second = Port;
  Second.Bus = 6;

  SimTopology OnePort;  // the first port of its group is the last descriptor
  OnePort.Units.push_back({{SimTopologyGroup{{Port}}}});
  SimTopology TwoPorts;  // reached by the port stride
  TwoPorts.Units.push_back({{SimTopologyGroup{{Port, Second}}}});
  SimTopology Groups;  // a group header last
  Groups.Units.push_back({{SimTopologyGroup{{}}, SimTopologyGroup{{}}}});
  SimTopology Units;  // a unit header last, reached by Peer
  Units.Units.push_back({});
  Units.Units.push_back({});

  const size_t PortFields = TOPOLOGY_PORT_FIELDS_SIZE, Header = sizeof(TopologyHeader);
  static_assert(TOPOLOGY_PORT_FIELDS_SIZE == 34, "PciAddress ends at byte 34 of a port");
  struct Case {
    const char *Name;
    SimTopologyLayout Layout;
    size_t Last;      // offset of the descriptor that ends the data
    size_t Fields;    // bytes of it the walk reads
    std::vector<UINT8> Buses;
    size_t Units, Groups;
  };
  SimTopologyLayout L1 = OnePort.Build(), L2 = TwoPorts.Build(), LG = Groups.Build(),
                    LU = Units.Build();
  const Case Cases[] = {
      {"first port", L1, L1.Ports.back(), PortFields, {5}, 1, 1},
      {"next port", L2, L2.Ports.back(), PortFields, {5, 6}, 1, 1},
      {"group header", LG, LG.Groups.back(), Header, {}, 1, 2},
      {"unit header", LU, LU.Units.back(), Header, {}, 2, 0},
  };
  for (const auto &Case : Cases) {
    for (size_t Short : {0, 1}) {
      SCOPED_TRACE(std::string(Case.Name) + (Short ? ", one byte short" : ", exact fit"));
      std::vector<UINT8> Data = Case.Layout.Data;
      Data.resize(Case.Last + Case.Fields - Short);
      SimHobList List;
      List.AddGuidHob(kSimPcieTopologyGuid, Data);
      List.InstallGuarded();
      PCIE_TOPOLOGY Topology;
      ASSERT_EQ(FetchPcieTopology(&Topology), EFI_SUCCESS);
      ASSERT_EQ(Topology.Size, Data.size());
      Walk Seen = WalkAll(&Topology);
      EXPECT_EQ(Topology.Malformed, Short == 1);
      if (Short == 0) {
        EXPECT_EQ(Buses(Seen), Case.Buses);
        EXPECT_EQ(Seen.Units.size(), Case.Units);
        EXPECT_EQ(Seen.Groups.size(), Case.Groups);
      } else {
        EXPECT_EQ(Topology.MalformedAt, Case.Last);
        EXPECT_EQ(Seen.Ports.size(), Case.Buses.size() - (Case.Buses.empty() ? 0 : 1));
      }
    }
  }
}

}  // namespace
