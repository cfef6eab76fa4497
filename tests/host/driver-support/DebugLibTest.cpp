// The debug library: the CMOS gate at every call site, the one-time service
// lookup and its TPL test, the level masks, and the assertion path.
#include <DebugServiceProtocol.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimDebugService.h"
#include "SimFirmware.h"
#include "SimHardware.h"

namespace {

using Names = std::vector<std::string>;

std::vector<SimPortAccess> GateRead(UINT8 Value) {
  return {{true, 0x70, 0x55}, {false, 0x71, Value}};
}

class DebugLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModuleState();
    UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    Hw.Cmos[0x55] = 0x3D;
  }
  void TearDown() override {
    PcdDebugPropertyMask = 0x2E;
    ResetModuleState();
  }
  // Forgets the cached service and what was logged, as a fresh image would.
  void Restart() {
    mDebugService = nullptr;
    Firmware.ClearCalls();
    Hw.ClearPortLog();
    Debug.Clear();
  }
  size_t Lookups() const { return Firmware.CallsTo("LocateProtocol").size(); }

  SimFirmware Firmware;
  SimHardware Hw;
  SimDebugService Debug;
};

TEST_F(DebugLibTest, GateOpenMessageGoesOutOnceWithItsLevelFormatAndArguments) {
  Debug.Install();
  Firmware.ClearCalls();
  DEBUG((DEBUG_INFO, "%a: %d %X %02X %r\n", "Fn", (UINTN)300, (UINTN)0xA5, (UINTN)4,
         EFI_NOT_FOUND));

  EXPECT_EQ(Hw.PortLog(), GateRead(0x3D));
  ASSERT_EQ(Firmware.CallNames(),
            (Names{"RaiseTPL", "RestoreTPL", "LocateProtocol", "DebugService.Print"}));
  EXPECT_EQ(Firmware.Calls()[0].Args, (std::vector<UINT64>{TPL_HIGH_LEVEL}));
  EXPECT_EQ(Firmware.Calls()[1].Args, (std::vector<UINT64>{TPL_APPLICATION}));
  EXPECT_TRUE(Firmware.Calls()[2].Guid == gDebugServiceProtocolGuid);
  EXPECT_EQ(mDebugService, &Debug.Protocol);

  ASSERT_EQ(Debug.Messages().size(), 1u);
  const SimDebugMessage &Message = Debug.Messages()[0];
  EXPECT_EQ(Message.Level, DEBUG_INFO);
  EXPECT_EQ(Message.Format, "%a: %d %X %02X %r\n");
  EXPECT_EQ(Message.Args, (SimDebugArgs{"Fn", 300, 0xA5, 4, EFI_NOT_FOUND}));
  EXPECT_EQ(Message.Text, "Fn: 300 A5 04 Not Found\n");

  // Cached: the next message makes no lookup.
  Firmware.ClearCalls();
  DEBUG((DEBUG_ERROR, "again\n"));
  EXPECT_EQ(Firmware.CallNames(), (Names{"DebugService.Print"}));
  EXPECT_EQ(Debug.Messages().back().Level, DEBUG_ERROR);
}

TEST_F(DebugLibTest, GateClosedNoServiceLookupAndArgumentsNotEvaluated) {
  Debug.Install();
  Firmware.ClearCalls();
  for (UINT8 Value : {0x00, 0x3C, 0xBD}) {
    Hw.Cmos[0x55] = Value;
    Hw.ClearPortLog();
    int Evaluated = 0;
    DEBUG((DEBUG_ERROR, "%d\n", (UINTN)++Evaluated));
    EXPECT_EQ(Hw.PortLog(), GateRead(Value)) << (int)Value;
    EXPECT_EQ(Evaluated, 0);
  }
  EXPECT_TRUE(Firmware.Calls().empty());
  EXPECT_TRUE(Debug.Messages().empty());
  EXPECT_EQ(mDebugService, nullptr);
}

TEST_F(DebugLibTest, GateIsReadAfreshAtEveryMessage) {
  Debug.Install();
  for (UINT8 Value : {0x3D, 0x00, 0x3D}) {
    Hw.Cmos[0x55] = Value;
    DEBUG((DEBUG_INFO, "gate %X\n", (UINTN)Value));
  }
  std::vector<SimPortAccess> Expected;
  for (UINT8 Value : {0x3D, 0x00, 0x3D}) {
    auto Pair = GateRead(Value);
    Expected.insert(Expected.end(), Pair.begin(), Pair.end());
  }
  EXPECT_EQ(Hw.PortLog(), Expected);  // the index is never put back
  EXPECT_EQ(Debug.Texts(), (Names{"gate 3D\n", "gate 3D\n"}));
}

