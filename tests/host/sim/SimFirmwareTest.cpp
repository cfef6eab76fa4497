// The simulated firmware every host test and both fuzzers rest on: event
// dispatch and the TPL rules, failure injection, the configuration table,
// and the services it does not model.
#include <Library/UefiBootServicesTableLib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFirmware.h"

namespace {

using Names = std::vector<std::string>;

// What each notification function saw: its name and the TPL it ran at.
struct NotifyRun {
  std::string Name;
  EFI_TPL Tpl;
  bool operator==(const NotifyRun &Other) const { return Name == Other.Name && Tpl == Other.Tpl; }
};
std::ostream &operator<<(std::ostream &Out, const NotifyRun &R) { return Out << R.Name << "@" << R.Tpl; }

std::vector<NotifyRun> gRuns;

struct Listener {
  std::string Name;
  EFI_EVENT SignalInside = nullptr;  // signalled from inside this function
};

VOID EFIAPI Record(EFI_EVENT, VOID *Context) {
  auto *Self = (Listener *)Context;
  gRuns.push_back({Self->Name, SimFirmware::Current().CurrentTpl()});
  if (Self->SignalInside != nullptr) {
    gBS->SignalEvent(Self->SignalInside);
    gRuns.push_back({Self->Name + " after signal", SimFirmware::Current().CurrentTpl()});
  }
}

class SimFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModuleState();
    gBS = Firmware.BootServices();
    gRuns.clear();
  }
  void TearDown() override { ResetModuleState(); }

  EFI_EVENT Event(EFI_TPL Tpl, Listener *Context) {
    EFI_EVENT New = nullptr;
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, Record, Context, &New), EFI_SUCCESS);
    return New;
  }

  SimFirmware Firmware;
};

TEST_F(SimFirmwareTest, PendingEventsRunHighestTplFirstThenInSignalOrder) {
  Listener A{"A"}, B{"B"}, C{"C"};
  EFI_EVENT EventA = Event(TPL_CALLBACK, &A), EventB = Event(TPL_NOTIFY, &B),
            EventC = Event(TPL_CALLBACK, &C);
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  // Signalled in the order C, A, B, C: all held back at TPL_NOTIFY.
  gBS->SignalEvent(EventC);
  gBS->SignalEvent(EventA);
  gBS->SignalEvent(EventB);
  gBS->SignalEvent(EventC);  // already pending: runs once
  EXPECT_TRUE(gRuns.empty());
  gBS->RestoreTPL(Old);
  // The dispatch happens on RestoreTPL, each function at its own TPL.
  EXPECT_EQ(gRuns, (std::vector<NotifyRun>{{"B", TPL_NOTIFY}, {"C", TPL_CALLBACK}, {"A", TPL_CALLBACK}}));
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(Firmware.Notifications().size(), 3u);
  EXPECT_EQ(Firmware.Notifications()[0].Context, &B);
  EXPECT_FALSE(Firmware.TplRuleBroken());
}

TEST_F(SimFirmwareTest, RestoreRunsOnlyWhatIsAboveTheRestoredTpl) {
  Listener A{"A"}, B{"B"};
  EFI_EVENT EventA = Event(TPL_CALLBACK, &A), EventB = Event(TPL_NOTIFY, &B);
  gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->SignalEvent(EventA);
  gBS->SignalEvent(EventB);
  gBS->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(gRuns, (std::vector<NotifyRun>{{"B", TPL_NOTIFY}}));
  gBS->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(gRuns, (std::vector<NotifyRun>{{"B", TPL_NOTIFY}, {"A", TPL_CALLBACK}}));
  EXPECT_EQ(Firmware.CallNames(),
            (Names{"CreateEvent", "CreateEvent", "RaiseTPL", "SignalEvent", "SignalEvent",
                   "RestoreTPL", "RestoreTPL"}));
}

TEST_F(SimFirmwareTest, ASignalFromInsideANotificationNestsOnlyAHigherTpl) {
  Listener High{"high"}, Same{"same"}, Outer{"outer"};
  EFI_EVENT EventHigh = Event(TPL_NOTIFY, &High), EventSame = Event(TPL_CALLBACK, &Same);
  Outer.SignalInside = EventHigh;
  gBS->SignalEvent(Event(TPL_CALLBACK, &Outer));
  EXPECT_EQ(gRuns, (std::vector<NotifyRun>{{"outer", TPL_CALLBACK},
                                     {"high", TPL_NOTIFY},
                                     {"outer after signal", TPL_CALLBACK}}));
  gRuns.clear();
  Outer.SignalInside = EventSame;
  gBS->SignalEvent(Event(TPL_CALLBACK, &Outer));
  EXPECT_EQ(gRuns, (std::vector<NotifyRun>{{"outer", TPL_CALLBACK},
                                     {"outer after signal", TPL_CALLBACK},
                                     {"same", TPL_CALLBACK}}));
}

