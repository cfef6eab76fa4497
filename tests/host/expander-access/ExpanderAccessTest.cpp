// ExpanderAccessDriver from its image entry point: the interface it installs,
// and each operation as the request packet the I2C master receives.
#include <DriverSupport.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ExpanderAccess.h"
#include "ExpanderAccessProtocol.h"
#include "SimFirmware.h"
#include "SimI2cMaster.h"

namespace {

using Names = std::vector<std::string>;
using Operations = std::vector<SimI2cOperation>;

const UINTN kExpander = GPIO_EXPANDER_SLAVE_ADDRESS;

// Recorded call arguments are 64-bit integers, so pointers are converted to the same type before
// they are compared.
UINT64 U(const void *Pointer) { return (UINT64)(uintptr_t)Pointer; }

class ExpanderAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The image's real entry point is run for every test. Its calls are saved in StartCalls before
    // the log is cleared, so a test sees just the calls it causes itself. No I2C master is
    // installed yet; tests that need one call Install. The ASSERT stops a test before it could use
    // a null Access.
    ResetModuleState();
    StartStatus = _ModuleEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable());
    StartCalls = Firmware.Calls();
    Access = static_cast<EXPANDER_ACCESS_PROTOCOL *>(
        Firmware.FindProtocol(Firmware.ImageHandle(), &gExpanderAccessProtocolGuid));
    ASSERT_NE(Access, nullptr);
    Firmware.ClearCalls();
  }
  void TearDown() override { ResetModuleState(); }

  void Install(SimI2cMaster &Which) {
    Firmware.InstallProtocol(&gEfiI2cMasterProtocolGuid, &Which.Protocol);
    // The installation is dropped from the call log so that exact comparisons of call names start
    // with the driver's own lookup.
    Firmware.ClearCalls();
  }

  // The call log's StartRequest entries must name the master and pass no
  // event and no I2C status.
  void ExpectStartRequestsOn(const SimI2cMaster &Which) {
    // This checks whichever StartRequest calls were made, not how many. Callers pin the number
    // down themselves through CallNames or Master.Requests.
    for (const SimCall &Call : Firmware.CallsTo("StartRequest")) {
      EXPECT_EQ(Call.Args[0], U(&Which.Protocol));
      EXPECT_EQ(Call.Args[3], 0u);  // Event: complete on return
      EXPECT_EQ(Call.Args[4], 0u);  // I2cStatus
    }
  }

  SimFirmware Firmware;
  SimI2cMaster Master;
  // The starting value is a failure, so success can only come from the entry point.
  EFI_STATUS StartStatus = EFI_UNSUPPORTED;
  std::vector<SimCall> StartCalls;
  EXPANDER_ACCESS_PROTOCOL *Access = nullptr;
};

TEST_F(ExpanderAccessTest, StartUpInstallsTheModuleDataNativelyOnTheImageHandle) {
  EXPECT_EQ(StartStatus, EFI_SUCCESS);
  ASSERT_EQ(StartCalls.size(), 1u);
  EXPECT_EQ(StartCalls[0].Service, "InstallProtocolInterface");
  EXPECT_EQ(StartCalls[0].Guid, gExpanderAccessProtocolGuid);
  EXPECT_EQ(StartCalls[0].Args[1], (UINT64)EFI_NATIVE_INTERFACE);
  // The installed interface is the module's own mExpanderAccess and not a copy, so callers keep
  // pointing into the loaded image.
  EXPECT_EQ(StartCalls[0].Args[2], U(&mExpanderAccess));
  EXPECT_EQ(Firmware.HandlesWith(&gExpanderAccessProtocolGuid),
            std::vector<EFI_HANDLE>{Firmware.ImageHandle()});
  EXPECT_EQ(Access, &mExpanderAccess);

  // The 24 bytes callers see: a zero, then the write and the read operation.
  UINT64 Words[3];
  static_assert(sizeof(Words) == sizeof(EXPANDER_ACCESS_PROTOCOL), "24 bytes");
  // Copying the structure into integers lets its raw layout be compared word by word without
  // reading it through a pointer of another type.
  std::memcpy(Words, Access, sizeof(Words));
  EXPECT_EQ(Words[0], 0u);
  EXPECT_EQ(Words[1], U((const void *)&WriteRegister));
  EXPECT_EQ(Words[2], U((const void *)&ReadRegister));

  // Only the boot-services table constructor runs in this image.
  EXPECT_EQ(gBS, Firmware.BootServices());
  EXPECT_EQ(gST, Firmware.SystemTable());
  EXPECT_EQ(gImageHandle, Firmware.ImageHandle());
  EXPECT_EQ(gRT, nullptr);
  EXPECT_EQ(mCachedSystemTable, nullptr);
}

