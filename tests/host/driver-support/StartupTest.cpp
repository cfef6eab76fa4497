// The image start-up: constructors in order, the module entry's status
// returned unchanged, no revision check and no unload handler.
#include <Library/HobLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFirmware.h"
#include "SimHardware.h"

namespace {

std::vector<std::string> gOrder;
EFI_STATUS gEntryStatus = EFI_SUCCESS;
EFI_HANDLE gEntryHandle = nullptr;
EFI_SYSTEM_TABLE *gEntryTable = nullptr;

EFI_STATUS EFIAPI First(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gOrder.push_back("First");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Failing(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gOrder.push_back("Failing");
  return EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI Last(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gOrder.push_back("Last");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gOrder.push_back("ModuleEntry");
  gEntryHandle = ImageHandle;
  gEntryTable = SystemTable;
  return gEntryStatus;
}

const LIBRARY_CONSTRUCTOR kConstructors[] = {First, Failing, Last};
const DRIVER_IMAGE_STARTUP kImage = {0, 0, kConstructors, 3, nullptr, 0, ModuleEntry, nullptr};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModuleState();
    gOrder.clear();
    gEntryStatus = EFI_SUCCESS;
  }
  void TearDown() override { ResetModuleState(); }
  SimFirmware Firmware;
  SimHardware Hw;
};

TEST_F(StartupTest, ConstructorsRunInOrderThenTheModuleEntryWhateverTheirStatus) {
  EXPECT_EQ(ProcessDriverStartup(&kImage, Firmware.ImageHandle(), Firmware.SystemTable()),
            EFI_SUCCESS);
  EXPECT_EQ(gOrder, (std::vector<std::string>{"First", "Failing", "Last", "ModuleEntry"}));
  EXPECT_EQ(gEntryHandle, Firmware.ImageHandle());
  EXPECT_EQ(gEntryTable, Firmware.SystemTable());
  // Assertions are off: the failing constructor reports nothing anywhere.
  EXPECT_TRUE(Firmware.Calls().empty());
  EXPECT_TRUE(Hw.PortLog().empty());
}

TEST_F(StartupTest, ModuleEntryStatusIsReturnedUnchanged) {
  for (EFI_STATUS Status : {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, (EFI_STATUS)3}) {
    gEntryStatus = Status;
    EXPECT_EQ(ProcessDriverStartup(&kImage, Firmware.ImageHandle(), Firmware.SystemTable()),
              Status);
  }
}

TEST_F(StartupTest, NoRevisionCheckAndTheFirmwaresUnloadIsLeftAlone) {
  for (UINT32 Revision : {0u, 1u, (2u << 16) | 70}) {
    Firmware.SystemTable()->Hdr.Revision = Revision;
    EXPECT_EQ(ProcessDriverStartup(&kImage, Firmware.ImageHandle(), Firmware.SystemTable()),
              EFI_SUCCESS);
  }
  EXPECT_TRUE(Firmware.CallsTo("HandleProtocol").empty());
  EXPECT_EQ(Firmware.LoadedImage()->Unload, &SimFirmware::FirmwareUnload);
}

TEST_F(StartupTest, TableConstructorsSetThePointersFromTheSystemTable) {
  int HobList = 0;
  Firmware.AddConfigurationTable(&gEfiHobListGuid, &HobList);
  EXPECT_EQ(UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable()),
            EFI_SUCCESS);
  EXPECT_EQ(gImageHandle, Firmware.ImageHandle());
  EXPECT_EQ(gST, Firmware.SystemTable());
  EXPECT_EQ(gBS, Firmware.BootServices());
  EXPECT_EQ(gRT, nullptr);
  EXPECT_EQ(UefiRuntimeServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable()),
            EFI_SUCCESS);
  EXPECT_EQ(gRT, Firmware.RuntimeServices());
  EXPECT_EQ(HobLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(Firmware.Calls().empty());
}

}  // namespace
