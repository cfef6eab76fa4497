// CmosResetDriver from its image entry point: one read of "IpmiCmosClear",
// and the extended-CMOS writes only for the one-byte request 0x01.
#include <DriverSupport.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmosReset.h"
#include "SimFirmware.h"
#include "SimHardware.h"
#include "SimVariableStore.h"

namespace {

const std::u16string kName = u"IpmiCmosClear";
const EFI_GUID kOtherVendorGuid = {0x675B8766, 0x7F03, 0x4181, {0x9B, 0xE1, 0x73, 0xBC, 0x45, 0xDF, 0xF7, 0x98}};

// 0x06 then 0x07 of the extended bank, each an index write and a data write.
const std::vector<SimPortAccess> kClearWrites = {
    {true, 0x72, 0x06}, {true, 0x73, 0x00}, {true, 0x72, 0x07}, {true, 0x73, 0x00}};

class CmosResetTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetModuleState(); }
  void TearDown() override { ResetModuleState(); }

  // One boot: a fresh image load, then its entry point.
  EFI_STATUS Boot() {
    ResetModuleState();
    Firmware.ClearCalls();
    Hw.ClearPortLog();
    return _ModuleEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable());
  }

  SimFirmware Firmware;
  SimHardware Hw;
  SimVariableStore Variables{Firmware};
};

TEST_F(CmosResetTest, OneByteRequestClearsBothLocationsAtEveryBootWhateverItsAttributes) {
  const UINT32 Attributes[] = {
      EFI_VARIABLE_BOOTSERVICE_ACCESS,
      EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
  };
  for (UINT32 Attribute : Attributes) {
    SCOPED_TRACE(Attribute);
    Variables.Add(kName, gIpmiCmosClearVariableGuid, Attribute, {0x01});
    // Two boots: the request stays in the variable and is carried out again.
    for (int BootNumber = 0; BootNumber < 2; BootNumber++) {
      Hw.ExtendedCmos.fill(0xA5);
      EXPECT_EQ(Boot(), EFI_SUCCESS);
      EXPECT_EQ(Hw.PortLog(), kClearWrites);
      EXPECT_EQ(Firmware.CallNames(), (std::vector<std::string>{"GetVariable"}));
      EXPECT_EQ(Firmware.Calls()[0].Result, EFI_SUCCESS);
      for (size_t Location = 0; Location < Hw.ExtendedCmos.size(); Location++) {
        EXPECT_EQ(Hw.ExtendedCmos[Location], Location == 6 || Location == 7 ? 0x00 : 0xA5)
            << Location;
      }
    }
  }
  EXPECT_TRUE(Variables.Writes().empty());
  EXPECT_EQ(Variables.Find(kName, gIpmiCmosClearVariableGuid)->Data, std::vector<UINT8>{0x01});
}

TEST_F(CmosResetTest, AnythingButTheOneByteRequestTouchesNoPort) {
  struct Case {
    const char *What;
    bool Present;
    EFI_GUID Guid;
    std::vector<UINT8> Data;
    EFI_STATUS ReadStatus;  // what GetVariable reports
  };
  const Case Cases[] = {
      {"absent", false, gIpmiCmosClearVariableGuid, {}, EFI_NOT_FOUND},
      {"other vendor GUID", true, kOtherVendorGuid, {0x01}, EFI_NOT_FOUND},
      {"0x00", true, gIpmiCmosClearVariableGuid, {0x00}, EFI_SUCCESS},
      {"0x02", true, gIpmiCmosClearVariableGuid, {0x02}, EFI_SUCCESS},
      {"0xFF", true, gIpmiCmosClearVariableGuid, {0xFF}, EFI_SUCCESS},
      {"two bytes from 0x01", true, gIpmiCmosClearVariableGuid, {0x01, 0x00}, EFI_BUFFER_TOO_SMALL},
      {"two bytes of 0x01", true, gIpmiCmosClearVariableGuid, {0x01, 0x01}, EFI_BUFFER_TOO_SMALL},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Variables.Clear();
    if (Each.Present) {
      Variables.Add(kName, Each.Guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Each.Data);
    }
    EXPECT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_TRUE(Hw.PortLog().empty());
    ASSERT_EQ(Firmware.CallNames(), (std::vector<std::string>{"GetVariable"}));
    EXPECT_EQ(Firmware.Calls()[0].Result, Each.ReadStatus);
    EXPECT_TRUE(Variables.Writes().empty());
  }
}

// Hooks GetVariable directly, to see the call as the firmware receives it
// and to answer it in ways a well-behaved store would not.
struct RawRead {
  EFI_STATUS Answer = EFI_SUCCESS;
  UINT8 AnswerByte = 0x01;
  std::u16string Name;
  EFI_GUID Guid{};
  UINT32 *Attributes = nullptr;
  UINTN SizeIn = 0;
  UINT8 ByteIn = 0xEE;
  bool CacheFilled = false;
  bool TablesSet = false;
};
RawRead gRaw;

EFI_STATUS RawGetVariable(VOID *, CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes,
                          UINTN *DataSize, VOID *Data) {
  SimFirmware &Firmware = SimFirmware::Current();
  gRaw.Name = Name;
  gRaw.Guid = *Guid;
  gRaw.Attributes = Attributes;
  gRaw.SizeIn = *DataSize;
  gRaw.ByteIn = *static_cast<UINT8 *>(Data);
  gRaw.CacheFilled = mCachedSystemTable == Firmware.SystemTable() &&
                     mCachedBootServices == Firmware.BootServices() &&
                     mCachedRuntimeServices == Firmware.RuntimeServices() &&
                     mCachedImageHandle == Firmware.ImageHandle();
  gRaw.TablesSet = gImageHandle == Firmware.ImageHandle() && gST == Firmware.SystemTable() &&
                   gBS == Firmware.BootServices() && gRT == Firmware.RuntimeServices();
  *static_cast<UINT8 *>(Data) = gRaw.AnswerByte;
  *DataSize = 1;
  return gRaw.Answer;
}

TEST_F(CmosResetTest, ReadsOnceIntoAZeroedByteAfterStartUpAndTheCache) {
  gRaw = RawRead{};
  Firmware.SetGetVariableHandler(RawGetVariable, nullptr);
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(gRaw.Name, kName);
  EXPECT_EQ(gRaw.Guid, gIpmiCmosClearVariableGuid);
  EXPECT_EQ(gRaw.Attributes, nullptr);
  EXPECT_EQ(gRaw.SizeIn, 1u);
  EXPECT_EQ(gRaw.ByteIn, 0x00);
  EXPECT_TRUE(gRaw.TablesSet);
  EXPECT_TRUE(gRaw.CacheFilled);
  EXPECT_EQ(Hw.PortLog(), kClearWrites);
}

TEST_F(CmosResetTest, OnlyExactSuccessCountsEvenWithTheByteInPlace) {
  const EFI_STATUS Answers[] = {EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND,
                                (EFI_STATUS)4 /* EFI_WARN_BUFFER_TOO_SMALL */};
  Firmware.SetGetVariableHandler(RawGetVariable, nullptr);
  for (EFI_STATUS Answer : Answers) {
    SCOPED_TRACE(Answer);
    gRaw = RawRead{};
    gRaw.Answer = Answer;
    EXPECT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_TRUE(Hw.PortLog().empty());
    EXPECT_EQ(Firmware.CallNames(), (std::vector<std::string>{"GetVariable"}));
  }
}

}  // namespace
