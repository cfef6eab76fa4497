// Assertions switched on for one test: a live SimFirmware and hardware, the
// boot-services table set, a debug service that records each assertion, and
// the property mask's assertion bit set until the object goes.
//
//   SimAssertionsOn On;
//   HobLibConstructor(On.Firmware.ImageHandle(), On.Firmware.SystemTable());
//   EXPECT_EQ(On.Debug.Asserts().size(), 1u);
#pragma once

#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Pcd.h>

#include "SimDebugService.h"
#include "SimFirmware.h"
#include "SimHardware.h"

struct SimAssertionsOn {
  SimFirmware Firmware;
  SimHardware Hw;
  SimDebugService Debug;
  UINT8 SavedMask;

  SimAssertionsOn() {
    ResetModuleState();
    UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    Debug.Install();
    SavedMask = PcdDebugPropertyMask;
    PcdDebugPropertyMask = DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED;
  }
  ~SimAssertionsOn() {
    PcdDebugPropertyMask = SavedMask;
    ResetModuleState();
  }
};