TEST_F(DebugLibTest, ServiceAbsentAtFirstIsLookedUpAgainUntilFound) {
  DEBUG((DEBUG_INFO, "lost\n"));
  EXPECT_EQ(Firmware.CallNames(), (Names{"RaiseTPL", "RestoreTPL", "LocateProtocol"}));
  EXPECT_EQ(Firmware.Calls()[2].Result, EFI_NOT_FOUND);
  EXPECT_EQ(mDebugService, nullptr);

  Debug.Install();
  Firmware.ClearCalls();
  DEBUG((DEBUG_INFO, "found\n"));
  DEBUG((DEBUG_INFO, "cached\n"));
  EXPECT_EQ(Firmware.CallNames(), (Names{"RaiseTPL", "RestoreTPL", "LocateProtocol",
                                         "DebugService.Print", "DebugService.Print"}));
  EXPECT_EQ(Debug.Texts(), (Names{"found\n", "cached\n"}));
}

TEST_F(DebugLibTest, LookupOnlyAtNotifyOrBelow) {
  Debug.Install();
  const struct {
    EFI_TPL Tpl;
    bool LookedUp;
  } Cases[] = {{TPL_APPLICATION, true}, {TPL_CALLBACK, true}, {TPL_NOTIFY, true},
               {TPL_NOTIFY + 1, false}, {TPL_HIGH_LEVEL, false}};
  for (const auto &Case : Cases) {
    Restart();
    Firmware.SetTpl(Case.Tpl);
    DEBUG((DEBUG_INFO, "at tpl\n"));
    EXPECT_EQ(Lookups(), Case.LookedUp ? 1u : 0u) << Case.Tpl;
    EXPECT_EQ(Debug.Messages().size(), Case.LookedUp ? 1u : 0u) << Case.Tpl;
    EXPECT_EQ(Firmware.CurrentTpl(), Case.Tpl);  // restored
    EXPECT_FALSE(Firmware.TplRuleBroken());
  }

  // Once found at TPL_CALLBACK, a message at TPL_HIGH_LEVEL goes out with no
  // boot service at all.
  Restart();
  Firmware.SetTpl(TPL_CALLBACK);
  DEBUG((DEBUG_INFO, "found\n"));
  Firmware.SetTpl(TPL_HIGH_LEVEL);
  Firmware.ClearCalls();
  DEBUG((DEBUG_INFO, "high\n"));
  EXPECT_EQ(Firmware.CallNames(), (Names{"DebugService.Print"}));
  EXPECT_EQ(Debug.Messages().back().Tpl, TPL_HIGH_LEVEL);
}

TEST_F(DebugLibTest, LevelMasksAtTheCallSiteAndInDebugPrint) {
  Debug.Install();
  const struct {
    UINTN Level;
    bool CallSitePasses;   // FixedDebugPrintErrorLevel 0xFFFFFFFF
    bool Printed;          // DebugPrintErrorLevel 0x80000046 too
  } Cases[] = {
      {DEBUG_INFO, true, true},          {DEBUG_ERROR, true, true},
      {0x80000040, true, true},          {0x02, true, true},
      {0x08, true, false},               {0, false, false},
      {1ULL << 32, false, false},        {(1ULL << 40) | DEBUG_INFO, true, true},
  };
  for (const auto &Case : Cases) {
    Restart();
    EXPECT_EQ(DebugPrintLevelEnabled(Case.Level), Case.CallSitePasses) << Case.Level;
    DEBUG((Case.Level, "level\n"));
    // The lookup comes before DebugPrint's own level test.
    EXPECT_EQ(Lookups(), Case.CallSitePasses ? 1u : 0u) << Case.Level;
    ASSERT_EQ(Debug.Messages().size(), Case.Printed ? 1u : 0u) << Case.Level;
    if (Case.Printed) {
      EXPECT_EQ(Debug.Messages()[0].Level, Case.Level);  // unchanged
    }
  }
  // Bits above 31 alone are dropped by DebugPrint as well.
  Restart();
  DebugPrint(1ULL << 32, "high bits\n");
  EXPECT_EQ(Lookups(), 1u);
  EXPECT_TRUE(Debug.Messages().empty());
}

TEST_F(DebugLibTest, ServiceReceivesEightByteSlots) {
  Debug.Install();
  // A 32-bit conversion reads only the low half of its slot.
  DebugPrint(DEBUG_INFO, "%d %X %02X %lX %a %p\n", 0xDEADBEEF0000012CULL, 0x12345678000000A5ULL,
             0xFFFFFFFF00000004ULL, 0x123456789AULL, "Fn", (VOID *)0x1000);
  ASSERT_EQ(Debug.Messages().size(), 1u);
  EXPECT_EQ(Debug.Messages()[0].Args, (SimDebugArgs{300, 0xA5, 4, 0x123456789AULL, "Fn", 0x1000}));
  EXPECT_EQ(Debug.Messages()[0].Slots[0], 0xDEADBEEF0000012CULL);
  EXPECT_EQ(Debug.Messages()[0].Text, "300 A5 04 123456789A Fn 0000000000001000\n");
}

