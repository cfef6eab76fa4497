// The slot list: which ports are listed, the list's bytes and terminator,
// the pass's messages, a full list, and a broken topology.
#include <SlotList.h>

#include <cstring>

#include "SlotFixture.h"

namespace {

struct Entry {
  UINT8 Bus, DevFun, SlotType;
  bool operator==(const Entry &Other) const {
    return Bus == Other.Bus && DevFun == Other.DevFun && SlotType == Other.SlotType;
  }
};
std::ostream &operator<<(std::ostream &Out, const Entry &E) {
  return Out << std::hex << "{" << (int)E.Bus << "," << (int)E.DevFun << "," << (int)E.SlotType
             << "}" << std::dec;
}

// A topology port and, unless Absent, its configuration space.
struct PortSetup {
  UINT8 Bus, Device, Function;
  UINT16 PhysicalSlotNumber;
  UINT8 PortType = 1;
  bool Express = true;  // has a PCI Express Capability
  bool Absent = false;  // no function answers
};

class SlotListTest : public SlotFixture {
 protected:
  SimTopologyLayout Install(const std::vector<PortSetup> &Setups) {
    std::vector<SimTopologyPort> Ports;
    for (const auto &Setup : Setups) {
      SimTopologyPort Port;
      Port.Bus = Setup.Bus;
      Port.Device = Setup.Device;
      Port.Function = Setup.Function;
      Port.PortType = Setup.PortType;
      Ports.push_back(Port);
      if (!Setup.Absent && Hw.PciFunction(Setup.Bus, Setup.Device, Setup.Function) == nullptr) {
        SimRootPort Config;
        Config.Bus = Setup.Bus;
        Config.Device = Setup.Device;
        Config.Function = Setup.Function;
        Config.PhysicalSlotNumber = Setup.PhysicalSlotNumber;
        if (!Setup.Express) {
          Config.Capabilities = {{0x40, PCI_CAP_ID_POWER_MANAGEMENT}};
        }
        AddRootPort(Hw, Config);
      }
    }
    return InstallTopology(OneGroup(Ports));
  }
  // Runs the pass on storage with room to spare, so a write past the list shows.
  EFI_STATUS Run() {
    Storage.assign(3 * (SLOT_LIST_CAPACITY + 8), 0xCC);
    std::memset(Storage.data(), 0, 3 * SLOT_LIST_CAPACITY);
    return GetBdfFromLane((OemSlotInfo *)Storage.data());
  }
  // Entries up to and including the terminator.
  std::vector<Entry> List() const {
    std::vector<Entry> Entries;
    for (size_t At = 0; At < SLOT_LIST_CAPACITY; At++) {
      Entry E{Storage[3 * At], Storage[3 * At + 1], Storage[3 * At + 2]};
      Entries.push_back(E);
      if (E.SlotType == 0xFF) {
        break;
      }
    }
    return Entries;
  }
  bool StorageBeyondTheListUntouched() const {
    for (size_t At = 3 * SLOT_LIST_CAPACITY; At < Storage.size(); At++) {
      if (Storage[At] != 0xCC) {
        return false;
      }
    }
    return true;
  }
  std::vector<UINT8> Storage;
};

const Entry kTerminator = {0xFF, 0xFF, 0xFF};

TEST_F(SlotListTest, WhichPortsAreListed) {
  Install({
      {0x20, 3, 2, 5},                             // listed: 20, 1A, A5
      {0x21, 0, 0, 256},                           // slot number byte 0
      {0x22, 0, 0, 0x1FF},                         // slot number byte 0xFF is listed
      {0x60, 1, 1, 0, 1, /*Express=*/false},       // the 60:01.1 port, no capability
      {0x60, 1, 1, 0, /*PortType=*/2},             // ... but not as another type
      {0x60, 1, 2, 0},                             // its neighbour with number 0
      {0x23, 0, 0, 3, /*PortType=*/0},             // probed, not listed
      {0xFF, 0, 0, 4},                             // bus 0xFF
      {0x24, 0, 0, 0, 1, true, /*Absent=*/true},   // nothing answers
      {0x25, 31, 7, 1},                            // listed: 25, FF, A5
  });
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(List(), (std::vector<Entry>{{0x20, 0x1A, 0xA5}, {0x22, 0x00, 0xA5},
                                        {0x60, 0x09, 0xA5}, {0x25, 0xFF, 0xA5}, kTerminator}));
  // Every port is probed: one slot-number message per port with the
  // capability (both 60:01.1 entries are the one function without it).
  EXPECT_EQ(MessagesWith(kSlotNumberFormat).size(), 7u);
  EXPECT_EQ(MessagesWith(kNotFoundFormat).size(), 1u);  // the absent one
  EXPECT_TRUE(StorageBeyondTheListUntouched());
}

TEST_F(SlotListTest, MessagesAndReadsOfThePass) {
  Install({{0x20, 3, 2, 5}, {0x30, 0, 0, 0}});
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Debug.Texts(), (Names{
                               " - [GetBdfFromLane]: ",
                               "Found the PCIE capability Id adrress, the address is 40 \n",
                               "this PCIE slot number is 5!\n",
                               "Oem Slot Info :Bus is20,DevFun is 1A, SlotType is A5\n",
                               "Found the PCIE capability Id adrress, the address is 40 \n",
                               "this PCIE slot number is 0!\n",
                               "GetBdfFromLane Success!!\n",
                               "Oem Slot Info :Bus isFF,DevFun is FF, SlotType is FF\n",
                           }));
  for (const auto &Message : Debug.Messages()) {
    EXPECT_EQ(Message.Level, DEBUG_INFO);
  }
  // The bytes go out widened to whole slots.
  auto Infos = MessagesWith(kSlotInfoFormat);
  EXPECT_EQ(Infos[0].Slots, (std::vector<UINT64>{0x20, 0x1A, 0xA5}));
  EXPECT_EQ(Infos[1].Slots, (std::vector<UINT64>{0xFF, 0xFF, 0xFF}));

