// The record pass: the bytes of each Type 9 record, read back with the
// simulated firmware's own reader, the entries it drops, and what it does
// when an Add fails or memory runs out.
#include <SlotRecord.h>

#include <algorithm>

#include "SlotFixture.h"

namespace {

constexpr UINT8 kBus = 0x20, kDev = 3, kFn = 2, kDevFun = (3 << 3) | 2, kSecondary = 0x21;

OemSlotInfo Slot(UINT8 Bus, UINT8 DevFun) { return {Bus, DevFun, 0xA5}; }

class SlotRecordTest : public SlotFixture {
 protected:
  // Runs the pass on Entries, closed by a terminator unless Terminate is false.
  BOOLEAN Pass(std::vector<OemSlotInfo> Entries, bool Terminate = true) {
    if (Terminate) {
      Entries.push_back({0xFF, 0xFF, 0xFF});
    }
    List.assign(SLOT_LIST_CAPACITY, OemSlotInfo{0, 0, 0});
    std::copy(Entries.begin(), Entries.end(), List.begin());
    return AddSlotRecords(&Smbios.Protocol, List.data(), &RunStatus);
  }
  SimRootPort Port(UINT8 Bus = kBus, UINT8 Device = kDev, UINT8 Function = kFn) {
    SimRootPort Config;
    Config.Bus = Bus;
    Config.Device = Device;
    Config.Function = Function;
    Config.SecondaryBus = (UINT8)(Bus + 1);
    Config.PhysicalSlotNumber = 1;
    return Config;
  }
  std::vector<OemSlotInfo> List;
  EFI_STATUS RunStatus = EFI_SUCCESS;
};

TEST_F(SlotRecordTest, RecordBytesAndReadsOfOneSlot) {
  SimRootPort Config = Port();
  Config.PhysicalSlotNumber = 5;
  Config.MaxLinkWidth = 16;
  Config.LinkWidth = 8;
  Config.HotPlugCapable = true;
  Config.DeviceBehind = true;
  AddRootPort(Hw, Config);

  EXPECT_TRUE(Pass({Slot(kBus, kDevFun)}));
  EXPECT_EQ(RunStatus, EFI_SUCCESS);
  ASSERT_EQ(Smbios.Adds().size(), 1u);
  const std::vector<UINT8> Expected = {
      0x09, 0x1C, 0x00, 0x00,                   // Type 9, Length, Handle 0
      0x01, 0xA5, 0x0D, 0x04, 0x04,             // designation string 1, PCI Express, x16, In use, Long
      0x05, 0x00,                               // Slot ID 5
      0x04, 0x03,                               // 3.3 V; PME and hot-plug
      0x00, 0x00, kSecondary, 0x00,             // segment 0, the device behind the port
      0x08, 0x00,                               // 8 lanes, no peer groups
      0, 0, 0, 0, 0, 0, 0, 0, 0,                // the rest of the formatted area
      'S', 'l', 'o', 't', ' ', '5', 0, 0,       // the string set
  };
  EXPECT_EQ(Smbios.Adds()[0].Bytes, Expected);
  EXPECT_EQ(Smbios.Adds()[0].HandleIn, SMBIOS_HANDLE_PI_RESERVED);
  EXPECT_EQ(Smbios.Adds()[0].ProducerHandle, nullptr);

  const UINT32 SlotCaps = (5u << 19) | (75u << 7) | 0x60;
  EXPECT_EQ(Hw.ConfigLog(), (std::vector<SimConfigRead>{
                                Read8(kBus, kDev, kFn, 0x34, 0x40),
                                Read8(kBus, kDev, kFn, 0x40, 0x10),
                                Read8(kBus, kDev, kFn, 0x41, 0x00),
                                Read16(kBus, kDev, kFn, 0x4C, 0x0D03),   // Link Capabilities
                                Read16(kBus, kDev, kFn, 0x52, 0x2083),   // Link Status
                                Read8(kBus, kDev, kFn, 0x19, kSecondary),
                                Read32(kSecondary, 0, 0, 0x00, 0x00011B36),
                                Read32(kBus, kDev, kFn, 0x00, 0x347A8086),
                                Read32(kBus, kDev, kFn, 0x54, SlotCaps),
                            }));
  // One zeroed pool buffer of 40 bytes, given back.
  auto Allocations = Firmware.CallsTo("AllocatePool");
  ASSERT_EQ(Allocations.size(), 1u);
  EXPECT_EQ(Allocations[0].Args, (std::vector<UINT64>{EfiBootServicesData, 40}));
  EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
  EXPECT_EQ(Firmware.CallNames().back(), "FreePool");
  EXPECT_EQ(Debug.Formats(), (Names{kFoundFormat}));  // no message of the pass itself
}

TEST_F(SlotRecordTest, FieldsFromThePortsRegisters) {
  struct Case {
    UINT16 PhysicalSlotNumber;
    UINT8 MaxWidth, Width;
    bool HotPlug, DeviceBehind;
    const char *Designation;
    UINT8 SlotId, SlotDataBusWidth, Lanes, Characteristics2;
  };
  const Case Cases[] = {
      {1, 16, 8, true, true, "Slot 1", 1, 0x0D, 8, 0x03},
      {23, 8, 8, false, false, "Slot 23", 23, 0x0B, 8, 0x01},
      {24, 4, 4, false, true, "OCP0", 24, 0x0A, 4, 0x01},
      {25, 2, 2, true, false, "Slot 25", 25, 0, 0, 0x03},       // x2: no width code
      {49, 1, 1, false, false, "Slot 49", 49, 0, 0, 0x01},      // x1 likewise
      {50, 16, 0, false, false, "HDDBAY 50", 50, 0x0D, 0, 0x01},  // link down
      {254, 32, 16, false, true, "HDDBAY 254", 254, 0, 16, 0x01},
      {0x101, 12, 4, false, false, "Slot 1", 1, 0, 4, 0x01},    // bits 31..27 take no part
      {0x100, 16, 16, false, false, "Slot 0", 0, 0x0D, 16, 0x01},
  };
  std::vector<OemSlotInfo> Entries;
  UINT8 Bus = 0x10;
  for (const auto &Case : Cases) {
    SimRootPort Config = Port(Bus, 1, 0);
    Config.PhysicalSlotNumber = Case.PhysicalSlotNumber;
    Config.MaxLinkWidth = Case.MaxWidth;
    Config.LinkWidth = Case.Width;
    Config.HotPlugCapable = Case.HotPlug;
    Config.DeviceBehind = Case.DeviceBehind;
    AddRootPort(Hw, Config);
    Entries.push_back(Slot(Bus, 1 << 3));
    Bus += 2;
  }
  EXPECT_TRUE(Pass(Entries));
  std::vector<SimType9Record> Records = this->Records();
  ASSERT_EQ(Records.size(), std::size(Cases));
  Bus = 0x10;
  for (size_t Index = 0; Index < Records.size(); Index++, Bus += 2) {
    const Case &Want = Cases[Index];
    const SimType9Record &Got = Records[Index];
    SCOPED_TRACE(Want.Designation);
    EXPECT_EQ(Got.Length, 0x1C);
    EXPECT_EQ(Got.Designation, Want.Designation);
    EXPECT_EQ(Got.Strings.size(), 1u);
    EXPECT_EQ(Got.SlotType, 0xA5);
    EXPECT_EQ(Got.SlotDataBusWidth, Want.SlotDataBusWidth);
    EXPECT_EQ(Got.CurrentUsage, Want.DeviceBehind ? 4 : 3);
    EXPECT_EQ(Got.SlotLength, 4);
    EXPECT_EQ(Got.SlotId, Want.SlotId);
    EXPECT_EQ(Got.Characteristics1, 0x04);
    EXPECT_EQ(Got.Characteristics2, Want.Characteristics2);
    EXPECT_EQ(Got.SegmentGroup, 0);
    // In use: the device behind the port; available: the port itself.
    EXPECT_EQ(Got.Bus, Want.DeviceBehind ? Bus + 1 : Bus);
    EXPECT_EQ(Got.DevFun, Want.DeviceBehind ? 0 : 1 << 3);
    EXPECT_EQ(Got.DataBusWidth, Want.Lanes);
    EXPECT_EQ(Got.PeerGroupingCount, 0);
    EXPECT_EQ(Got.Tail, std::vector<UINT8>(9, 0));
  }
  // The longest name fills the string area: ten characters and two NULs.
  EXPECT_EQ(Smbios.Records()[6].Bytes.size(), 0x1Cu + 12);
  EXPECT_EQ(Firmware.PeakAllocations(), 1u);
  EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
}

TEST_F(SlotRecordTest, DroppedEntriesStillCountPositions) {
  SimRootPort NoSecondary = Port(0x10, 0, 0);
  NoSecondary.SecondaryBus = 0xFF;
  SimRootPort NoNumber = Port(0x12, 0, 0);
  NoNumber.PhysicalSlotNumber = 0x1FF;
  SimRootPort NumberFF = Port(0x14, 0, 0);
  NumberFF.PhysicalSlotNumber = 0x0FF;
  for (const auto &Config : {NoSecondary, NoNumber, NumberFF, Port(0x16, 0, 0)}) {
    AddRootPort(Hw, Config);
  }
  Smbios.FailAdd(1, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Pass({Slot(0x10, 0), Slot(0x12, 0), Slot(0x14, 0), Slot(0x16, 0)}));
  // The port without a secondary bus is read no further than its Secondary
  // Bus Number: the next entry's reads follow the 8-bit read of 0x19.
  const std::vector<SimConfigRead> Log = Hw.ConfigLog();
  const auto NextEntry = std::find_if(Log.begin(), Log.end(), [](const SimConfigRead &Read) {
    return Read.Address >> 12 == CfgAddress(0x12, 0, 0, 0) >> 12;
  });
  ASSERT_NE(NextEntry, Log.begin());
  EXPECT_EQ(*(NextEntry - 1), Read8(0x10, 0, 0, 0x19, 0xFF));
  EXPECT_EQ(Smbios.Adds().size(), 1u);
  auto Failed = MessagesWith(kAddFailedFormat);
  ASSERT_EQ(Failed.size(), 1u);
  EXPECT_EQ(Failed[0].Level, DEBUG_ERROR);
  EXPECT_EQ(Failed[0].Args, (SimDebugArgs{3, EFI_OUT_OF_RESOURCES}));
  EXPECT_EQ(Failed[0].Text, "Failed to add Smbios record of 3, Status: Out of Resources\n");
  EXPECT_EQ(RunStatus, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Firmware.TotalAllocations(), 4u);  // taken before an entry is dropped
  EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
}

TEST_F(SlotRecordTest, AFailedAddDoesNotStopTheRecordsAfterIt) {
  for (UINT8 Bus = 0x10; Bus < 0x1C; Bus += 2) {
    AddRootPort(Hw, Port(Bus, 0, 0));
  }
  std::vector<OemSlotInfo> Entries;
  for (UINT8 Bus = 0x10; Bus < 0x1C; Bus += 2) {
    Entries.push_back(Slot(Bus, 0));
  }
  Smbios.FailAdd(4, EFI_DEVICE_ERROR);
  EXPECT_TRUE(Pass(Entries));
  EXPECT_EQ(Smbios.Records().size(), 5u);
  EXPECT_EQ(RunStatus, EFI_SUCCESS);  // the last Add's result
  EXPECT_EQ(MessagesWith(kAddFailedFormat)[0].Args, (SimDebugArgs{3, EFI_DEVICE_ERROR}));
  for (const auto &Add : Smbios.Adds()) {
    EXPECT_EQ(Add.HandleIn, SMBIOS_HANDLE_PI_RESERVED);  // set before every call
  }

  // A last Add that fails is what the run status keeps.
  Smbios.FailAdd(12, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Pass(Entries));
  EXPECT_EQ(RunStatus, EFI_OUT_OF_RESOURCES);
}

TEST_F(SlotRecordTest, OutOfMemoryStopsThePass) {
  SimRootPort Dropped = Port(0x14, 0, 0);
  Dropped.SecondaryBus = 0xFF;  // would be dropped; meets the failure first
  for (const auto &Config : {Port(0x10, 0, 0), Port(0x12, 0, 0), Dropped, Port(0x16, 0, 0)}) {
    AddRootPort(Hw, Config);
  }
  Firmware.FailAllocation(3);
  EXPECT_FALSE(Pass({Slot(0x10, 0), Slot(0x12, 0), Slot(0x14, 0), Slot(0x16, 0)}));
  EXPECT_EQ(Smbios.Records().size(), 2u);
  EXPECT_EQ(Firmware.TotalAllocations(), 3u);
  EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
  auto Failed = MessagesWith(kNoMemoryFormat);
  ASSERT_EQ(Failed.size(), 1u);
  EXPECT_EQ(Failed[0].Level, DEBUG_ERROR);
  EXPECT_EQ(Debug.Formats().back(), kNoMemoryFormat);  // nothing probed after it
}

TEST_F(SlotRecordTest, TerminatorAloneAndAListWithoutOne) {
  RunStatus = EFI_ALREADY_STARTED;
  EXPECT_TRUE(Pass({}));
  EXPECT_EQ(RunStatus, EFI_ALREADY_STARTED);
  EXPECT_TRUE(Firmware.Calls().empty());

  AddRootPort(Hw, Port(0x10, 0, 0));
  std::vector<OemSlotInfo> Full(SLOT_LIST_CAPACITY, Slot(0x10, 0));
  EXPECT_TRUE(Pass(Full, false));
  EXPECT_EQ(Smbios.Records().size(), 1024u);  // duplicates are not merged
  EXPECT_EQ(Designations().back(), "Slot 1");
  EXPECT_EQ(RunStatus, EFI_SUCCESS);
}

TEST_F(SlotRecordTest, PortWithoutExpressCapabilityIsSlotZeroWithNoLinkReads) {
  SimRootPort Config = Port(0x60, 1, 1);
  Config.Capabilities = {};
  Config.SecondaryBus = 0x62;
  Config.DeviceBehind = true;
  UINT8 *Space = AddRootPort(Hw, Config);
  Put32(Space + 0x0C, 0x00FF8010);  // header registers at the link offsets
  Put32(Space + 0x14, 0xFFFFFFFF);
  EXPECT_TRUE(Pass({Slot(0x60, 0x09)}));
  EXPECT_EQ(Hw.ConfigLog(), (std::vector<SimConfigRead>{
                                Read8(0x60, 1, 1, 0x34, 0x00),
                                Read8(0x60, 1, 1, 0x19, 0x62),
                                Read32(0x62, 0, 0, 0x00, 0x00011B36),
                                Read32(0x60, 1, 1, 0x00, 0x347A8086),
                            }));
  std::vector<SimType9Record> Records = this->Records();
  ASSERT_EQ(Records.size(), 1u);
  EXPECT_EQ(Records[0].Designation, "Slot 0");
  EXPECT_EQ(Records[0].SlotId, 0);
  EXPECT_EQ(Records[0].SlotDataBusWidth, 0);
  EXPECT_EQ(Records[0].DataBusWidth, 0);
  EXPECT_EQ(Records[0].Characteristics2, 0x01);
  EXPECT_EQ(Records[0].Bus, 0x62);
}

TEST_F(SlotRecordTest, PortThatDoesNotAnswerIsDroppedNeverNamedFromAnother) {
  // A slot whose Slot Capabilities are read first, then two ports whose own
  // dword reads all ones although their secondary bus reads: one with the
  // capability, one without.
  AddRootPort(Hw, Port(0x10, 0, 0));
  SimRootPort Silent = Port(0x12, 0, 0);
  Silent.VendorDevice = 0xFFFFFFFF;
  AddRootPort(Hw, Silent);
  SimRootPort SilentBare = Port(0x60, 1, 1);
  SilentBare.VendorDevice = 0xFFFFFFFF;
  SilentBare.Capabilities = {};
  AddRootPort(Hw, SilentBare);

  EXPECT_TRUE(Pass({Slot(0x10, 0), Slot(0x12, 0), Slot(0x60, 0x09)}));
  EXPECT_EQ(Designations(), (Names{"Slot 1"}));
  // No Slot Capabilities read for either silent port.
  for (const auto &Read : Hw.ConfigLog()) {
    UINTN Port = Read.Address >> 12;
    if (Port == CfgAddress(0x12, 0, 0, 0) >> 12) {
      EXPECT_NE(Read.Address & 0xFFF, 0x54u);
    }
  }
  EXPECT_EQ(Hw.ConfigLog().back(), Read32(0x60, 1, 1, 0x00, 0xFFFFFFFF));
  EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
}

}  // namespace