TEST_F(ExpanderAccessTest, InstallFailureIsTheImagesResult) {
  // SetUp has already started the image once, so the module state is reset before the second
  // start. The install service is then made to fail, and the entry point has to pass on that exact
  // status.
  ResetModuleState();
  Firmware.FailService(SimService::InstallProtocolInterface, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(_ModuleEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable()),
            EFI_OUT_OF_RESOURCES);
}

TEST_F(ExpanderAccessTest, WriteIsOneWriteOfRegisterThenValue) {
  Install(Master);
  // The first two parameters are not read, whatever they hold.
  const UINT64 Ignored[][2] = {{0, 0}, {~0ULL, 0x8000000000000000ULL}, {0x1234, 1}};
  for (const auto &Pair : Ignored) {
    Master.Requests.clear();
    Firmware.ClearCalls();
    // The chip model goes back to its initial registers, so each round proves that its own write
    // changed the configuration.
    GpioExpanderReset(&Master.Expander);
    EXPECT_EQ(Access->WriteRegister(Pair[0], Pair[1], kExpander, GPIO_EXPANDER_CONFIGURATION, 0xF0),
              EFI_SUCCESS);
    EXPECT_EQ(Firmware.CallNames(), (Names{"LocateProtocol", "StartRequest"}));
    EXPECT_EQ(Firmware.Calls()[0].Guid, gEfiI2cMasterProtocolGuid);
    EXPECT_EQ(Firmware.Calls()[0].Args[0], 0u);  // no registration
    EXPECT_EQ(Firmware.Calls()[1].Args[1], kExpander);
    ExpectStartRequestsOn(Master);
    ASSERT_EQ(Master.Requests.size(), 1u);
    EXPECT_EQ(Master.Requests[0].SlaveAddress, kExpander);
    EXPECT_EQ(Master.Requests[0].OperationCount, 1u);
    EXPECT_EQ(Master.Requests[0].Operations, (Operations{{0, 2, {0x03, 0xF0}}}));
    // Pins 3..0 became outputs; bits 7..4 of the chip still read 1.
    EXPECT_EQ(Master.Expander.Configuration, 0x00);
    // The model stores the low four bits and reads the upper four as ones: 0xF0 is kept as 0x00
    // and comes back as 0xF0.
    EXPECT_EQ(GpioExpanderReadRegister(&Master.Expander, GPIO_EXPANDER_CONFIGURATION), 0xF0);
  }
}

TEST_F(ExpanderAccessTest, ReadWritesTheRegisterNumberThenReadsIntoTheCallersByte) {
  Install(Master);
  // Pins 1 and 0 outputs driving 0 and 1; pins 3 and 2 inputs seeing 1 and 0.
  ASSERT_EQ(Access->WriteRegister(0, 0, kExpander, GPIO_EXPANDER_CONFIGURATION, 0xFC), EFI_SUCCESS);
  ASSERT_EQ(Access->WriteRegister(0, 0, kExpander, GPIO_EXPANDER_OUTPUT_PORT, 0x05), EFI_SUCCESS);
  Master.Expander.InputLevels = 0x08;

  // The input port combines both directions: pin 3 sees 1, pin 2 sees 0, pin 1 drives 0 and pin 0
  // drives 1, giving 1001, or 0xF9 with the upper bits. The output port returns the written 0x05
  // as 0xF5, including bit 2, although that pin is an input. Polarity inversion reads 0x00,
  // without the upper ones.
  const struct {
    UINT8 Register;
    UINT8 Expected;
  } Reads[] = {
      {GPIO_EXPANDER_INPUT_PORT, 0xF9},
      {GPIO_EXPANDER_OUTPUT_PORT, 0xF5},
      {GPIO_EXPANDER_POLARITY_INVERSION, 0x00},
      {GPIO_EXPANDER_CONFIGURATION, 0xFC},
  };
  for (const auto &Read : Reads) {
    SCOPED_TRACE((int)Read.Register);
    Master.Requests.clear();
    Firmware.ClearCalls();
    // 0x5A is none of the expected values, so a read that stores nothing is noticed.
    UINT8 Value = 0x5A;
    EXPECT_EQ(Access->ReadRegister(7, 9, kExpander, Read.Register, &Value), EFI_SUCCESS);
    EXPECT_EQ(Value, Read.Expected);
    EXPECT_EQ(Firmware.CallNames(), (Names{"LocateProtocol", "StartRequest"}));
    ExpectStartRequestsOn(Master);
    ASSERT_EQ(Master.Requests.size(), 1u);
    EXPECT_EQ(Master.Requests[0].SlaveAddress, kExpander);
    EXPECT_EQ(Master.Requests[0].OperationCount, 2u);
    EXPECT_EQ(Master.Requests[0].Operations,
              (Operations{{0, 1, {Read.Register}}, {I2C_FLAG_READ, 1, {Read.Expected}}}));
    // The master is given the caller's own address, so the byte lands there directly with no
    // intermediate buffer in the driver.
    EXPECT_EQ(Master.Requests[0].Buffers[1], &Value);
  }
}