  // One probe per port: the capability walk and the Slot Capabilities.
  std::vector<SimConfigRead> Expected;
  for (UINT8 Bus : {0x20, 0x30}) {
    UINT8 Dev = Bus == 0x20 ? 3 : 0, Fn = Bus == 0x20 ? 2 : 0;
    UINT32 Slot = ((Bus == 0x20 ? 5u : 0u) << 19) | (75u << 7);
    Expected.insert(Expected.end(), {Read8(Bus, Dev, Fn, 0x34, 0x40), Read8(Bus, Dev, Fn, 0x40, 0x10),
                                     Read8(Bus, Dev, Fn, 0x41, 0x00),
                                     Read32(Bus, Dev, Fn, 0x54, Slot)});
  }
  EXPECT_EQ(Hw.ConfigLog(), Expected);
}

TEST_F(SlotListTest, NoQualifyingPortGivesTheTerminatorAlone) {
  Install({{0x30, 0, 0, 0}});
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(List(), (std::vector<Entry>{kTerminator}));
  EXPECT_EQ(Debug.Formats(), (Names{kListStartFormat, kFoundFormat, kSlotNumberFormat,
                                    kListDoneFormat, kSlotInfoFormat}));
}

TEST_F(SlotListTest, MissingTopologyEndsThePassAfterItsFirstMessage) {
  Hobs.AddHob(0x0003, 48);
  Hobs.Install();
  EXPECT_EQ(Run(), EFI_NOT_FOUND);
  EXPECT_EQ(Debug.Texts(), (Names{" - [GetBdfFromLane]: "}));
  EXPECT_EQ(Storage[2], 0);  // nothing written, not even the terminator
  EXPECT_TRUE(Hw.ConfigLog().empty());
}

TEST_F(SlotListTest, PortsKeepWalkOrderAndDuplicatesStay) {
  for (UINT8 Bus : {0x10, 0x20, 0x30}) {
    SimRootPort Port;
    Port.Bus = Bus;
    Port.PhysicalSlotNumber = Bus;
    AddRootPort(Hw, Port);
  }
  SimTopologyPort A, B, C;
  A.Bus = 0x30, B.Bus = 0x10, C.Bus = 0x20;
  SimTopology Topology;
  Topology.Units.push_back({{SimTopologyGroup{{A, B}}}});
  Topology.Units.push_back({{SimTopologyGroup{{C, A}}}});
  InstallTopology(Topology);
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(List(), (std::vector<Entry>{{0x30, 0, 0xA5}, {0x10, 0, 0xA5}, {0x20, 0, 0xA5},
                                        {0x30, 0, 0xA5}, kTerminator}));
}

