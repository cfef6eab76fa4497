// The slot update as the firmware sees it: the module entry's two paths,
// the run's messages and status, and a board's ports in, its records out.
#include <SlotInventory.h>

#include <map>

#include "NamingCases.h"
#include "SimPciEnumeration.h"
#include "SlotFixture.h"

namespace {

// A board: ports of three kinds of slot, a port that is not a slot, and
// ports the record pass drops, over two units.
struct BoardPort {
  SimRootPort Config;
  UINT8 PortType;
};

std::vector<BoardPort> Board() {
  auto Make = [](UINT8 Bus, UINT8 Dev, UINT8 Fn, UINT16 Number, UINT8 Max, UINT8 Width,
                 bool HotPlug, UINT8 Secondary, bool Behind) {
    SimRootPort Config;
    Config.Bus = Bus, Config.Device = Dev, Config.Function = Fn;
    Config.PhysicalSlotNumber = Number;
    Config.MaxLinkWidth = Max, Config.LinkWidth = Width;
    Config.HotPlugCapable = HotPlug;
    Config.SecondaryBus = Secondary, Config.DeviceBehind = Behind;
    return Config;
  };
  SimRootPort NoCapability = Make(0x60, 1, 1, 0, 0, 0, false, 0x62, true);
  NoCapability.Capabilities = {};
  return {
      {Make(0x00, 1, 0, 1, 16, 8, true, 0x01, true), 1},       // Slot 1, in use
      {Make(0x00, 0x1C, 0, 24, 4, 0, false, 0x02, false), 1},  // OCP0, empty
      {Make(0x00, 0x1C, 1, 9, 4, 4, false, 0x03, true), 2},    // not a slot
      {NoCapability, 1},                                       // Slot 0
      {Make(0x60, 2, 0, 50, 8, 0, true, 0x63, false), 1},      // HDDBAY 50, empty
      {Make(0x80, 3, 0, 3, 16, 16, false, 0xFF, false), 1},    // no secondary bus: dropped
      {Make(0x80, 4, 0, 0x1FF, 16, 16, false, 0x81, false), 1},  // no slot number: dropped
      {Make(0x80, 5, 0, 254, 16, 16, false, 0x82, true), 1},   // HDDBAY 254, in use
  };
}

class SlotUpdateTest : public SlotFixture {
 protected:
  void InstallBoard() {
    SimTopology Topology;
    std::vector<SimTopologyPort> Ports;
    for (const auto &Port : Board()) {
      AddRootPort(Hw, Port.Config);
      SimTopologyPort Described;
      Described.Bus = Port.Config.Bus;
      Described.Device = Port.Config.Device;
      Described.Function = Port.Config.Function;
      Described.PortType = Port.PortType;
      Ports.push_back(Described);
    }
    Topology.Units.push_back({{SimTopologyGroup{{Ports[0], Ports[1], Ports[2]}},
                               SimTopologyGroup{{Ports[3], Ports[4]}}}});
    Topology.Units.push_back({{SimTopologyGroup{{Ports[5], Ports[6], Ports[7]}}}});
    InstallTopology(Topology);
  }
  // Two slots, Slot 1 and Slot 2, both empty.
  void InstallTwoSlots() {
    std::vector<SimTopologyPort> Ports;
    for (UINT8 Bus : {0x10, 0x20}) {
      SimRootPort Config;
      Config.Bus = Bus;
      Config.PhysicalSlotNumber = Bus >> 4;
      Config.SecondaryBus = Bus + 1;
      AddRootPort(Hw, Config);
      SimTopologyPort Port;
      Port.Bus = Bus;
      Ports.push_back(Port);
    }
    InstallTopology(OneGroup(Ports));
  }
  EFI_STATUS Entry() { return SlotInventoryEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable()); }
  std::string FinalText() const {
    auto Final = MessagesWith(kFinalFormat);
    return Final.empty() ? "(none)" : Final.back().Text;
  }
};

