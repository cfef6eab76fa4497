#include <DriverSupport.h>

#include <gtest/gtest.h>

#include "SimFirmware.h"

namespace {

TEST(ServiceTableCacheTest, FirstCallFillsAndLaterCallsChangeNothing) {
  ResetModuleState();
  EFI_RUNTIME_SERVICES Runtime{};
  EFI_BOOT_SERVICES Boot{};
  EFI_SYSTEM_TABLE First{};
  First.BootServices = &Boot;
  First.RuntimeServices = &Runtime;
  EFI_SYSTEM_TABLE Second{};
  EFI_BOOT_SERVICES OtherBoot{};
  Second.BootServices = &OtherBoot;
  int Image1 = 0, Image2 = 0;

  EXPECT_EQ(mCachedSystemTable, nullptr);
  InitServiceTableCache(&Image1, &First);
  InitServiceTableCache(&Image2, &Second);

  EXPECT_EQ(mCachedSystemTable, &First);
  EXPECT_EQ(mCachedBootServices, &Boot);
  EXPECT_EQ(mCachedRuntimeServices, &Runtime);
  EXPECT_EQ(mCachedImageHandle, &Image1);
  ResetModuleState();
}

}  // namespace
