// The GPIO expander model behind the simulated I2C master, as the PCA9536
// datasheet describes the chip; the expander tests and the emulator fixture
// rely on it.
#include <gtest/gtest.h>

#include <vector>

#include "SimFirmware.h"
#include "SimI2cMaster.h"

namespace {

struct Read {
  UINT8 Register;
  UINT8 Value;
};

// Register reads through whole request packets, as a driver would make them.
std::vector<UINT8> ReadAll(SimI2cMaster &Master) {
  std::vector<UINT8> Values;
  for (UINT8 Register = 0; Register < 4; Register++) {
    UINT8 Value = 0;
    struct {
      UINTN OperationCount;
      EFI_I2C_OPERATION Operation[2];
    } Packet = {2, {{0, 1, &Register}, {I2C_FLAG_READ, 1, &Value}}};
    EXPECT_EQ(Master.Protocol.StartRequest(&Master.Protocol, GPIO_EXPANDER_SLAVE_ADDRESS,
                                           (EFI_I2C_REQUEST_PACKET *)&Packet, nullptr, nullptr),
              EFI_SUCCESS);
    Values.push_back(Value);
  }
  return Values;
}

EFI_STATUS Write(SimI2cMaster &Master, UINTN Address, UINT8 Register, UINT8 Value) {
  UINT8 Bytes[2] = {Register, Value};
  EFI_I2C_REQUEST_PACKET Packet = {1, {{0, 2, Bytes}}};
  return Master.Protocol.StartRequest(&Master.Protocol, Address, &Packet, nullptr, nullptr);
}

TEST(SimI2cMasterTest, ExpanderRegistersFollowTheFourPinChip) {
  SimFirmware Firmware;
  SimI2cMaster Master;
  // Power-on: output 0xFF, polarity 0x00, configuration 0xFF (all inputs),
  // inputs low; bits 7..4 read 1 except in the polarity register.
  EXPECT_EQ(ReadAll(Master), (std::vector<UINT8>{0xF0, 0xFF, 0x00, 0xFF}));

  Master.Expander.InputLevels = 0xF6;  // only pins 3..0 exist
  EXPECT_EQ(ReadAll(Master), (std::vector<UINT8>{0xF6, 0xFF, 0x00, 0xFF}));

  // Pin 0 becomes an output driving 0 and reads back its output bit; writes
  // to bits 7..4 are ignored; input pin 1 is read inverted.
  EXPECT_EQ(Write(Master, 0x41, 3, 0x0E), EFI_SUCCESS);
  EXPECT_EQ(Write(Master, 0x41, 1, 0x00), EFI_SUCCESS);
  EXPECT_EQ(Write(Master, 0x41, 2, 0xF2), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(Master), (std::vector<UINT8>{0xF4, 0xF0, 0x02, 0xFE}));
  // The input port is read-only.
  EXPECT_EQ(Write(Master, 0x41, 0, 0x00), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(Master)[0], 0xF4);
}

TEST(SimI2cMasterTest, RequestsAreRecordedLoggedAndFailAsInjected) {
  SimFirmware Firmware;
  SimI2cMaster Master;
  EXPECT_EQ(Write(Master, 0x42, 1, 0x00), EFI_NO_RESPONSE);  // nobody at 0x42
  Firmware.FailService(SimService::I2cStartRequest, EFI_DEVICE_ERROR);
  EXPECT_EQ(Write(Master, 0x41, 1, 0x00), EFI_DEVICE_ERROR);
  EXPECT_EQ(Master.Expander.Output, GPIO_EXPANDER_PIN_MASK);  // the bus was not touched
  EXPECT_EQ(Master.Protocol.StartRequest(&Master.Protocol, 0x41, nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER);

  ASSERT_EQ(Master.Requests.size(), 3u);
  EXPECT_EQ(Master.Requests[0].SlaveAddress, 0x42u);
  EXPECT_EQ(Master.Requests[0].Operations, (std::vector<SimI2cOperation>{{0, 2, {0x01, 0x00}}}));
  EXPECT_EQ(Master.Requests[1].Result, EFI_DEVICE_ERROR);
  EXPECT_EQ(Firmware.CallNames(),
            (std::vector<std::string>{"StartRequest", "StartRequest", "StartRequest"}));
  EXPECT_EQ(Firmware.Calls()[0].Guid, gEfiI2cMasterProtocolGuid);
  EXPECT_EQ(Firmware.Calls()[0].Args[1], 0x42u);
}

}  // namespace
