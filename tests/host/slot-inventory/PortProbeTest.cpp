// Port probing: the capability walk's reads and messages, and the Slot
// Capabilities read with its message that the CMOS gate does not hold back.
#include <PortProbe.h>

#include "SlotFixture.h"

namespace {

constexpr UINT8 kBus = 0x20, kDev = 3, kFn = 2;

SimConfigRead R8(UINTN Register, UINT32 Value) { return Read8(kBus, kDev, kFn, Register, Value); }

class PortProbeTest : public SlotFixture {};

TEST_F(PortProbeTest, CapabilityWalks) {
  struct Case {
    const char *Name;
    std::vector<std::pair<UINTN, UINT8>> Bytes;  // configuration bytes of the function
    UINT8 Wanted;
    UINT8 Result;
    std::vector<SimConfigRead> Reads;
    Names Formats;
  };
  const std::vector<Case> Cases = {
      {"pointer 0", {{0x34, 0x00}}, 0x10, 0, {R8(0x34, 0x00)}, {}},
      {"pointer at or below 0x34", {{0x34, 0x34}}, 0x10, 0, {R8(0x34, 0x34)}, {}},
      {"pointer 0x20", {{0x34, 0x20}, {0x20, 0x10}}, 0x10, 0, {R8(0x34, 0x20)}, {}},
      {"express capability first",
       {{0x34, 0x40}, {0x40, 0x10}, {0x41, 0x00}},
       0x10, 0x40,
       {R8(0x34, 0x40), R8(0x40, 0x10), R8(0x41, 0x00)},
       {kFoundFormat}},
      {"past power management and MSI-X",
       {{0x34, 0x40}, {0x40, 0x01}, {0x41, 0x50}, {0x50, 0x11}, {0x51, 0x60}, {0x60, 0x10}},
       0x10, 0x60,
       {R8(0x34, 0x40), R8(0x40, 0x01), R8(0x41, 0x50), R8(0x50, 0x11), R8(0x51, 0x60),
        R8(0x60, 0x10), R8(0x61, 0x00)},
       {kFoundFormat}},
      {"ID above 0x11 ends the walk before a later match",
       {{0x34, 0x40}, {0x40, 0x12}, {0x41, 0x50}, {0x50, 0x10}},
       0x10, 0,
       {R8(0x34, 0x40), R8(0x40, 0x12), R8(0x41, 0x50)},
       {kNotFoundFormat}},
      {"ID 0 ends the walk", {{0x34, 0x40}, {0x41, 0x50}}, 0x10, 0,
       {R8(0x34, 0x40), R8(0x40, 0x00), R8(0x41, 0x50)}, {kNotFoundFormat}},
      {"an invalid wanted ID is never found",
       {{0x34, 0x40}, {0x40, 0x12}},
       0x12, 0,
       {R8(0x34, 0x40), R8(0x40, 0x12), R8(0x41, 0x00)},
       {kNotFoundFormat}},
      {"low pointer bits are kept",
       {{0x34, 0x41}, {0x41, 0x10}, {0x42, 0x00}},
       0x10, 0x41,
       {R8(0x34, 0x41), R8(0x41, 0x10), R8(0x42, 0x00)},
       {kFoundFormat}},
      {"a next pointer at or below 0x34 ends the list",
       {{0x34, 0x40}, {0x40, 0x01}, {0x41, 0x30}},
       0x10, 0,
       {R8(0x34, 0x40), R8(0x40, 0x01), R8(0x41, 0x30)},
       {}},
      {"pointer 0xFF takes its next pointer from 0x100",
       {{0x34, 0xFF}, {0xFF, 0x10}, {0x100, 0x00}},
       0x10, 0xFF,
       {R8(0x34, 0xFF), R8(0xFF, 0x10), R8(0x100, 0x00)},
       {kFoundFormat}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    UINT8 *Config = Hw.AddPciFunction(kBus, kDev, kFn);
    for (const auto &Byte : Case.Bytes) {
      Config[Byte.first] = Byte.second;
    }
    Hw.ClearConfigLog();
    Debug.Clear();
    EXPECT_EQ(FindPciCapability(kBus, kDev, kFn, Case.Wanted), Case.Result);
    EXPECT_EQ(Hw.ConfigLog(), Case.Reads);
    EXPECT_EQ(Debug.Formats(), Case.Formats);
    if (Case.Result != 0) {
      EXPECT_EQ(Debug.Messages()[0].Args, (SimDebugArgs{Case.Result}));
    }
  }
}

TEST_F(PortProbeTest, FoundMessageShowsTheOffsetInTwoHexDigits) {
  SimRootPort Port;
  Port.Bus = kBus, Port.Device = kDev, Port.Function = kFn;
  AddRootPort(Hw, Port);
  EXPECT_EQ(FindPciCapability(kBus, kDev, kFn, 0x10), 0x40);
  EXPECT_EQ(Debug.Output(), "Found the PCIE capability Id adrress, the address is 40 \n");
}

TEST_F(PortProbeTest, AbsentFunctionReadsAllOnesAndIsNotFound) {
  EXPECT_EQ(FindPciCapability(kBus, kDev, kFn, 0x10), 0);
  EXPECT_EQ(Hw.ConfigLog(), (std::vector<SimConfigRead>{R8(0x34, 0xFF), R8(0xFF, 0xFF),
                                                        R8(0x100, 0xFF)}));
  EXPECT_EQ(Debug.Output(), "this PCIE capability Id address not found!\n");
  Hw.ClearConfigLog();
  EXPECT_EQ(ReadSlotCapabilities(kBus, kDev, kFn), 0u);
  EXPECT_EQ(Hw.ConfigLog().size(), 3u);  // no Slot Capabilities read
}

TEST_F(PortProbeTest, ACycleOfValidEntriesEndsAfterTwoHundredThreeEntries) {
  UINT8 *Config = Hw.AddPciFunction(kBus, kDev, kFn);
  PutCapabilityList(Config, {{0x40, PCI_CAP_ID_POWER_MANAGEMENT}, {0x50, PCI_CAP_ID_MSI}});
  Config[0x51] = 0x40;  // back to the first entry
  EXPECT_EQ(FindPciCapability(kBus, kDev, kFn, 0x10), 0);
  const auto &Log = Hw.ConfigLog();
  ASSERT_EQ(Log.size(), 1u + 2 * 203);
  // The 203rd entry, the first of the pair again, is the last one examined.
  EXPECT_EQ(Log[405], R8(0x40, PCI_CAP_ID_POWER_MANAGEMENT));
  EXPECT_EQ(Log[406], R8(0x41, 0x50));
  EXPECT_EQ(Debug.Formats(), (Names{kNotFoundFormat}));
}

TEST_F(PortProbeTest, SlotCapabilitiesReadAndItsMessageBypassesTheGate) {
  SimRootPort Port;
  Port.Bus = kBus, Port.Device = kDev, Port.Function = kFn;
  Port.Capabilities = {{0x40, PCI_CAP_ID_POWER_MANAGEMENT}, {0x60, PCI_CAP_ID_PCI_EXPRESS}};
  Port.PhysicalSlotNumber = 300;  // all 13 bits are shown
  Port.HotPlugCapable = true;
  UINT8 *Config = AddRootPort(Hw, Port);
  const UINT32 Expected = (300u << 19) | (75u << 7) | 0x60;

  for (UINT8 Gate : {0x3D, 0x00}) {
    SCOPED_TRACE(Gate);
    Hw.Cmos[0x55] = Gate;
    Hw.ClearConfigLog();
    Hw.ClearPortLog();
    Debug.Clear();
    EXPECT_EQ(ReadSlotCapabilities(kBus, kDev, kFn), Expected);
    EXPECT_EQ(Hw.ConfigLog().back(), Read32(kBus, kDev, kFn, 0x74, Expected));
    EXPECT_EQ(Hw.ConfigLog().size(), 6u);
    // The found message passes the gate; the slot number message does not ask it.
    EXPECT_EQ(Hw.PortLog().size(), 2u);
    const SimDebugMessage &Last = Debug.Messages().back();
    EXPECT_EQ(Last.Format, kSlotNumberFormat);
    EXPECT_EQ(Last.Level, DEBUG_INFO);
    EXPECT_EQ(Last.Args, (SimDebugArgs{300}));
    EXPECT_EQ(Last.Text, "this PCIE slot number is 300!\n");
    EXPECT_EQ(Debug.Messages().size(), Gate == 0x3D ? 2u : 1u);
  }

  // A Slot Capabilities register of 0 reads as 0, as a port without the
  // capability does.
  Put32(Config + 0x60 + 0x14, 0);
  EXPECT_EQ(ReadSlotCapabilities(kBus, kDev, kFn), 0u);
  EXPECT_EQ(Debug.Messages().back().Args, (SimDebugArgs{0}));
}

TEST_F(PortProbeTest, SlotCapabilitiesOfACapabilityAtTheTopOfTheHeaderSpace) {
  UINT8 *Config = Hw.AddPciFunction(kBus, kDev, kFn);
  PutCapabilityList(Config, {{0xFF, PCI_CAP_ID_PCI_EXPRESS}});
  Put32(Config + 0x113, 7u << 19);
  EXPECT_EQ(ReadSlotCapabilities(kBus, kDev, kFn), 7u << 19);
  EXPECT_EQ(Hw.ConfigLog().back(), Read32(kBus, kDev, kFn, 0x113, 7u << 19));
  ExpectedUnalignedReads = {Read32(kBus, kDev, kFn, 0x113, 7u << 19)};
}

TEST_F(PortProbeTest, NoExpressCapabilityMeansNoFurtherRead) {
  UINT8 *Config = Hw.AddPciFunction(kBus, kDev, kFn);
  PutCapabilityList(Config, {{0x40, PCI_CAP_ID_POWER_MANAGEMENT}});
  Put32(Config + 0x14, 0xFFFFFFFF);
  EXPECT_EQ(ReadSlotCapabilities(kBus, kDev, kFn), 0u);
  EXPECT_EQ(Hw.ConfigLog().size(), 3u);
  EXPECT_TRUE(Debug.Messages().empty());
}

}  // namespace
