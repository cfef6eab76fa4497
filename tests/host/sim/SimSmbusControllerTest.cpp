// The SMBus controller model on its own, driven register by register as
// the datasheet says a host does it: what a driver test rests on.
#include <Library/IoLib.h>

#include <gtest/gtest.h>

#include "SimSmbusController.h"

namespace {

constexpr UINT16 kBase = SimSmbusController::kIoBase;

class SimSmbusControllerTest : public ::testing::Test {
 protected:
  void Enable() {
    Smbus.Config()[ICH9_SMBUS_PCICMD] = ICH9_SMBUS_PCICMD_IOSE;
    Smbus.Config()[ICH9_SMBUS_HOSTC] = ICH9_SMBUS_HOSTC_HST_EN;
  }
  // One transaction: address, R/W, command, data, SMB_CMD; the status it ends with.
  UINT8 Run(UINT8 Address, bool Read, UINT8 Command, UINT8 Data, UINT8 Protocol) {
    IoWrite8(kBase + ICH9_SMBUS_HST_STS, 0x9E);
    IoWrite8(kBase + ICH9_SMBUS_XMIT_SLVA, (UINT8)(Address << 1 | (Read ? 1 : 0)));
    IoWrite8(kBase + ICH9_SMBUS_HST_CMD, Command);
    IoWrite8(kBase + ICH9_SMBUS_HST_D0, Data);
    IoWrite8(kBase + ICH9_SMBUS_HST_CNT, (UINT8)(ICH9_SMBUS_HST_CNT_START | Protocol << 2));
    return (UINT8)(IoRead8(kBase + ICH9_SMBUS_HST_STS) & ~ICH9_SMBUS_HST_STS_INUSE);
  }
  SimHardware Hw;
  SimSmbusController Smbus{Hw};
};

TEST_F(SimSmbusControllerTest, TheFunctionAndItsBar) {
  const UINT8 *Cfg = Hw.PciFunction(0, 0x1F, 3);
  ASSERT_NE(Cfg, nullptr);
  EXPECT_EQ(Cfg[0] | Cfg[1] << 8, 0x8086);
  EXPECT_EQ(Cfg[ICH9_SMBUS_BCC], 0x0C);
  EXPECT_EQ(Cfg[ICH9_SMBUS_SCC], 0x05);
  EXPECT_EQ(Cfg[ICH9_SMBUS_SMB_BASE] | Cfg[ICH9_SMBUS_SMB_BASE + 1] << 8, kBase | 1);
}

TEST_F(SimSmbusControllerTest, SilentUntilDecodeAndHostAreOn) {
  EXPECT_EQ(IoRead8(kBase + ICH9_SMBUS_HST_STS), 0xFF);
  Smbus.Config()[ICH9_SMBUS_PCICMD] = ICH9_SMBUS_PCICMD_IOSE;
  EXPECT_EQ(IoRead8(kBase + ICH9_SMBUS_HST_STS), 0xFF) << "HST_EN still off";
  Smbus.Config()[ICH9_SMBUS_HOSTC] = ICH9_SMBUS_HOSTC_HST_EN | ICH9_SMBUS_HOSTC_I2C_EN;
  EXPECT_EQ(IoRead8(kBase + ICH9_SMBUS_HST_STS), 0xFF) << "I2C mode";
  EXPECT_EQ(Smbus.Faults().size(), 3u);
  Enable();
  EXPECT_EQ(IoRead8(kBase + ICH9_SMBUS_HST_STS), 0x00);
  EXPECT_EQ(IoRead8(kBase + ICH9_SMBUS_HST_STS), ICH9_SMBUS_HST_STS_INUSE) << "taken by the read";
}

TEST_F(SimSmbusControllerTest, TheEepromsStoreAndReturnBytes) {
  Enable();
  EXPECT_EQ(Run(0x50, false, 0x10, 0xA5, ICH9_SMBUS_CMD_BYTE_DATA), ICH9_SMBUS_HST_STS_INTR);
  EXPECT_EQ(Smbus.Eeprom[0][0x10], 0xA5);
  EXPECT_EQ(Run(0x50, true, 0x10, 0x00, ICH9_SMBUS_CMD_BYTE_DATA), ICH9_SMBUS_HST_STS_INTR);
  EXPECT_EQ(IoRead8(kBase + ICH9_SMBUS_HST_D0), 0xA5);
  // Send Byte sets the offset, Receive Byte reads there and moves it on.
  Smbus.Eeprom[7][0x20] = 0x11;
  Smbus.Eeprom[7][0x21] = 0x22;
  EXPECT_EQ(Run(0x57, false, 0x20, 0x00, ICH9_SMBUS_CMD_BYTE), ICH9_SMBUS_HST_STS_INTR);
  EXPECT_EQ(Run(0x57, true, 0x00, 0x00, ICH9_SMBUS_CMD_BYTE), ICH9_SMBUS_HST_STS_INTR);
  EXPECT_EQ(IoRead8(kBase + ICH9_SMBUS_HST_D0), 0x11);
  EXPECT_EQ(Run(0x57, true, 0x00, 0x00, ICH9_SMBUS_CMD_BYTE), ICH9_SMBUS_HST_STS_INTR);
  EXPECT_EQ(IoRead8(kBase + ICH9_SMBUS_HST_D0), 0x22);
  // Nothing at 0x58.
  EXPECT_EQ(Run(0x58, true, 0x00, 0x00, ICH9_SMBUS_CMD_BYTE_DATA), ICH9_SMBUS_HST_STS_DEV_ERR);
  EXPECT_TRUE(Smbus.Faults().empty());
  EXPECT_EQ(Smbus.Transactions().size(), 6u);
}

TEST_F(SimSmbusControllerTest, BusyUntilKilledAndMisuseRecorded) {
  Enable();
  Smbus.Next(SimSmbusFault::StuckBusy);
  EXPECT_EQ(Run(0x50, false, 0x01, 0x02, ICH9_SMBUS_CMD_BYTE_DATA), ICH9_SMBUS_HST_STS_HOST_BUSY);
  // A second START, and a data write, while it runs.
  IoWrite8(kBase + ICH9_SMBUS_HST_D0, 0x03);
  IoWrite8(kBase + ICH9_SMBUS_HST_CNT, ICH9_SMBUS_HST_CNT_START | 2 << 2);
  EXPECT_EQ(Smbus.Transactions().size(), 1u);
  IoWrite8(kBase + ICH9_SMBUS_HST_CNT, ICH9_SMBUS_HST_CNT_KILL);
  EXPECT_EQ(IoRead8(kBase + ICH9_SMBUS_HST_STS) & 0x1F, ICH9_SMBUS_HST_STS_FAILED);
  IoWrite8(kBase + ICH9_SMBUS_HST_CNT, ICH9_SMBUS_HST_CNT_START | 2 << 2);  // KILL still set
  IoWrite8(kBase + ICH9_SMBUS_HST_CNT, 0);
  IoWrite8(kBase + ICH9_SMBUS_HST_CNT, ICH9_SMBUS_HST_CNT_START | 2 << 2);  // FAILED not cleared
  EXPECT_EQ(Smbus.Faults(), (std::vector<std::string>{
                                "HST_CMD or HST_D0 written while a transaction runs",
                                "START while a transaction runs",
                                "START while KILL is set",
                                "START over status bits an earlier transaction left",
                            }));
  EXPECT_EQ(Smbus.Transactions()[0].Ending, ICH9_SMBUS_HST_STS_FAILED);
}

}  // namespace