// More qualifying ports than the list holds: ten groups lead to one array
// of 110 ports, 1100 in all.
class FullListTest : public SlotListTest {
 protected:
  void InstallPorts(unsigned Distinct, unsigned Groups) {
    std::vector<SimTopologyPort> Ports;
    for (unsigned Index = 0; Index < Distinct; Index++) {
      SimRootPort Config;
      Config.Bus = (UINT8)(1 + Index / 8);
      Config.Device = 0;
      Config.Function = (UINT8)(Index % 8);
      Config.PhysicalSlotNumber = 1;
      AddRootPort(Hw, Config);
      SimTopologyPort Port;
      Port.Bus = Config.Bus;
      Port.Function = Config.Function;
      Ports.push_back(Port);
    }
    SimTopology Topology = OneGroup(Ports);
    SimTopologyGroup Shared;
    Shared.SharesPortsOf = 0;
    for (unsigned Group = 1; Group < Groups; Group++) {
      Topology.Units[0].Groups.push_back(Shared);
    }
    InstallTopology(Topology);
  }
};

TEST_F(FullListTest, PortsBeyondTheCapacityAreCountedAndStillProbed) {
  InstallPorts(110, 10);
  EXPECT_EQ(Run(), EFI_SUCCESS);
  std::vector<Entry> Entries = List();
  ASSERT_EQ(Entries.size(), 1024u);
  EXPECT_EQ(Entries[1022], (Entry{(UINT8)(1 + 32 / 8), 0, 0xA5}));  // port 1022 % 110 = 32
  EXPECT_EQ(Entries[1023], kTerminator);
  EXPECT_TRUE(StorageBeyondTheListUntouched());

  EXPECT_EQ(MessagesWith(kSlotNumberFormat).size(), 1100u);
  EXPECT_EQ(MessagesWith(kSlotInfoFormat).size(), 1024u);
  auto Full = MessagesWith(kListFullFormat);
  ASSERT_EQ(Full.size(), 1u);
  EXPECT_EQ(Full[0].Level, DEBUG_ERROR);
  EXPECT_EQ(Full[0].Args, (SimDebugArgs{77}));
  // After the walk, before the pass's success message and the terminator.
  Names Formats = Debug.Formats();
  EXPECT_EQ(Names(Formats.end() - 3, Formats.end()),
            (Names{kListFullFormat, kListDoneFormat, kSlotInfoFormat}));
}

TEST_F(FullListTest, ExactlyTheCapacityIsNoError) {
  InstallPorts(93, 11);  // 1023 ports
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(List().size(), 1024u);
  EXPECT_TRUE(MessagesWith(kListFullFormat).empty());
}

TEST_F(SlotListTest, BrokenTopologyKeepsWhatWasListedAndSaysWhereItStopped) {
  for (UINT8 Bus : {0x10, 0x20}) {
    SimRootPort Port;
    Port.Bus = Bus;
    Port.PhysicalSlotNumber = Bus;
    AddRootPort(Hw, Port);
  }
  SimTopologyPort A, B;
  A.Bus = 0x10, B.Bus = 0x20;
  SimTopologyLayout Layout = OneGroup({A, B}).Build();
  PutTopologyFlags(&Layout.Data, Layout.Ports[1], TOPOLOGY_FLAG_PORT_BIT23);  // the array runs on
  InstallTopologyData(Layout.Data);

  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(List(), (std::vector<Entry>{{0x10, 0, 0xA5}, {0x20, 0, 0xA5}, kTerminator}));
  auto Broken = MessagesWith(kMalformedFormat);
  ASSERT_EQ(Broken.size(), 1u);
  EXPECT_EQ(Broken[0].Level, DEBUG_ERROR);
  EXPECT_EQ(Broken[0].Args, (SimDebugArgs{Layout.Ports[1] + TOPOLOGY_PORT_SIZE}));
  Names Formats = Debug.Formats();
  EXPECT_EQ(Names(Formats.end() - 3, Formats.end()),
            (Names{kMalformedFormat, kListDoneFormat, kSlotInfoFormat}));
}

}  // namespace
