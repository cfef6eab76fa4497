// Configuration-table and GUID HOB look-ups.
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "SimAssertions.h"
#include "SimDebugService.h"
#include "SimFirmware.h"
#include "SimHardware.h"

namespace {

EFI_GUID kWanted = {0x03EB1D90, 0xCE14, 0x40D8, {0xA6, 0xBA, 0x10, 0x3A, 0x8D, 0x7B, 0xD3, 0x2D}};
EFI_GUID kOther = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

void AppendHob(std::vector<UINT8> &List, UINT16 Type, UINT16 Length, const EFI_GUID *Name) {
  size_t At = List.size();
  List.resize(At + Length, 0);
  std::memcpy(&List[At], &Type, 2);
  std::memcpy(&List[At + 2], &Length, 2);
  if (Name != nullptr) {
    std::memcpy(&List[At + 8], Name, sizeof(EFI_GUID));
  }
}

TEST(HobLibTest, FindsTheFirstGuidHobWithThatNamePassingOtherHobs) {
  std::vector<UINT8> List;
  AppendHob(List, 0x0003, 48, nullptr);                      // a resource HOB
  AppendHob(List, EFI_HOB_TYPE_GUID_EXTENSION, 32, &kOther);
  AppendHob(List, 0x0002, 24, nullptr);                      // wanted GUID bytes in no GUID HOB
  std::memcpy(&List[List.size() - 16], &kWanted, 16);
  AppendHob(List, EFI_HOB_TYPE_GUID_EXTENSION, 40, &kWanted);
  AppendHob(List, EFI_HOB_TYPE_GUID_EXTENSION, 40, &kWanted);
  AppendHob(List, EFI_HOB_TYPE_END_OF_HOB_LIST, 8, nullptr);

  EXPECT_EQ(GetNextGuidHob(&kWanted, List.data()), List.data() + 48 + 32 + 24);
  EXPECT_EQ(GetNextGuidHob(&kOther, List.data()), List.data() + 48);
}

TEST(HobLibTest, StopsAtTheEndOfTheList) {
  std::vector<UINT8> List;
  AppendHob(List, EFI_HOB_TYPE_GUID_EXTENSION, 32, &kOther);
  AppendHob(List, EFI_HOB_TYPE_END_OF_HOB_LIST, 8, nullptr);
  AppendHob(List, EFI_HOB_TYPE_GUID_EXTENSION, 32, &kWanted);  // beyond the end
  EXPECT_EQ(GetNextGuidHob(&kWanted, List.data()), nullptr);
}

TEST(HobLibTest, AHobTooShortToStepOverEndsTheSearch) {
  for (UINT16 Length : {0, 7}) {
    std::vector<UINT8> List;
    AppendHob(List, EFI_HOB_TYPE_GUID_EXTENSION, 32, &kOther);
    AppendHob(List, 0x0003, 8, nullptr);
    std::memcpy(&List[List.size() - 6], &Length, 2);  // HobLength of that HOB
    AppendHob(List, EFI_HOB_TYPE_GUID_EXTENSION, 32, &kWanted);
    AppendHob(List, EFI_HOB_TYPE_END_OF_HOB_LIST, 8, nullptr);
    EXPECT_EQ(GetNextGuidHob(&kWanted, List.data()), nullptr) << Length;
  }
}

TEST(HobLibTest, ConfigurationTableLookup) {
  SimFirmware Firmware;
  ResetModuleState();
  UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  int Table = 0;
  VOID *Found = &Found;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Found, nullptr);

  Firmware.AddConfigurationTable(&kOther, nullptr);
  Firmware.AddConfigurationTable(&gEfiHobListGuid, &Table);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Table);
  // The HOB list constructor succeeds either way.
  EXPECT_EQ(HobLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS);
  ResetModuleState();
}

// With assertions on, the constructor checks one thing: that the list was
// found. A missing list gives that one report and no other, and the
// constructor still succeeds.
TEST(HobLibTest, ConstructorAssertsOnlyThatTheListWasFound) {
  SimAssertionsOn On;
  SimFirmware &Firmware = On.Firmware;
  SimDebugService &Debug = On.Debug;
  On.Hw.Cmos[0x55] = 0x3D;  // messages would show too

  EXPECT_EQ(HobLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(Debug.Asserts().size(), 1u);
  EXPECT_EQ(Debug.Asserts()[0].Description, "mHobList != ((void *) 0)");
  EXPECT_TRUE(Debug.Messages().empty());

  int Table = 0;
  Firmware.AddConfigurationTable(&gEfiHobListGuid, &Table);
  EXPECT_EQ(HobLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Debug.Asserts().size(), 1u);
}

}  // namespace
