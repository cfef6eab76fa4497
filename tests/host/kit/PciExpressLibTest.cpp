// Configuration addresses and the window bound of the PCI Express reads.
#include <Library/DebugLib.h>
#include <Library/PciExpressLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Pcd.h>

#include <gtest/gtest.h>

#include "SimAssertions.h"
#include "SimDebugService.h"
#include "SimFirmware.h"
#include "SimHardware.h"

namespace {

struct AddressCase {
  UINTN Bus, Device, Function, Register;
  UINTN Expected;
};

TEST(PciExpressLibTest, ComposesAddressesByMaskingEachField) {
  const AddressCase Cases[] = {
      {0x00, 0, 0, 0x000, 0x00000000},
      {0x60, 1, 1, 0x000, 0x06009000},
      {0x20, 3, 2, 0x034, 0x0201A034},
      {0xFF, 31, 7, 0xFFF, 0x0FFFFFFF},  // the highest composable address
      {0x00, 0x25, 0, 0, 5 << 15},       // device wider than 5 bits
      {0x00, 0, 9, 0, 1 << 12},          // function wider than 3 bits
      {0x1FF, 0, 0, 0, 0xFF << 20},      // bus wider than 8 bits
      {0x00, 0, 0, 0xFF + 1, 0x100},     // a pointer of 0xFF plus one
      {0x00, 0, 0, 0x1005, 0x005},       // register wider than 12 bits
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(PCI_EXPRESS_LIB_ADDRESS(Case.Bus, Case.Device, Case.Function, Case.Register),
              Case.Expected)
        << Case.Bus << ":" << Case.Device << "." << Case.Function << " +" << Case.Register;
  }
}

TEST(PciExpressLibTest, EachReadIsOneAccessOfItsWidthAtBasePlusAddress) {
  SimHardware Hw;
  UINT8 *Cfg = Hw.AddPciFunction(0x20, 3, 2);
  Put32(Cfg + 0x00, 0x12348086);
  Cfg[0x19] = 0x21;
  Put16(Cfg + 0x52, 0x0081);

  UINTN Base = PCI_EXPRESS_LIB_ADDRESS(0x20, 3, 2, 0);
  EXPECT_EQ(PciExpressRead32(Base + 0x00), 0x12348086u);
  EXPECT_EQ(PciExpressRead8(Base + 0x19), 0x21);
  EXPECT_EQ(PciExpressRead16(Base + 0x52), 0x0081);

  const std::vector<SimConfigRead> Expected = {
      {32, Base + 0x00, 0x12348086}, {8, Base + 0x19, 0x21}, {16, Base + 0x52, 0x0081}};
  EXPECT_EQ(Hw.ConfigLog(), Expected);
  EXPECT_TRUE(Hw.Faults().empty());
}

TEST(PciExpressLibTest, AbsentFunctionReadsAllOnes) {
  SimHardware Hw;
  UINTN Address = PCI_EXPRESS_LIB_ADDRESS(5, 0, 0, 0);
  EXPECT_EQ(PciExpressRead8(Address), 0xFF);
  EXPECT_EQ(PciExpressRead16(Address), 0xFFFF);
  EXPECT_EQ(PciExpressRead32(Address), 0xFFFFFFFFu);
  EXPECT_EQ(Hw.ConfigLog().size(), 3u);
}

TEST(PciExpressLibTest, AddressBeyondTheWindowReadsAllOnesWithoutAccess) {
  SimHardware Hw;
  Hw.AddPciFunction(0x10, 0, 0);
  const UINT64 SavedSize = PcdPciExpressBaseSize;
  PcdPciExpressBaseSize = 0x01000000;  // a window of 16 buses
  UINTN Address = PCI_EXPRESS_LIB_ADDRESS(0x10, 0, 0, 0);
  EXPECT_EQ(PciExpressRead8(Address), 0xFF);
  EXPECT_EQ(PciExpressRead16(Address), 0xFFFF);
  EXPECT_EQ(PciExpressRead32(Address), 0xFFFFFFFFu);
  EXPECT_EQ(PciExpressRead8(0x00FFFFFF), 0x00 + 0xFF);  // last byte inside: a real read
  PcdPciExpressBaseSize = SavedSize;
  EXPECT_EQ(Hw.ConfigLog().size(), 1u);
  EXPECT_TRUE(Hw.Faults().empty());
}

// With assertions on, a read asserts only on a bit above 27 or on a 16-bit
// read at an odd address. A 32-bit read takes any address: Slot
// Capabilities sits 0x14 past a capability pointer whose low bits may be set.
TEST(PciExpressLibTest, AssertionsCheckOnlyTheHighBitsAndEven16BitReads) {
  SimAssertionsOn On;
  SimDebugService &Debug = On.Debug;

  struct Case {
    UINT8 Width;
    UINTN Address;
    bool Asserts;
  };
  const Case Cases[] = {
      {8, 0x0FFFFFFF, false},  {16, 0x00000056, false}, {32, 0x00000055, false},
      {32, 0x00000056, false}, {16, 0x00000055, true},  {8, 0x10000000, true},
      {16, 0x10000000, true},  {32, 0x10000001, true},
  };
  for (const auto &Case : Cases) {
    size_t Before = Debug.Asserts().size();
    switch (Case.Width) {
      case 8: PciExpressRead8(Case.Address); break;
      case 16: PciExpressRead16(Case.Address); break;
      default: PciExpressRead32(Case.Address); break;
    }
    EXPECT_EQ(Debug.Asserts().size() - Before, Case.Asserts ? 1u : 0u)
        << Case.Width << "-bit read at " << std::hex << Case.Address;
  }
}

}  // namespace