TEST_F(DebugLibTest, AssertionsAreOffInTheBuild) {
  Debug.Install();
  Firmware.ClearCalls();
  int Evaluated = 0;
  EXPECT_FALSE(DebugAssertEnabled());
  ASSERT(++Evaluated == 0);
  ASSERT_EFI_ERROR(EFI_NOT_FOUND);
  EXPECT_EQ(Evaluated, 0);
  EXPECT_TRUE(Hw.PortLog().empty());
  EXPECT_TRUE(Firmware.Calls().empty());
  EXPECT_EQ(Hw.Breakpoints + Hw.DeadLoops, 0u);
}

TEST_F(DebugLibTest, FailingAssertEfiErrorPrintsReportsThenTrapsOrHalts) {
  const struct {
    UINT8 Mask;
    unsigned Breakpoints, DeadLoops;
  } Cases[] = {{0x21, 0, 1}, {0x31, 1, 0}, {0x11, 1, 0}, {0x01, 0, 0}, {0x2F, 0, 1}};
  Debug.Install();
  for (const auto &Case : Cases) {
    Restart();
    Hw.Breakpoints = Hw.DeadLoops = 0;
    PcdDebugPropertyMask = Case.Mask;
    EFI_STATUS Status = EFI_NOT_FOUND;
    UINTN Line = __LINE__ + 1;
    ASSERT_EFI_ERROR(Status);

    ASSERT_EQ(Debug.Messages().size(), 1u);
    const SimDebugMessage &Message = Debug.Messages()[0];
    EXPECT_EQ(Message.Level, DEBUG_ERROR);
    EXPECT_EQ(Message.Format, "\nASSERT_EFI_ERROR (Status = %r)\n");
    EXPECT_EQ(Message.Args, (SimDebugArgs{EFI_NOT_FOUND}));
    EXPECT_EQ(Message.Text, "\nASSERT_EFI_ERROR (Status = Not Found)\n");
    ASSERT_EQ(Debug.Asserts().size(), 1u);
    const SimDebugAssert &Report = Debug.Asserts()[0];
    EXPECT_NE(Report.FileName.find("DebugLibTest.cpp"), std::string::npos);
    EXPECT_EQ(Report.LineNumber, Line);
    EXPECT_EQ(Report.Description, "!(((INTN)(RETURN_STATUS)(Status)) < 0)");
    // The message comes first, then the report, then the trap or halt.
    std::vector<std::string> Calls = Firmware.CallNames();
    EXPECT_EQ(Names(Calls.end() - 2, Calls.end()),
              (Names{"DebugService.Print", "DebugService.Assert"}));
    EXPECT_EQ(Hw.Breakpoints, Case.Breakpoints) << (int)Case.Mask;
    EXPECT_EQ(Hw.DeadLoops, Case.DeadLoops) << (int)Case.Mask;
  }
}

TEST_F(DebugLibTest, AssertionReportWithGateClosedStillReportsAndHalts) {
  PcdDebugPropertyMask = 0x21;
  Debug.Install();
  // Gate closed: no message, but the report and the halt still happen.
  Hw.Cmos[0x55] = 0;
  ASSERT_EFI_ERROR(EFI_DEVICE_ERROR);
  EXPECT_TRUE(Debug.Messages().empty());
  EXPECT_EQ(Debug.Asserts().size(), 1u);
  EXPECT_EQ(Hw.DeadLoops, 1u);
}

TEST_F(DebugLibTest, AssertionWithoutServiceNeitherReportsNorTrapsNorHalts) {
  for (UINT8 Mask : {0x21, 0x31}) {
    PcdDebugPropertyMask = Mask;
    ASSERT_EFI_ERROR(EFI_DEVICE_ERROR);
    UINTN Value = 1;
    ASSERT(Value == 2);
  }
  EXPECT_EQ(Hw.Breakpoints + Hw.DeadLoops, 0u);
  EXPECT_TRUE(Firmware.CallsTo("DebugService.Assert").empty());
}

TEST_F(DebugLibTest, AssertWithChecksOnReportsTheExpressionText) {
  PcdDebugPropertyMask = 0x01;
  Debug.Install();
  UINTN Value = 1;
  ASSERT(Value == 1);
  EXPECT_TRUE(Debug.Asserts().empty());
  ASSERT(Value == 2);
  ASSERT_EQ(Debug.Asserts().size(), 1u);
  EXPECT_EQ(Debug.Asserts()[0].Description, "Value == 2");
  // ASSERT prints no message; statuses that are not errors assert nothing.
  ASSERT_EFI_ERROR(EFI_SUCCESS);
  ASSERT_EFI_ERROR((EFI_STATUS)1);  // a warning
  EXPECT_TRUE(Debug.Messages().empty());
  EXPECT_EQ(Debug.Asserts().size(), 1u);
  EXPECT_TRUE(Hw.PortLog().empty());
}

}  // namespace
