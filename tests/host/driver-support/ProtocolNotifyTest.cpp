// RegisterProtocolNotifyEvent: the event it creates, what it registers, and
// when the firmware then runs the function.
#include <DriverSupport.h>

#include <gtest/gtest.h>

#include "SimFirmware.h"

namespace {

EFI_GUID kProtocol = {0x30CFE3E7, 0x3DE1, 0x4586, {0xBE, 0x20, 0xDE, 0xAB, 0xA1, 0xB3, 0xB7, 0x93}};
EFI_GUID kUnrelated = {0x12345678, 0x1, 0x2, {3, 3, 3, 3, 3, 3, 3, 3}};

int gRuns = 0;
VOID EFIAPI Notify(EFI_EVENT, VOID *) { gRuns++; }

class ProtocolNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModuleState();
    gRuns = 0;
    InitServiceTableCache(Firmware.ImageHandle(), Firmware.SystemTable());
  }
  void TearDown() override { ResetModuleState(); }
  SimFirmware Firmware;
  int Context = 0;
  int Interface = 0;
};

TEST_F(ProtocolNotifyTest, CreatesACallbackEventAndRegistersIt) {
  EFI_EVENT Event = nullptr;
  VOID *Registration = nullptr;
  EXPECT_EQ(RegisterProtocolNotifyEvent(&kProtocol, Notify, &Context, &Event, &Registration),
            EFI_SUCCESS);

  ASSERT_EQ(Firmware.CallNames(),
            (std::vector<std::string>{"CreateEvent", "RegisterProtocolNotify"}));
  const SimCall &Create = Firmware.Calls()[0];
  EXPECT_EQ(Create.Args, (std::vector<UINT64>{0x200, 8, (UINT64)(uintptr_t)&Notify,
                                             (UINT64)(uintptr_t)&Context,
                                             (UINT64)(uintptr_t)&Event}));
  const SimCall &Register = Firmware.Calls()[1];
  EXPECT_TRUE(Register.Guid == kProtocol);
  EXPECT_EQ(Register.Args, (std::vector<UINT64>{(UINT64)(uintptr_t)Event,
                                               (UINT64)(uintptr_t)&Registration}));
  EXPECT_NE(Registration, nullptr);
  EXPECT_EQ(gRuns, 0);  // not signalled at registration
}

TEST_F(ProtocolNotifyTest, RunsOnceForEachLaterInstallAtCallbackWithItsContext) {
  Firmware.InstallProtocol(&kProtocol, &Interface);  // before: never runs for it
  EFI_EVENT Event = nullptr;
  VOID *Registration = nullptr;
  ASSERT_EQ(RegisterProtocolNotifyEvent(&kProtocol, Notify, &Context, &Event, &Registration),
            EFI_SUCCESS);
  EXPECT_EQ(gRuns, 0);

  Firmware.InstallProtocol(&kUnrelated, &Interface);
  EXPECT_EQ(gRuns, 0);
  EFI_HANDLE Handle = Firmware.InstallProtocol(&kProtocol, &Interface);
  EXPECT_EQ(gRuns, 1);
  int Other = 0;
  Firmware.ReinstallProtocol(Handle, &kProtocol, &Other);
  EXPECT_EQ(gRuns, 2);

  ASSERT_EQ(Firmware.Notifications().size(), 2u);
  for (const auto &Run : Firmware.Notifications()) {
    EXPECT_EQ(Run.Event, Event);
    EXPECT_EQ(Run.Tpl, TPL_CALLBACK);
    EXPECT_EQ(Run.Context, &Context);
  }
}

TEST_F(ProtocolNotifyTest, CreateEventFailureIsReturnedAndNothingIsRegistered) {
  Firmware.FailService(SimService::CreateEvent, EFI_OUT_OF_RESOURCES);
  EFI_EVENT Event = nullptr;
  VOID *Registration = &Registration;
  EXPECT_EQ(RegisterProtocolNotifyEvent(&kProtocol, Notify, nullptr, &Event, &Registration),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Firmware.CallNames(), (std::vector<std::string>{"CreateEvent"}));
  EXPECT_EQ(Registration, &Registration);
}

TEST_F(ProtocolNotifyTest, RegisterFailureIsReturnedAndTheEventStaysOpen) {
  Firmware.FailService(SimService::RegisterProtocolNotify, EFI_INVALID_PARAMETER);
  EFI_EVENT Event = nullptr;
  VOID *Registration = nullptr;
  EXPECT_EQ(RegisterProtocolNotifyEvent(&kProtocol, Notify, nullptr, &Event, &Registration),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Firmware.Events().count(Event), 1u);
  EXPECT_TRUE(Firmware.CallsTo("CloseEvent").empty());
}

}  // namespace