TEST_F(SimFirmwareTest, ProtocolNotificationRunsForLaterInstallsOnly) {
  static EFI_GUID Watched = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
  int First = 0, Second = 0;
  Firmware.InstallProtocol(&Watched, &First);  // before the registration
  Listener A{"A"};
  EFI_EVENT EventA = Event(TPL_CALLBACK, &A);
  VOID *Registration = nullptr;
  ASSERT_EQ(gBS->RegisterProtocolNotify(&Watched, EventA, &Registration), EFI_SUCCESS);
  EXPECT_TRUE(gRuns.empty());
  Firmware.InstallProtocol(&Watched, &Second);
  EFI_HANDLE Handle = Firmware.HandlesWith(&Watched).back();
  EXPECT_EQ(Firmware.ReinstallProtocol(Handle, &Watched, &First), EFI_SUCCESS);
  EXPECT_EQ(gRuns, (std::vector<NotifyRun>{{"A", TPL_CALLBACK}, {"A", TPL_CALLBACK}}));
}

TEST(SimFirmwareTplTest, RaiseMayNotLowerAndRestoreMayNotRaise) {
  struct Case {
    const char *Name;
    std::vector<std::pair<bool, EFI_TPL>> Steps;  // true: RaiseTPL, false: RestoreTPL
    bool Broken;
  };
  const Case Cases[] = {
      {"raise and restore", {{true, TPL_NOTIFY}, {false, TPL_APPLICATION}}, false},
      {"raise to the same TPL", {{true, TPL_APPLICATION}}, false},
      {"raise to a lower TPL", {{true, TPL_NOTIFY}, {true, TPL_CALLBACK}}, true},
      {"restore to a higher TPL", {{false, TPL_CALLBACK}}, true},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SimFirmware Firmware;
    EFI_BOOT_SERVICES *Boot = Firmware.BootServices();
    for (const auto &Step : Case.Steps) {
      if (Step.first) {
        Boot->RaiseTPL(Step.second);
      } else {
        Boot->RestoreTPL(Step.second);
      }
    }
    EXPECT_EQ(Firmware.TplRuleBroken(), Case.Broken);
    EXPECT_EQ(Firmware.CurrentTpl(), Case.Steps.back().second);
  }
}

TEST_F(SimFirmwareTest, CreateEventRejectsWhatUefiRejects) {
  Listener A{"A"};
  EFI_EVENT New = nullptr;
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Record, &A, &New),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Record, &A, &New),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, &A, &New),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &A, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(New, nullptr);
  EXPECT_TRUE(Firmware.Events().empty());
}

TEST_F(SimFirmwareTest, InjectedFailuresLastTheirCountOrForEver) {
  static EFI_GUID Guid = {0x0A0B0C0D, 0x1, 0x2, {1, 1, 1, 1, 1, 1, 1, 1}};
  int Interface = 0;
  Firmware.InstallProtocol(&Guid, &Interface);
  auto Locate = [&] {
    VOID *Found = nullptr;
    return gBS->LocateProtocol(&Guid, nullptr, &Found);
  };

  Firmware.FailService(SimService::LocateProtocol, EFI_DEVICE_ERROR, 2);
  EXPECT_EQ(Locate(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Locate(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Locate(), EFI_SUCCESS);

  Firmware.FailService(SimService::LocateProtocol, EFI_NOT_FOUND, 0);  // every later call
  for (int Call = 0; Call < 5; Call++) {
    EXPECT_EQ(Locate(), EFI_NOT_FOUND);
  }
  Firmware.FailService(SimService::LocateProtocol, EFI_OUT_OF_RESOURCES, 1);  // replaces it
  EXPECT_EQ(Locate(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Locate(), EFI_SUCCESS);

  // An injection for one service leaves the others alone; every call is logged
  // with what it returned.
  Firmware.FailService(SimService::CreateEvent, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Locate(), EFI_SUCCESS);
  auto Calls = Firmware.CallsTo("LocateProtocol");
  ASSERT_EQ(Calls.size(), 11u);
  EXPECT_EQ(Calls[0].Result, EFI_DEVICE_ERROR);
  EXPECT_EQ(Calls[3].Result, EFI_NOT_FOUND);
  EXPECT_TRUE(Calls[0].Guid == Guid);
}

TEST_F(SimFirmwareTest, AllocationFailureByOrdinalOnceOrFromThenOn) {
  auto Allocate = [&] {
    VOID *Buffer = nullptr;
    EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, 16, &Buffer);
    if (!EFI_ERROR(Status)) {
      gBS->FreePool(Buffer);
    }
    return Status;
  };
  Firmware.FailAllocation(2);
  EXPECT_EQ(Allocate(), EFI_SUCCESS);
  EXPECT_EQ(Allocate(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Allocate(), EFI_SUCCESS);

  Firmware.FailAllocation(5, true);  // ordinals count over the instance's life
  EXPECT_EQ(Allocate(), EFI_SUCCESS);
  for (int Call = 0; Call < 3; Call++) {
    EXPECT_EQ(Allocate(), EFI_OUT_OF_RESOURCES);
  }
  EXPECT_EQ(Firmware.TotalAllocations(), 7u);
  EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
  EXPECT_EQ(Firmware.PeakAllocations(), 1u);
}

TEST_F(SimFirmwareTest, PoolBuffersAreFilledAndFreesChecked) {
  UINT8 *Buffer = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, (VOID **)&Buffer), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], 0xAF);  // not zero: a caller that forgets to clear shows
  EXPECT_EQ(Firmware.PoolBytesFrom(Buffer + 3), 5u);
  EXPECT_EQ(Firmware.PoolBytesFrom(Buffer + 8), 0u);
  EXPECT_EQ(gBS->FreePool(Buffer), EFI_SUCCESS);
  EXPECT_FALSE(Firmware.BadFreeSeen());
  EXPECT_EQ(gBS->FreePool(Buffer), EFI_INVALID_PARAMETER);  // twice
  EXPECT_TRUE(Firmware.BadFreeSeen());
}

