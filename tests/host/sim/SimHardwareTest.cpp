// The host's side of the hardware seam: the CMOS banks behind their
// index/data ports, and configuration space behind the window with its log,
// its marks for unaligned reads and its faults.
#include <Pcd.h>

#include <gtest/gtest.h>

#include <vector>

#include "SimHardware.h"

namespace {

UINTN Window(UINTN ConfigAddress) { return (UINTN)PcdPciExpressBaseAddress + ConfigAddress; }

TEST(SimHardwareTest, CmosBanksAnswerThroughTheirIndexAndDataPorts) {
  SimHardware Hw;
  Hw.Cmos[0x55] = 0x3D;
  Hw.PortWrite(0x70, 0x80 | 0x55);  // bit 7 is the NMI mask, not part of the index
  EXPECT_EQ(Hw.PortRead(0x71), 0x3D);
  Hw.PortWrite(0x72, 0x06);
  Hw.PortWrite(0x73, 0x00);
  EXPECT_EQ(Hw.ExtendedCmos[0x06], 0x00);
  EXPECT_EQ(Hw.ExtendedCmos[0x07], 0xFF);  // an unprogrammed extended bank
  Hw.PortWrite(0x80, 0x12);                // other ports ignore writes and read 0xFF
  EXPECT_EQ(Hw.PortRead(0x80), 0xFF);
  const std::vector<SimPortAccess> Expected = {{true, 0x70, 0xD5}, {false, 0x71, 0x3D},
                                               {true, 0x72, 0x06}, {true, 0x73, 0x00},
                                               {true, 0x80, 0x12}, {false, 0x80, 0xFF}};
  EXPECT_EQ(Hw.PortLog(), Expected);
}

TEST(SimHardwareTest, ConfigurationReadsAreLittleEndianAndAbsentFunctionsAllOnes) {
  SimHardware Hw;
  UINT8 *Config = Hw.AddPciFunction(0x20, 3, 2);
  Put32(Config + 0x10, 0x44332211);
  UINTN Base = (0x20 << 20) | (3 << 15) | (2 << 12);
  EXPECT_EQ(Hw.MemoryRead(Window(Base + 0x10), 32), 0x44332211u);
  EXPECT_EQ(Hw.MemoryRead(Window(Base + 0x12), 16), 0x4433u);
  EXPECT_EQ(Hw.MemoryRead(Window(Base + 0x13), 8), 0x44u);
  EXPECT_EQ(Hw.MemoryRead(Window(Base + (1 << 12)), 32), 0xFFFFFFFFu);  // function 3
  EXPECT_EQ(Hw.MemoryRead(Window(Base + (1 << 12)), 16), 0xFFFFu);
  Hw.RemovePciFunction(0x20, 3, 2);
  EXPECT_EQ(Hw.MemoryRead(Window(Base + 0x10), 8), 0xFFu);
  EXPECT_EQ(Hw.ConfigLog().size(), 6u);
  EXPECT_TRUE(Hw.Faults().empty());
}

// An unaligned read inside a function's 4 KiB is served and marked; one that
// crosses the end of the 4 KiB, or leaves the window, is a fault.
TEST(SimHardwareTest, UnalignedReadsAreMarkedAndSplitReadsAreFaults) {
  struct Case {
    UINTN Address;  // configuration address
    UINT8 Width;
    bool Unaligned;
    bool Fault;
  };
  const Case Cases[] = {
      {0x0040, 32, false, false}, {0x0042, 16, false, false}, {0x0041, 8, false, false},
      {0x0055, 32, true, false},  {0x0056, 32, true, false},  {0x0041, 16, true, false},
      {0x0FFC, 32, false, false}, {0x0FFE, 32, true, true},   {0x0FFF, 16, true, true},
  };
  for (const auto &Case : Cases) {
    SimHardware Hw;
    Hw.AddPciFunction(0, 0, 0);
    Hw.MemoryRead(Window(Case.Address), Case.Width);
    SCOPED_TRACE(::testing::Message() << (int)Case.Width << "-bit at " << std::hex << Case.Address);
    ASSERT_EQ(Hw.ConfigLog().size(), 1u);
    EXPECT_EQ(Hw.ConfigLog()[0].Unaligned, Case.Unaligned);
    EXPECT_EQ(Hw.UnalignedReads().size(), Case.Unaligned ? 1u : 0u);
    EXPECT_EQ(Hw.Faults().size(), Case.Fault ? 1u : 0u);
  }

  SimHardware Hw;
  Hw.MemoryRead((UINTN)PcdPciExpressBaseAddress - 4, 32);
  Hw.MemoryRead(Window(PcdPciExpressBaseSize - 2), 32);
  EXPECT_EQ(Hw.Faults(), (std::vector<std::string>{"memory read outside the configuration window",
                                                   "memory read outside the configuration window"}));
  EXPECT_TRUE(Hw.ConfigLog().empty());
}

}  // namespace