TEST_F(SlotUpdateTest, BoardPortsInRecordsOut) {
  InstallBoard();
  Smbios.Install();
  InstallPciEnumerationComplete();
  EXPECT_EQ(Entry(), EFI_SUCCESS);

  struct Want {
    const char *Designation;
    UINT8 SlotDataBusWidth, Usage;
    UINT16 SlotId;
    UINT8 Characteristics2, Bus, DevFun, Lanes;
  };
  const Want Expected[] = {
      {"Slot 1", 0x0D, 4, 1, 0x03, 0x01, 0x00, 8},
      {"OCP0", 0x0A, 3, 24, 0x01, 0x00, 0xE0, 0},
      {"Slot 0", 0x00, 4, 0, 0x01, 0x62, 0x00, 0},
      {"HDDBAY 50", 0x0B, 3, 50, 0x03, 0x60, 0x10, 0},
      {"HDDBAY 254", 0x0D, 4, 254, 0x01, 0x82, 0x00, 16},
  };
  std::vector<SimType9Record> Records = this->Records();
  ASSERT_EQ(Records.size(), std::size(Expected));
  for (size_t Index = 0; Index < Records.size(); Index++) {
    const Want &W = Expected[Index];
    const SimType9Record &R = Records[Index];
    SCOPED_TRACE(W.Designation);
    EXPECT_EQ(R.Designation, W.Designation);
    EXPECT_EQ(R.SlotType, 0xA5);
    EXPECT_EQ(R.SlotDataBusWidth, W.SlotDataBusWidth);
    EXPECT_EQ(R.CurrentUsage, W.Usage);
    EXPECT_EQ(R.SlotLength, 4);
    EXPECT_EQ(R.SlotId, W.SlotId);
    EXPECT_EQ(R.Characteristics1, 0x04);
    EXPECT_EQ(R.Characteristics2, W.Characteristics2);
    EXPECT_EQ(R.Bus, W.Bus);
    EXPECT_EQ(R.DevFun, W.DevFun);
    EXPECT_EQ(R.DataBusWidth, W.Lanes);
  }
  EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
  EXPECT_EQ(FinalText(), "UpdateSmbiosType9Table : Updating Type 9 Status Success \n");
}

// The naming cases the board tools' plan is held to as well: one ordinary,
// empty slot per case, each on a bus of its own, through the whole update
// (the slot-list pass leaves out slot number 0, the record pass drops FF).
TEST_F(SlotUpdateTest, TheSharedNamingCases) {
  const std::vector<SlotNamingCase> Cases = ReadSlotNamingCases(SLOT_NAMING_CASES);
  ASSERT_GE(Cases.size(), 13u);
  std::vector<SimTopologyPort> Ports;
  UINT8 Bus = 0x10;
  for (const auto &Case : Cases) {
    SimRootPort Config;
    Config.Bus = Bus;
    Config.PhysicalSlotNumber = Case.PhysicalSlotNumber;
    Config.SecondaryBus = Bus + 1;
    AddRootPort(Hw, Config);
    SimTopologyPort Port;
    Port.Bus = Bus;
    Ports.push_back(Port);
    Bus += 2;
  }
  InstallTopology(OneGroup(Ports));
  Smbios.Install();
  InstallPciEnumerationComplete();
  EXPECT_EQ(Entry(), EFI_SUCCESS);

  // An empty slot's record carries its port's own bus.
  std::map<UINT8, std::string> Published;
  const std::vector<SimType9Record> Records = this->Records();
  for (const auto &Record : Records) {
    EXPECT_TRUE(Published.emplace(Record.Bus, Record.Designation).second) << Record.Bus;
  }
  size_t Named = 0;
  Bus = 0x10;
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.PhysicalSlotNumber);
    auto Found = Published.find(Bus);
    if (Case.Designation.empty()) {
      EXPECT_EQ(Found, Published.end());
    } else {
      Named++;
      ASSERT_NE(Found, Published.end());
      EXPECT_EQ(Found->second, Case.Designation);
    }
    Bus += 2;
  }
  EXPECT_EQ(Records.size(), Named);
}

