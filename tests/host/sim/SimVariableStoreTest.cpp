// The simulated variable store answers by the UEFI GetVariable size rules;
// the CMOS clear tests rely on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFirmware.h"
#include "SimVariableStore.h"

namespace {

const EFI_GUID kGuid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

TEST(SimVariableStoreTest, GetVariableFollowsTheSizeRules) {
  SimFirmware Firmware;
  SimVariableStore Variables(Firmware);
  Variables.Add(u"Var", kGuid, kAttributes, {0x10, 0x20, 0x30});

  struct Case {
    const char *What;
    const char16_t *Name;
    bool NullGuid, NullSize, NullData;
    UINTN SizeIn;
    EFI_STATUS Status;
    UINTN SizeOut;
    bool AttributesSet;
    std::vector<UINT8> Bytes;  // the first three bytes of the buffer afterwards
  };
  const std::vector<UINT8> Untouched = {0xEE, 0xEE, 0xEE};
  const Case Cases[] = {
      {"exact size", u"Var", false, false, false, 3, EFI_SUCCESS, 3, true, {0x10, 0x20, 0x30}},
      {"larger buffer", u"Var", false, false, false, 8, EFI_SUCCESS, 3, true, {0x10, 0x20, 0x30}},
      {"one byte short", u"Var", false, false, false, 2, EFI_BUFFER_TOO_SMALL, 3, true, Untouched},
      {"size query", u"Var", false, false, true, 0, EFI_BUFFER_TOO_SMALL, 3, true, Untouched},
      {"no buffer", u"Var", false, false, true, 3, EFI_INVALID_PARAMETER, 3, false, Untouched},
      {"no name", nullptr, false, false, false, 3, EFI_INVALID_PARAMETER, 3, false, Untouched},
      {"no GUID", u"Var", true, false, false, 3, EFI_INVALID_PARAMETER, 3, false, Untouched},
      {"no size", u"Var", false, true, false, 3, EFI_INVALID_PARAMETER, 3, false, Untouched},
      {"other case", u"VAR", false, false, false, 3, EFI_NOT_FOUND, 3, false, Untouched},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    std::u16string Name = Each.Name != nullptr ? Each.Name : u"";
    EFI_GUID Guid = kGuid;
    UINT8 Buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    UINTN Size = Each.SizeIn;
    UINT32 Attributes = 0xDEAD;
    EFI_STATUS Status = Firmware.RuntimeServices()->GetVariable(
        Each.Name != nullptr ? Name.data() : nullptr, Each.NullGuid ? nullptr : &Guid,
        &Attributes, Each.NullSize ? nullptr : &Size, Each.NullData ? nullptr : Buffer);
    EXPECT_EQ(Status, Each.Status);
    EXPECT_EQ(Size, Each.NullSize ? Each.SizeIn : Each.SizeOut);
    EXPECT_EQ(Attributes, Each.AttributesSet ? kAttributes : 0xDEADu);
    EXPECT_EQ(std::vector<UINT8>(Buffer, Buffer + 3), Each.Bytes);
  }
  EXPECT_TRUE(Variables.Writes().empty());
}

TEST(SimVariableStoreTest, SetVariableIsRecordedAndApplied) {
  SimFirmware Firmware;
  SimVariableStore Variables(Firmware);
  EFI_GUID Guid = kGuid;
  char16_t Name[] = u"Var";
  UINT8 Byte = 0x01;
  EFI_RUNTIME_SERVICES *Rt = Firmware.RuntimeServices();

  EXPECT_EQ(Rt->SetVariable(Name, &Guid, kAttributes, 1, &Byte), EFI_SUCCESS);
  EXPECT_EQ(Variables.Find(u"Var", kGuid)->Data, std::vector<UINT8>{0x01});
  EXPECT_EQ(Rt->SetVariable(Name, &Guid, kAttributes, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Variables.Find(u"Var", kGuid), nullptr);
  EXPECT_EQ(Rt->SetVariable(Name, &Guid, kAttributes, 0, nullptr), EFI_NOT_FOUND);

  ASSERT_EQ(Variables.Writes().size(), 3u);
  EXPECT_EQ(Variables.Writes()[0].Variable.Data, std::vector<UINT8>{0x01});
  EXPECT_EQ(Variables.Writes()[0].Variable.Attributes, kAttributes);
  EXPECT_EQ(Variables.Writes()[2].Result, EFI_NOT_FOUND);
  EXPECT_EQ(Firmware.CallsTo("SetVariable").size(), 3u);
}

}  // namespace
