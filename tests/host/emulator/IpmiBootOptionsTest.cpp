// The boot-options component against the simulated KCS interface: a table
// of BMC behaviours, each with what the BMC received, whether the transfer
// was aborted, the variable calls and the outcome line; then the bounded
// waits, and the clear carried through CmosResetDriver in the same boot.
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CmosReset.h"
#include "IpmiBootOptions.h"
#include "IpmiKcs.h"
#include "SimFirmware.h"
#include "SimHardware.h"
#include "SimKcs.h"
#include "SimVariableStore.h"

namespace {

using Bytes = std::vector<UINT8>;

const Bytes kGetFlags = {0x00, 0x09, 0x05, 0x00, 0x00};
const Bytes kAcknowledge = {0x00, 0x08, 0x04, 0x01, 0x00};  // write mask BIOS/POST, handled

// Get System Boot Options' answer for parameter 5: version 1, the selector, the flags.
SimKcsReply Flags(Bytes Data, UINT8 Selector = 0x05) {
  Bytes Message = {0x04, 0x09, 0x00, 0x01, Selector};
  Message.insert(Message.end(), Data.begin(), Data.end());
  return SimKcsReply::Answer(Message);
}
SimKcsReply SetDone() { return SimKcsReply::Answer({0x04, 0x08, 0x00}); }

class IpmiBootOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModuleState();
    UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    UefiRuntimeServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  }
  void TearDown() override { ResetModuleState(); }

  std::string Run(BOOT_OPTIONS_RESULT *Result) {
    IpmiBootOptionsRun(Result);
    CHAR8 Line[160];
    UINTN Length = IpmiBootOptionsOutcomeLine(Result, Line, sizeof(Line));
    return std::string(Line, Length);
  }

  // The accesses to the KCS ports, in order.
  std::vector<SimPortAccess> KcsAccesses() const {
    std::vector<SimPortAccess> Found;
    for (const SimPortAccess &Access : Hw.PortLog()) {
      if (Access.Port == IPMI_KCS_DATA_PORT || Access.Port == IPMI_KCS_STATUS_PORT) {
        Found.push_back(Access);
      }
    }
    return Found;
  }

  SimFirmware Firmware;
  SimHardware Hw;
  SimVariableStore Variables{Firmware};
};