TEST_F(ExpanderAccessTest, NoMasterGivesNotFoundAndNothingReachesABus) {
  UINT8 Value = 0x5A;
  EXPECT_EQ(Access->WriteRegister(0, 0, kExpander, 1, 0x00), EFI_NOT_FOUND);
  EXPECT_EQ(Access->ReadRegister(0, 0, kExpander, 0, &Value), EFI_NOT_FOUND);
  EXPECT_EQ(Value, 0x5A);
  // Two lookups for two calls: a failed lookup is not remembered, and no StartRequest follows it.
  EXPECT_EQ(Firmware.CallNames(), (Names{"LocateProtocol", "LocateProtocol"}));
  EXPECT_TRUE(Master.Requests.empty());
}

TEST_F(ExpanderAccessTest, MasterErrorComesBackUnchangedAndTheNextCallLocatesAgain) {
  Install(Master);
  for (EFI_STATUS Failure : {EFI_DEVICE_ERROR, EFI_TIMEOUT, EFI_NOT_READY}) {
    SCOPED_TRACE(Failure);
    Firmware.ClearCalls();
    UINT8 Value = 0x5A;
    Firmware.FailService(SimService::I2cStartRequest, Failure);
    EXPECT_EQ(Access->ReadRegister(0, 0, kExpander, 1, &Value), Failure);
    EXPECT_EQ(Value, 0x5A);  // the master left it alone, and so did the driver
    // A forced failure covers one call only, so it is armed again for the write. The read after it
    // then succeeds with no further preparation.
    Firmware.FailService(SimService::I2cStartRequest, Failure);
    EXPECT_EQ(Access->WriteRegister(0, 0, kExpander, 1, 0x00), Failure);
    EXPECT_EQ(Access->ReadRegister(0, 0, kExpander, 1, &Value), EFI_SUCCESS);
    // 0xFF shows that the failed write of 0x00 never reached the chip; had it done so, the output
    // port would read 0xF0.
    EXPECT_EQ(Value, 0xFF);
    EXPECT_EQ(Firmware.CallNames(), (Names{"LocateProtocol", "StartRequest", "LocateProtocol",
                                           "StartRequest", "LocateProtocol", "StartRequest"}));
  }

  // A device that does not answer: the master's own status, no retry.
  Master.Requests.clear();
  Firmware.ClearCalls();
  // The simulated master has no device at 0x20, yet it records the request, so the single entry in
  // Requests proves that the driver tried once and did not fall back to another address.
  EXPECT_EQ(Access->WriteRegister(0, 0, 0x20, 0x03, 0xF0), EFI_NO_RESPONSE);
  EXPECT_EQ(Firmware.CallNames(), (Names{"LocateProtocol", "StartRequest"}));
  ASSERT_EQ(Master.Requests.size(), 1u);
  EXPECT_EQ(Master.Requests[0].SlaveAddress, 0x20u);
  EXPECT_EQ(Master.Requests[0].Operations, (Operations{{0, 2, {0x03, 0xF0}}}));
}

TEST_F(ExpanderAccessTest, AMasterInstalledLaterIsUsedAndTheLocatedOneServes) {
  UINT8 Value = 0;
  // This early failure must not stick: the same interface has to work once a master appears.
  EXPECT_EQ(Access->ReadRegister(0, 0, kExpander, GPIO_EXPANDER_OUTPUT_PORT, &Value),
            EFI_NOT_FOUND);

  Install(Master);
  SimI2cMaster Second;
  Install(Second);
  EXPECT_EQ(Access->WriteRegister(0, 0, kExpander, GPIO_EXPANDER_OUTPUT_PORT, 0x0A), EFI_SUCCESS);
  EXPECT_EQ(Access->ReadRegister(0, 0, kExpander, GPIO_EXPANDER_OUTPUT_PORT, &Value), EFI_SUCCESS);
  // The written 0x0A comes back as 0xFA because the upper four bits read as ones.
  EXPECT_EQ(Value, 0xFA);
  // The simulated firmware's LocateProtocol returns the first master installed.
  EXPECT_EQ(Master.Requests.size(), 2u);
  EXPECT_TRUE(Second.Requests.empty());
  ExpectStartRequestsOn(Master);
}

TEST_F(ExpanderAccessTest, ReadWithoutAValuePointerIsRejectedBeforeAnyLookup) {
  Install(Master);
  // A master is present, so the status can only come from the check of the pointer. The empty call
  // log shows that this check precedes the lookup.
  EXPECT_EQ(Access->ReadRegister(0, 0, kExpander, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Firmware.Calls().empty());
  EXPECT_TRUE(Master.Requests.empty());
}

}  // namespace