TEST_F(SlotUpdateTest, ImmediatePathRunsInsideTheEntryAndOnlyThere) {
  InstallTwoSlots();
  Smbios.Install();
  InstallPciEnumerationComplete();
  Firmware.ClearCalls();
  EXPECT_EQ(Entry(), EFI_SUCCESS);

  EXPECT_TRUE(Firmware.CallsTo("CreateEvent").empty());
  EXPECT_TRUE(Firmware.Calls()[0].Guid == gEfiPciEnumerationCompleteProtocolGuid);
  auto Locates = Firmware.CallsTo("LocateProtocol");
  ASSERT_EQ(Locates.size(), 3u);  // enumeration, debug service, SMBIOS
  EXPECT_TRUE(Locates[2].Guid == gEfiSmbiosProtocolGuid);

  const auto &Messages = Debug.Messages();
  ASSERT_GE(Messages.size(), 3u);
  EXPECT_EQ(Messages.front().Format, kStartFormat);
  EXPECT_EQ(Messages.front().Args, (SimDebugArgs{"UpdateSmbiosType9Table"}));
  EXPECT_EQ(Messages.front().Text, "UpdateSmbiosType9Table  Updating Type 9\n");
  // The run's final message comes before the entry's.
  EXPECT_EQ(Messages[Messages.size() - 2].Args, (SimDebugArgs{"UpdateSmbiosType9Table", EFI_SUCCESS}));
  EXPECT_EQ(Messages.back().Text, "Create event to Update Smbios Type9 Table: Success\n");
  for (const auto &Message : Messages) {
    EXPECT_EQ(Message.Level, DEBUG_INFO);
  }
  EXPECT_EQ(Designations(), (Names{"Slot 1", "Slot 2"}));

  // No event: a later installation starts nothing.
  size_t Before = Debug.Messages().size();
  InstallPciEnumerationComplete();
  EXPECT_EQ(Debug.Messages().size(), Before);
  EXPECT_EQ(Smbios.Records().size(), 2u);
}

TEST_F(SlotUpdateTest, DeferredPathRunsOnEveryInstallation) {
  InstallTwoSlots();
  Smbios.Install();
  EXPECT_EQ(Entry(), EFI_SUCCESS);

  auto Creates = Firmware.CallsTo("CreateEvent");
  ASSERT_EQ(Creates.size(), 1u);
  EXPECT_EQ(Creates[0].Args[0], EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Creates[0].Args[1], TPL_CALLBACK);
  EXPECT_EQ(Creates[0].Args[2], (UINT64)(uintptr_t)&UpdateSmbiosType9Table);
  EXPECT_EQ(Creates[0].Args[3], 0u);
  auto Registers = Firmware.CallsTo("RegisterProtocolNotify");
  ASSERT_EQ(Registers.size(), 1u);
  EXPECT_TRUE(Registers[0].Guid == gEfiPciEnumerationCompleteProtocolGuid);
  EXPECT_EQ(Debug.Texts(), (Names{"Create event to Update Smbios Type9 Table: Success\n"}));
  EXPECT_EQ(Firmware.CallsTo("LocateProtocol").size(), 2u);  // enumeration, debug service
  EXPECT_TRUE(Hw.ConfigLog().empty());

  InstallPciEnumerationComplete();
  ASSERT_EQ(Firmware.Notifications().size(), 1u);
  EXPECT_EQ(Firmware.Notifications()[0].Context, nullptr);
  EXPECT_EQ(Debug.Messages()[1].Format, kStartFormat);
  EXPECT_EQ(Debug.Messages()[1].Tpl, TPL_CALLBACK);
  EXPECT_EQ(FinalText(), "UpdateSmbiosType9Table : Updating Type 9 Status Success \n");
  EXPECT_EQ(Designations(), (Names{"Slot 1", "Slot 2"}));

  // A second instance runs the whole update again: a second set of records.
  InstallPciEnumerationComplete();
  EXPECT_EQ(Firmware.Notifications().size(), 2u);
  EXPECT_EQ(Designations(), (Names{"Slot 1", "Slot 2", "Slot 1", "Slot 2"}));
  EXPECT_EQ(MessagesWith(kStartFormat).size(), 2u);
  EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
}