TEST_F(IpmiBootOptionsTest, EachBmcBehaviourGivesItsOutcome) {
  struct Case {
    const char *What;
    std::vector<SimKcsReply> Replies;
    std::vector<Bytes> Requests;  // as the BMC received them
    unsigned Aborts;
    bool VariableSet;
    std::string Line;
  };
  const Case Cases[] = {
      {"clear asked by ipmitool (80 80 00 00 00)",
       {Flags({0x80, 0x80, 0x00, 0x00, 0x00}), SetDone(), SetDone()},
       {kGetFlags, {0x00, 0x08, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, kAcknowledge},
       0, true, "clear acknowledged: boot flags 80 80 00 00 00\n"},
      {"clear among other flags: only valid and CMOS clear are written back cleared",
       {Flags({0xC0, 0x84, 0x01, 0x02, 0x03}), SetDone(), SetDone()},
       {kGetFlags, {0x00, 0x08, 0x05, 0x40, 0x04, 0x01, 0x02, 0x03}, kAcknowledge},
       0, true, "clear acknowledged: boot flags C0 84 01 02 03\n"},
      {"the parameter marked locked (selector bit 7) still counts",
       {Flags({0x80, 0x80, 0x00, 0x00, 0x00}, 0x85), SetDone(), SetDone()},
       {kGetFlags, {0x00, 0x08, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, kAcknowledge},
       0, true, "clear acknowledged: boot flags 80 80 00 00 00\n"},
      {"valid flags without the clear",
       {Flags({0x80, 0x04, 0x00, 0x00, 0x00})}, {kGetFlags}, 0, false,
       "no request: boot flags 80 04 00 00 00\n"},
      {"the clear bit with the valid bit clear",
       {Flags({0x00, 0x80, 0x00, 0x00, 0x00})}, {kGetFlags}, 0, false,
       "no request: boot flags 00 80 00 00 00\n"},
      {"QEMU's ipmi-bmc-extern with no BMC behind it",
       {SimKcsReply::Answer({0x04, 0x09, 0xD2})}, {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: completion code D2\n"},
      {"parameter not supported",
       {SimKcsReply::Answer({0x04, 0x09, 0x80})}, {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: completion code 80\n"},
      {"QEMU's ipmi-bmc-sim: restart cause under command 9, too short",
       {SimKcsReply::Answer({0x04, 0x09, 0x00, 0x00, 0x00})}, {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: wrong length: 04 09 00 00 00\n"},
      {"one byte too many",
       {SimKcsReply::Answer({0x04, 0x09, 0x00, 0x01, 0x05, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00})},
       {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: wrong length: 04 09 00 01 05 80 80 00 00 00 00\n"},
      {"another network function (application)",
       {SimKcsReply::Answer({0x1C, 0x09, 0x00, 0x01, 0x05, 0x80, 0x80, 0x00, 0x00, 0x00})},
       {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: wrong network function: "
       "1C 09 00 01 05 80 80 00 00 00\n"},
      {"the request's own network function echoed",
       {SimKcsReply::Answer({0x00, 0x09, 0x00, 0x01, 0x05, 0x80, 0x80, 0x00, 0x00, 0x00})},
       {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: wrong network function: "
       "00 09 00 01 05 80 80 00 00 00\n"},
      {"another command",
       {SimKcsReply::Answer({0x04, 0x08, 0x00, 0x01, 0x05, 0x80, 0x80, 0x00, 0x00, 0x00})},
       {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: wrong command: 04 08 00 01 05 80 80 00 00 00\n"},
      {"another parameter",
       {Flags({0x80, 0x80, 0x00, 0x00, 0x00}, 0x04)}, {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: wrong parameter: 04 09 00 01 04 80 80 00 00 00\n"},
      {"the interface's error state in place of a response",
       {SimKcsReply::Error()}, {kGetFlags}, 1, false,
       "no answer: Get System Boot Options 5: KCS error state, aborted\n"},
      {"no response at all",
       {SimKcsReply::NoAnswer()}, {kGetFlags}, 1, false,
       "no answer: Get System Boot Options 5: no reply in time, KCS aborted\n"},
      {"the flags not written back: the acknowledge is still sent, the failure named",
       {Flags({0x80, 0x80, 0x00, 0x00, 0x00}), SimKcsReply::Answer({0x04, 0x08, 0xC1}), SetDone()},
       {kGetFlags, {0x00, 0x08, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, kAcknowledge},
       0, true,
       "clear not acknowledged: boot flags 80 80 00 00 00; "
       "Set System Boot Options 5: completion code C1\n"},
      {"the acknowledge refused",
       {Flags({0x80, 0x80, 0x00, 0x00, 0x00}), SetDone(), SimKcsReply::Answer({0x04, 0x08, 0x80})},
       {kGetFlags, {0x00, 0x08, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, kAcknowledge},
       0, true,
       "clear not acknowledged: boot flags 80 80 00 00 00; "
       "Set System Boot Options 4: completion code 80\n"},
  };
  for (const Case &Case : Cases) {
    SCOPED_TRACE(Case.What);
    Variables.Clear();
    Hw.ClearPortLog();
    SimKcs Kcs(Hw);
    for (const SimKcsReply &Reply : Case.Replies) {
      Kcs.Reply(Reply);
    }
    BOOT_OPTIONS_RESULT Result;
    EXPECT_EQ(Run(&Result), Case.Line);
    EXPECT_EQ(Kcs.Requests(), Case.Requests);
    EXPECT_EQ(Kcs.Aborts(), Case.Aborts);
    EXPECT_TRUE(Kcs.Faults().empty()) << Kcs.Faults()[0];
    EXPECT_EQ(Kcs.Status(), 0x00) << "the interface is left idle";
    if (Case.VariableSet) {
      ASSERT_EQ(Variables.Writes().size(), 1u);
      const SimVariableWrite &Write = Variables.Writes()[0];
      EXPECT_EQ(Write.Variable.Name, u"IpmiCmosClear");
      EXPECT_EQ(Write.Variable.Guid, gIpmiCmosClearVariableGuid);
      EXPECT_EQ(Write.Variable.Attributes,
                EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
      EXPECT_EQ(Write.Variable.Data, Bytes{0x01});
      EXPECT_EQ(Write.Result, EFI_SUCCESS);
    } else {
      EXPECT_TRUE(Variables.Writes().empty());
    }
  }
}

TEST_F(IpmiBootOptionsTest, NothingOnTheBusIsOneStatusReadAndNoWrite) {
  BOOT_OPTIONS_RESULT Result;
  EXPECT_EQ(Run(&Result),
            "no answer: Get System Boot Options 5: no KCS interface (status reads FF)\n");
  EXPECT_EQ(KcsAccesses(), (std::vector<SimPortAccess>{{false, IPMI_KCS_STATUS_PORT, 0xFF}}));
  EXPECT_TRUE(Variables.Writes().empty());
  EXPECT_TRUE(Firmware.CallsTo("Stall").empty());
}

TEST_F(IpmiBootOptionsTest, ARequestNotStoredIsNotAcknowledged) {
  SimKcs Kcs(Hw);
  Kcs.Reply(Flags({0x80, 0x80, 0x00, 0x00, 0x00}));
  Firmware.FailService(SimService::SetVariable, EFI_WRITE_PROTECTED);
  BOOT_OPTIONS_RESULT Result;
  EXPECT_EQ(Run(&Result),
            "clear not taken: boot flags 80 80 00 00 00; IpmiCmosClear: Write Protected\n");
  EXPECT_EQ(Kcs.Requests(), std::vector<Bytes>{kGetFlags});  // the BMC keeps asking
  EXPECT_EQ(Firmware.CallsTo("SetVariable").size(), 1u);
}

// The waits: a slow BMC is waited for; a silent one ends the transfer
// within one wait's bound plus the abort; a hung one within two bounds.
TEST_F(IpmiBootOptionsTest, EveryWaitIsBounded) {
  const UINT64 Bound = (UINT64)IPMI_KCS_POLL_LIMIT * IPMI_KCS_POLL_INTERVAL_US;
  ASSERT_LE(Bound, 1000000u) << "one wait at most a second";
  struct Case {
    const char *What;
    SimKcsReply Reply;
    std::string Outcome;   // the line's text up to the first ':'
    UINT64 Stalled;        // microseconds
    unsigned StatusReadsAfterRequest;
  };
  const Case Cases[] = {
      {"a reply after 1000 polls", Flags({0x80, 0x00, 0x00, 0x00, 0x00}, 0x05),
       "no request", 0, 0},
      {"silent until aborted", SimKcsReply::NoAnswer(), "no answer", Bound, 0},
      {"hung: IBF held through the abort", SimKcsReply::Hung(), "no answer", 2 * Bound,
       2 * IPMI_KCS_POLL_LIMIT},
  };
  for (Case Case : Cases) {
    SCOPED_TRACE(Case.What);
    ResetModuleState();
    UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    UefiRuntimeServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    UINT64 StalledBefore = Firmware.StalledMicroseconds();
    SimKcs Kcs(Hw);
    if (Case.Reply.What == SimKcsReply::Bytes) {
      Case.Reply.DelayPolls = 1000;
      Case.Stalled = 1000 * IPMI_KCS_POLL_INTERVAL_US;
    }
    Kcs.Reply(Case.Reply);
    BOOT_OPTIONS_RESULT Result;
    std::string Line = Run(&Result);
    EXPECT_EQ(Line.substr(0, Line.find(':')), Case.Outcome);
    EXPECT_EQ(Firmware.StalledMicroseconds() - StalledBefore, Case.Stalled);
    if (Case.StatusReadsAfterRequest != 0) {
      // The request's own writes take 7 status reads (5 bytes); then two
      // whole waits, and nothing more.
      EXPECT_EQ(Kcs.StatusReads(), 7 + Case.StatusReadsAfterRequest);
    }
  }
}

// The road of one boot: the component, then CmosResetDriver reads the
// variable it set and clears the two locations.
TEST_F(IpmiBootOptionsTest, TheClearIsCarriedOutInTheSameBoot) {
  SimKcs Kcs(Hw);
  Kcs.Reply(Flags({0x80, 0x80, 0x00, 0x00, 0x00}));
  Kcs.Reply(SetDone());
  Kcs.Reply(SetDone());
  Hw.ExtendedCmos.fill(0xA5);
  BOOT_OPTIONS_RESULT Result;
  Run(&Result);
  EXPECT_EQ(CmosResetEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Hw.ExtendedCmos[6], 0x00);
  EXPECT_EQ(Hw.ExtendedCmos[7], 0x00);
  EXPECT_EQ(Hw.ExtendedCmos[8], 0xA5);
}

}  // namespace