TEST_F(SimFirmwareTest, ConfigurationTableEntryIsReplacedByGuid) {
  static EFI_GUID First = {0x1, 0x1, 0x1, {1}}, Second = {0x2, 0x2, 0x2, {2}};
  int A = 0, B = 0, C = 0;
  EFI_SYSTEM_TABLE *Table = Firmware.SystemTable();
  EXPECT_EQ(Table->NumberOfTableEntries, 0u);
  Firmware.AddConfigurationTable(&First, &A);
  EXPECT_EQ(gBS->InstallConfigurationTable(&Second, &B), EFI_SUCCESS);
  Firmware.AddConfigurationTable(&First, &C);  // same GUID: replaced in place
  ASSERT_EQ(Table->NumberOfTableEntries, 2u);
  EXPECT_TRUE(Table->ConfigurationTable[0].VendorGuid == First);
  EXPECT_EQ(Table->ConfigurationTable[0].VendorTable, &C);
  EXPECT_TRUE(Table->ConfigurationTable[1].VendorGuid == Second);
  EXPECT_EQ(Table->ConfigurationTable[1].VendorTable, &B);
  EXPECT_EQ(Firmware.CallNames(), (Names{"InstallConfigurationTable"}));
}

TEST_F(SimFirmwareTest, UnmodelledServicesLogTheirOwnNames) {
  using Unmodelled = EFI_STATUS(EFIAPI *)();
  auto Slot = [](const void *Table, size_t Offset) {
    return *(const Unmodelled *)((const UINT8 *)Table + Offset);
  };
  const EFI_BOOT_SERVICES *Boot = Firmware.BootServices();
  const EFI_RUNTIME_SERVICES *Runtime = Firmware.RuntimeServices();
  struct Case {
    const void *Table;
    size_t Offset;
    const char *Name;
  };
  const Case Cases[] = {
      {Boot, OFFSET_OF(EFI_BOOT_SERVICES, AllocatePages), "AllocatePages"},
      {Boot, OFFSET_OF(EFI_BOOT_SERVICES, SetWatchdogTimer), "SetWatchdogTimer"},
      {Boot, OFFSET_OF(EFI_BOOT_SERVICES, OpenProtocol), "OpenProtocol"},
      {Boot, OFFSET_OF(EFI_BOOT_SERVICES, CreateEventEx), "CreateEventEx"},
      {Runtime, OFFSET_OF(EFI_RUNTIME_SERVICES, GetTime), "GetTime"},
      {Runtime, OFFSET_OF(EFI_RUNTIME_SERVICES, ResetSystem), "ResetSystem"},
      {Runtime, OFFSET_OF(EFI_RUNTIME_SERVICES, QueryVariableInfo), "QueryVariableInfo"},
  };
  Names Expected;
  for (const auto &Case : Cases) {
    EXPECT_EQ(Slot(Case.Table, Case.Offset)(), EFI_UNSUPPORTED) << Case.Name;
    Expected.push_back(Case.Name);
  }
  EXPECT_EQ(Firmware.CallNames(), Expected);
  EXPECT_EQ(Boot->Reserved, nullptr);
}

TEST_F(SimFirmwareTest, StallReturnsAtOnceAndSumsTheTimeAskedFor) {
  EXPECT_EQ(Firmware.BootServices()->Stall(50), EFI_SUCCESS);
  EXPECT_EQ(Firmware.BootServices()->Stall(1000), EFI_SUCCESS);
  EXPECT_EQ(Firmware.StalledMicroseconds(), 1050u);
  EXPECT_EQ(Firmware.CallNames(), (Names{"Stall", "Stall"}));
  EXPECT_EQ(Firmware.Calls()[1].Args, (std::vector<UINT64>{1000}));
}

TEST(SimFirmwareDeathTest, ASecondLiveInstanceIsRefused) {
  SimFirmware Firmware;
  EXPECT_DEATH(SimFirmware Second, "a second instance while one is live");
}

}  // namespace