TEST(SlotUpdateEntryTest, EntryStatusInEachBranch) {
  struct Case {
    const char *Name;
    SimService Service;
    EFI_STATUS Injected;
    bool RunsAtOnce;
    const char *Text;
  };
  const Case Cases[] = {
      {"LocateProtocol", SimService::LocateProtocol, EFI_DEVICE_ERROR, true, "Device Error"},
      {"CreateEvent", SimService::CreateEvent, EFI_OUT_OF_RESOURCES, false, "Out of Resources"},
      {"RegisterProtocolNotify", SimService::RegisterProtocolNotify, EFI_INVALID_PARAMETER, false,
       "Invalid Parameter"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SimFirmware Firmware;  // a fresh machine and image for each case
    SimHardware Hw;
    SimDebugService Debug;
    SimSmbios Smbios;
    ResetModuleState();
    UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    Hw.Cmos[0x55] = 0x3D;
    Debug.Install();
    Smbios.Install();
    SimHobList Hobs;
    Hobs.AddGuidHob(kSimPcieTopologyGuid, SimTopology().Build().Data);
    Hobs.Install();

    Firmware.FailService(Case.Service, Case.Injected, 1);
    EXPECT_EQ(SlotInventoryEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable()),
              Case.Injected);
    EXPECT_EQ(Debug.Texts().back(),
              std::string("Create event to Update Smbios Type9 Table: ") + Case.Text + "\n");
    EXPECT_EQ(Debug.Messages().back().Args, (SimDebugArgs{Case.Injected}));
    EXPECT_EQ(Debug.Messages().size(), Case.RunsAtOnce ? 6u : 1u);
    // A failed registration leaves nothing to run later.
    InstallPciEnumerationComplete();
    EXPECT_EQ(Debug.Messages().size(), Case.RunsAtOnce ? 6u : 1u);
    ResetModuleState();
  }
}

TEST_F(SlotUpdateTest, NoSmbiosProtocolEndsTheRunAfterItsFirstMessage) {
  InstallTwoSlots();
  InstallPciEnumerationComplete();
  EXPECT_EQ(Entry(), EFI_SUCCESS);
  EXPECT_EQ(Debug.Formats(), (Names{kStartFormat, kEntryFormat}));
  EXPECT_TRUE(Hw.ConfigLog().empty());
  EXPECT_EQ(Firmware.CallsTo("LocateProtocol").back().Result, EFI_NOT_FOUND);
}

TEST_F(SlotUpdateTest, NoTopologyEndsTheRunAfterTheListsFirstMessage) {
  Hobs.AddHob(0x0003, 48);
  Hobs.Install();
  Smbios.Install();
  InstallPciEnumerationComplete();
  EXPECT_EQ(Entry(), EFI_SUCCESS);
  EXPECT_EQ(Debug.Formats(), (Names{kStartFormat, kListStartFormat, kEntryFormat}));
  EXPECT_TRUE(Smbios.Adds().empty());
}

TEST_F(SlotUpdateTest, FinalMessageReportsTheLastAdd) {
  struct Case {
    const char *Name;
    std::vector<unsigned> FailingAdds;
    const char *Final;
  };
  const Case Cases[] = {
      {"all added", {}, "Success"},
      {"first fails, last succeeds", {1}, "Success"},
      {"last fails", {2}, "Out of Resources"},
  };
  InstallTwoSlots();
  Smbios.Install();
  EXPECT_EQ(Entry(), EFI_SUCCESS);  // deferred: each installation is one run
  unsigned Adds = 0;
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    for (unsigned Failing : Case.FailingAdds) {
      Smbios.FailAdd(Adds + Failing, EFI_OUT_OF_RESOURCES);
    }
    InstallPciEnumerationComplete();
    Adds += 2;
    EXPECT_EQ(FinalText(), std::string("UpdateSmbiosType9Table : Updating Type 9 Status ") +
                               Case.Final + " \n");
  }
}

TEST_F(SlotUpdateTest, NoAddMeansSuccessAndNoMemoryMeansNoFinalMessage) {
  // Every entry dropped: no Add, and the run reports the list pass's Success.
  SimRootPort Config;
  Config.Bus = 0x10;
  Config.PhysicalSlotNumber = 1;  // no secondary bus
  AddRootPort(Hw, Config);
  SimTopologyPort Port;
  Port.Bus = 0x10;
  InstallTopology(OneGroup({Port}));
  Smbios.Install();
  InstallPciEnumerationComplete();
  EXPECT_EQ(Entry(), EFI_SUCCESS);
  EXPECT_TRUE(Smbios.Adds().empty());
  EXPECT_EQ(FinalText(), "UpdateSmbiosType9Table : Updating Type 9 Status Success \n");

  // Out of memory for the record: the run ends at once, without its final
  // message; the entry's message still comes.
  Debug.Clear();
  ResetModuleState();
  UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  Firmware.FailAllocation((unsigned)Firmware.TotalAllocations() + 1);
  EXPECT_EQ(Entry(), EFI_SUCCESS);
  Names Formats = Debug.Formats();
  EXPECT_EQ(Names(Formats.end() - 2, Formats.end()), (Names{kNoMemoryFormat, kEntryFormat}));
  EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
}

}  // namespace
