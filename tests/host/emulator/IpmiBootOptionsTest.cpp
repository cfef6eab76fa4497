// The boot-options component against the simulated KCS interface: a table
// of BMC behaviours, each with what the BMC received, how often the
// transfer was aborted, the variable calls and the outcome line; then the
// time bound, the KCS transfer's own edges, and the clear carried through
// CmosResetDriver in the same boot.
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <gtest/gtest.h>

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
const Bytes kGetAcknowledge = {0x00, 0x09, 0x04, 0x00, 0x00};
const Bytes kFlagsCleared = {0x00, 0x08, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kAcknowledge = {0x00, 0x08, 0x04, 0x01, 0x00};  // write mask BIOS/POST, handled

// Get System Boot Options' answer for parameter 5: version 1, the selector, the flags.
SimKcsReply Flags(Bytes Data, UINT8 Selector = 0x05) {
  Bytes Message = {0x04, 0x09, 0x00, 0x01, Selector};
  Message.insert(Message.end(), Data.begin(), Data.end());
  return SimKcsReply::Answer(Message);
}
const SimKcsReply kClearAsked = Flags({0x80, 0x80, 0x00, 0x00, 0x00});
// Parameter 4 as read: the write mask reads 00, then the bits per party.
SimKcsReply Acknowledge(UINT8 Bits) {
  return SimKcsReply::Answer({0x04, 0x09, 0x00, 0x01, 0x04, 0x00, Bits});
}
const SimKcsReply kBiosToHandle = Acknowledge(0x01);
SimKcsReply Code(UINT8 Command, UINT8 CompletionCode) {
  return SimKcsReply::Answer({0x04, Command, CompletionCode});
}
SimKcsReply SetDone() { return Code(0x08, 0x00); }
Bytes Counting(size_t Count) {
  Bytes Message = {0x04, 0x09, 0x00};
  while (Message.size() < Count) {
    Message.push_back((UINT8)Message.size());
  }
  return Message;
}

class IpmiBootOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { Restart(); }
  void TearDown() override { ResetModuleState(); }
  void Restart() {
    ResetModuleState();
    UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    UefiRuntimeServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  }

  std::string Run(BOOT_OPTIONS_RESULT *Result) {
    IpmiBootOptionsRun(Result);
    CHAR8 Line[BOOT_OPTIONS_LINE_SIZE];
    UINTN Length = IpmiBootOptionsOutcomeLine(Result, Line, sizeof(Line));
    EXPECT_LT(Length + 1, sizeof(Line)) << "the line fits with room to spare";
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
    UINT8 FinalStatus = 0x00;  // idle, every byte read
    bool Stale = false;        // a byte left in the output buffer before
  };
  const Bytes kSetFlagsOnly = kFlagsCleared;
  const Case Cases[] = {
      // What the operator's ipmitool asks, and its variants.
      {"clear asked by ipmitool (80 80 00 00 00, BIOS/POST bit set)",
       {kClearAsked, kBiosToHandle, SetDone(), SetDone()},
       {kGetFlags, kGetAcknowledge, kFlagsCleared, kAcknowledge}, 0, true,
       "clear acknowledged: boot flags 80 80 00 00 00\n"},
      {"clear among other flags: only valid and CMOS clear are written back cleared",
       {Flags({0xA0, 0x84, 0x01, 0x02, 0x03}), Acknowledge(0x1F), SetDone(), SetDone()},
       {kGetFlags, kGetAcknowledge, {0x00, 0x08, 0x05, 0x20, 0x04, 0x01, 0x02, 0x03}, kAcknowledge},
       0, true, "clear acknowledged: boot flags A0 84 01 02 03\n"},
      {"persistent: parameter 5 left as it is, the BIOS/POST bit written to 0",
       {Flags({0xC0, 0x80, 0x00, 0x00, 0x00}), kBiosToHandle, SetDone()},
       {kGetFlags, kGetAcknowledge, kAcknowledge}, 0, true,
       "clear acknowledged: boot flags C0 80 00 00 00; persistent: flags left set\n"},
      {"persistent, handled at an earlier boot: the BIOS/POST bit is 0",
       {Flags({0xC0, 0x80, 0x00, 0x00, 0x00}), Acknowledge(0x00)},
       {kGetFlags, kGetAcknowledge}, 0, false,
       "clear ignored: boot flags C0 80 00 00 00; boot info acknowledge 00 00: "
       "the BIOS/POST bit is 0\n"},
      {"the initiator says to ignore the flags: BIOS/POST 0, the other parties 1",
       {kClearAsked, Acknowledge(0x1E)}, {kGetFlags, kGetAcknowledge}, 0, false,
       "clear ignored: boot flags 80 80 00 00 00; boot info acknowledge 00 1E: "
       "the BIOS/POST bit is 0\n"},
      {"no parameter 4: a one-time request is taken, its flags written back",
       {kClearAsked, Code(0x09, 0x80), SetDone()}, {kGetFlags, kGetAcknowledge, kFlagsCleared},
       0, true,
       "clear acknowledged: boot flags 80 80 00 00 00; no boot info acknowledge "
       "(completion code 80)\n"},
      {"no parameter 4: a persistent request is not, nothing would stop it",
       {Flags({0xC0, 0x80, 0x00, 0x00, 0x00}), Code(0x09, 0xC1)}, {kGetFlags, kGetAcknowledge},
       0, false,
       "clear ignored: boot flags C0 80 00 00 00; persistent, and no boot info acknowledge "
       "(completion code C1)\n"},
      {"parameter 5 marked invalid/locked is not acted on",
       {Flags({0x80, 0x80, 0x00, 0x00, 0x00}, 0x85)}, {kGetFlags}, 0, false,
       "flags locked: boot flags 80 80 00 00 00; parameter 5 marked invalid or locked\n"},
      // The masks: only data 1 bit 7 and data 2 bit 7 count.
      {"every bit but valid", {Flags({0x7F, 0xFF, 0xFF, 0xFF, 0xFF})}, {kGetFlags}, 0, false,
       "no request: boot flags 7F FF FF FF FF\n"},
      {"every bit but CMOS clear (data 2 bit 0: lock out the reset button)",
       {Flags({0xFF, 0x7F, 0xFF, 0xFF, 0xFF})}, {kGetFlags}, 0, false,
       "no request: boot flags FF 7F FF FF FF\n"},
      {"the lock-out-reset bit alone", {Flags({0x80, 0x01, 0x00, 0x00, 0x00})}, {kGetFlags}, 0,
       false, "no request: boot flags 80 01 00 00 00\n"},
      // Temporary completion codes: sent again.
      {"D2 (initialising) twice, then the flags",
       {Code(0x09, 0xD2), Code(0x09, 0xD2), Flags({0x80, 0x00, 0x00, 0x00, 0x00})},
       {kGetFlags, kGetFlags, kGetFlags}, 0, false, "no request: boot flags 80 00 00 00 00\n"},
      {"C0 (busy) on the write back, then taken",
       {kClearAsked, kBiosToHandle, Code(0x08, 0xC0), SetDone(), SetDone()},
       {kGetFlags, kGetAcknowledge, kFlagsCleared, kFlagsCleared, kAcknowledge}, 0, true,
       "clear acknowledged: boot flags 80 80 00 00 00\n"},
      {"a busy answer carrying data, then the flags; no parameter 4",
       {SimKcsReply::Answer({0x04, 0x09, 0xD2, 0, 0, 0, 0, 0, 0, 0, 0x01}), kClearAsked,
        Code(0x09, 0x80), SetDone()},
       {kGetFlags, kGetFlags, kGetAcknowledge, kFlagsCleared}, 0, true,
       "clear acknowledged: boot flags 80 80 00 00 00; no boot info acknowledge "
       "(completion code 80)\n"},
      {"C0 on parameter 4, then read",
       {kClearAsked, Code(0x09, 0xC0), kBiosToHandle, SetDone(), SetDone()},
       {kGetFlags, kGetAcknowledge, kGetAcknowledge, kFlagsCleared, kAcknowledge}, 0, true,
       "clear acknowledged: boot flags 80 80 00 00 00\n"},
      // Answers that are no answer.
      {"parameter not supported", {Code(0x09, 0x80)}, {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: completion code 80\n"},
      {"QEMU's ipmi-bmc-sim: restart cause under command 9, too short",
       {SimKcsReply::Answer({0x04, 0x09, 0x00, 0x00, 0x00})}, {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: wrong length: 04 09 00 00 00\n"},
      {"one byte too many",
       {SimKcsReply::Answer({0x04, 0x09, 0x00, 0x01, 0x05, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00})},
       {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: wrong length: 04 09 00 01 05 80 80 00 00 00 00\n"},
      {"a reply that fills the component's 16 bytes", {SimKcsReply::Answer(Counting(16))},
       {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: wrong length: "
       "04 09 00 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"},
      {"a reply one byte over them: the excess dropped", {SimKcsReply::Answer(Counting(17))},
       {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: wrong length: "
       "04 09 00 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"},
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
      {"one byte only", {SimKcsReply::Answer({0x04})}, {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: wrong network function: 04\n"},
      {"another command",
       {SimKcsReply::Answer({0x04, 0x08, 0x00, 0x01, 0x05, 0x80, 0x80, 0x00, 0x00, 0x00})},
       {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: wrong command: 04 08 00 01 05 80 80 00 00 00\n"},
      {"another parameter", {Flags({0x80, 0x80, 0x00, 0x00, 0x00}, 0x04)}, {kGetFlags}, 0, false,
       "no answer: Get System Boot Options 5: wrong parameter: 04 09 00 01 04 80 80 00 00 00\n"},
      {"parameter 4 answered as parameter 5",
       {kClearAsked, SimKcsReply::Answer({0x04, 0x09, 0x00, 0x01, 0x05, 0x00, 0x01})},
       {kGetFlags, kGetAcknowledge}, 0, false,
       "no answer: Get System Boot Options 4: wrong parameter: 04 09 00 01 05 00 01\n"},
      {"parameter 4 lost at the KCS level: nothing taken",
       {kClearAsked, SimKcsReply::Error(), SimKcsReply::Error(), SimKcsReply::Error()},
       {kGetFlags, kGetAcknowledge, kGetAcknowledge, kGetAcknowledge}, 3, false,
       "no answer: Get System Boot Options 4: KCS error state, aborted (status code FF)\n"},
      // The KCS interface's faults: a transfer that fails is aborted and tried again.
      {"the error state in place of a response, at every try",
       {SimKcsReply::Error(), SimKcsReply::Error(), SimKcsReply::Error()},
       {kGetFlags, kGetFlags, kGetFlags}, 3, false,
       "no answer: Get System Boot Options 5: KCS error state, aborted (status code FF)\n"},
      {"the error state once, then the flags",
       {SimKcsReply::Error(), Flags({0x80, 0x00, 0x00, 0x00, 0x00})}, {kGetFlags, kGetFlags}, 1,
       false, "no request: boot flags 80 00 00 00 00\n"},
      {"the error state in the middle of the request, then the flags",
       {SimKcsReply::ErrorInRequest(3), Flags({0x80, 0x00, 0x00, 0x00, 0x00})}, {kGetFlags}, 1,
       false, "no request: boot flags 80 00 00 00 00\n"},
      {"no response at all: tried while the time lasts",
       {SimKcsReply::NoAnswer(), SimKcsReply::NoAnswer()}, {kGetFlags, kGetFlags}, 2, false,
       "no answer: Get System Boot Options 5: no reply in time, KCS aborted (status code 01)\n"},
      {"an abort taken, then silence: the interface is left as it is",
       {SimKcsReply::AbortThenGone()}, {kGetFlags}, 1, false,
       "no answer: Get System Boot Options 5: no reply in time, KCS aborted\n", 0xC2},
      {"IBF held after the second request byte, OBF raised late for every response byte",
       {kClearAsked.IbfHeld(2, 500).LateObf(3), kBiosToHandle.LateObf(1),
        SetDone().IbfHeld(1, 50), SetDone().LateObf(7)},
       {kGetFlags, kGetAcknowledge, kFlagsCleared, kAcknowledge}, 0, true,
       "clear acknowledged: boot flags 80 80 00 00 00\n"},
      {"a stale byte in the output buffer before the first request",
       {Flags({0x80, 0x00, 0x00, 0x00, 0x00})}, {kGetFlags}, 0, false,
       "no request: boot flags 80 00 00 00 00\n", 0x00, true},
      // The write back failing: never "acknowledged".
      {"the flags not written back: the acknowledge is still sent, the failure named",
       {kClearAsked, kBiosToHandle, Code(0x08, 0xC1), SetDone()},
       {kGetFlags, kGetAcknowledge, kSetFlagsOnly, kAcknowledge}, 0, true,
       "clear not acknowledged: boot flags 80 80 00 00 00; "
       "Set System Boot Options 5: completion code C1\n"},
      {"the write back failing at the KCS level at every try",
       {kClearAsked, kBiosToHandle, SimKcsReply::Error(), SimKcsReply::Error(),
        SimKcsReply::Error(), SetDone()},
       {kGetFlags, kGetAcknowledge, kFlagsCleared, kFlagsCleared, kFlagsCleared, kAcknowledge}, 3,
       true,
       "clear not acknowledged: boot flags 80 80 00 00 00; "
       "Set System Boot Options 5: KCS error state, aborted (status code FF)\n"},
      {"the acknowledge lost at the KCS level, half written",
       {kClearAsked, kBiosToHandle, SetDone(), SimKcsReply::ErrorInRequest(2),
        SimKcsReply::ErrorInRequest(4), SimKcsReply::ErrorInRequest(1)},
       {kGetFlags, kGetAcknowledge, kFlagsCleared}, 3, true,
       "clear not acknowledged: boot flags 80 80 00 00 00; "
       "Set System Boot Options 4: KCS error state, aborted (status code FF)\n"},
      {"a Set answered without a completion code",
       {kClearAsked, kBiosToHandle, SimKcsReply::Answer({0x04, 0x08}), SetDone()},
       {kGetFlags, kGetAcknowledge, kFlagsCleared, kAcknowledge}, 0, true,
       "clear not acknowledged: boot flags 80 80 00 00 00; "
       "Set System Boot Options 5: wrong length: 04 08\n"},
      {"a Set answered with data after the completion code",
       {kClearAsked, kBiosToHandle, SetDone(), SimKcsReply::Answer({0x04, 0x08, 0x00, 0x00})},
       {kGetFlags, kGetAcknowledge, kFlagsCleared, kAcknowledge}, 0, true,
       "clear not acknowledged: boot flags 80 80 00 00 00; "
       "Set System Boot Options 4: wrong length: 04 08 00 00\n"},
      {"the acknowledge refused",
       {kClearAsked, kBiosToHandle, SetDone(), Code(0x08, 0x80)},
       {kGetFlags, kGetAcknowledge, kFlagsCleared, kAcknowledge}, 0, true,
       "clear not acknowledged: boot flags 80 80 00 00 00; "
       "Set System Boot Options 4: completion code 80\n"},
  };
  for (const Case &Case : Cases) {
    SCOPED_TRACE(Case.What);
    Restart();
    Variables.Clear();
    Hw.ClearPortLog();
    UINT64 StalledBefore = Firmware.StalledMicroseconds();
    SimKcs Kcs(Hw);
    if (Case.Stale) {
      Kcs.StaleByte(0xEE);
    }
    for (const SimKcsReply &Reply : Case.Replies) {
      Kcs.Reply(Reply);
    }
    BOOT_OPTIONS_RESULT Result;
    EXPECT_EQ(Run(&Result), Case.Line);
    EXPECT_EQ(Kcs.Requests(), Case.Requests);
    EXPECT_EQ(Kcs.Aborts(), Case.Aborts);
    EXPECT_TRUE(Kcs.Faults().empty()) << Kcs.Faults()[0];
    EXPECT_EQ(Kcs.Status(), Case.FinalStatus);
    EXPECT_LE(Firmware.StalledMicroseconds() - StalledBefore, (UINT64)BOOT_OPTIONS_TIME_US);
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
  Kcs.Reply(kClearAsked);
  Kcs.Reply(kBiosToHandle);
  Firmware.FailService(SimService::SetVariable, EFI_WRITE_PROTECTED);
  BOOT_OPTIONS_RESULT Result;
  EXPECT_EQ(Run(&Result),
            "clear not taken: boot flags 80 80 00 00 00; IpmiCmosClear: Write Protected\n");
  // The BMC keeps asking.
  EXPECT_EQ(Kcs.Requests(), (std::vector<Bytes>{kGetFlags, kGetAcknowledge}));
  EXPECT_EQ(Firmware.CallsTo("SetVariable").size(), 1u);
}

// The time bound: a slow BMC is waited for; whatever the BMC does, the
// component stalls BOOT_OPTIONS_TIME_US at most, and the status reads stop
// with it.
TEST_F(IpmiBootOptionsTest, TheComponentsTimeIsBounded) {
  const UINT64 Wait = (UINT64)IPMI_KCS_POLL_LIMIT * IPMI_KCS_POLL_INTERVAL_US;
  ASSERT_EQ(Wait, 1000000u) << "one wait: a second";
  ASSERT_EQ(BOOT_OPTIONS_TIME_US, 3000000u);
  std::vector<SimKcsReply> Initialising(40, Code(0x09, 0xD2));
  struct Case {
    const char *What;
    std::vector<SimKcsReply> Replies;
    std::string Line;
    UINT64 Stalled;  // microseconds
    size_t Requests;
    unsigned StatusReadsAfterRequest;  // 0: not checked
  };
  const Case Cases[] = {
      {"a reply after 1000 polls",
       {SimKcsReply::Answer({0x04, 0x09, 0x00, 0x01, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00}, 1000)},
       "no request: boot flags 80 00 00 00 00\n", 1000 * IPMI_KCS_POLL_INTERVAL_US, 1, 0},
      {"D2 for ever: sent again every 100 ms while the time lasts", Initialising,
       "no answer: Get System Boot Options 5: completion code D2 after 31 tries\n",
       BOOT_OPTIONS_TIME_US, 31, 0},
      {"silent: two tries of a wait and the wait before the abort each",
       {SimKcsReply::NoAnswer(), SimKcsReply::NoAnswer()},
       "no answer: Get System Boot Options 5: no reply in time, KCS aborted (status code 01)\n",
       BOOT_OPTIONS_TIME_US, 2, 0},
      // The wait for the response, the wait for IBF before the abort, the
      // wait after it: three whole waits, and nothing more.
      {"hung: IBF held through the abort", {SimKcsReply::Hung()},
       "no answer: Get System Boot Options 5: no reply in time, KCS aborted\n",
       BOOT_OPTIONS_TIME_US, 1, 3 * IPMI_KCS_POLL_LIMIT},
  };
  for (const Case &Case : Cases) {
    SCOPED_TRACE(Case.What);
    Restart();
    UINT64 StalledBefore = Firmware.StalledMicroseconds();
    SimKcs Kcs(Hw);
    for (const SimKcsReply &Reply : Case.Replies) {
      Kcs.Reply(Reply);
    }
    BOOT_OPTIONS_RESULT Result;
    EXPECT_EQ(Run(&Result), Case.Line);
    EXPECT_EQ(Firmware.StalledMicroseconds() - StalledBefore, Case.Stalled);
    EXPECT_EQ(Kcs.Requests().size(), Case.Requests);
    if (Case.StatusReadsAfterRequest != 0) {
      // The request's own writes take 7 status reads (5 bytes).
      EXPECT_EQ(Kcs.StatusReads(), 7 + Case.StatusReadsAfterRequest);
    }
  }
}

// The road of one boot: the component, then CmosResetDriver reads the
// variable it set and clears the two locations.
TEST_F(IpmiBootOptionsTest, TheClearIsCarriedOutInTheSameBoot) {
  SimKcs Kcs(Hw);
  Kcs.Reply(kClearAsked);
  Kcs.Reply(kBiosToHandle);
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

// --- The KCS transfer on its own ---

class IpmiKcsTest : public IpmiBootOptionsTest {
 protected:
  EFI_STATUS Submit(const Bytes &Request, Bytes *Response, UINTN Capacity) {
    Response->assign(Capacity, 0xCC);
    UINTN Size = Capacity;
    EFI_STATUS Status = IpmiKcsSubmit(&Context, Request.data(), Request.size(),
                                      Response->data(), &Size);
    Response->resize(Size);
    return Status;
  }
  IPMI_KCS_CONTEXT Context = {BOOT_OPTIONS_TIME_US, FALSE, 0};
};

TEST_F(IpmiKcsTest, ArgumentsAreCheckedBeforeAnyPortAccess) {
  SimKcs Kcs(Hw);
  UINT8 Request[] = {0x00, 0x09};
  UINT8 Response[4];
  UINTN Size = sizeof(Response);
  EXPECT_EQ(IpmiKcsSubmit(nullptr, Request, 2, Response, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IpmiKcsSubmit(&Context, nullptr, 2, Response, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IpmiKcsSubmit(&Context, Request, 0, Response, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IpmiKcsSubmit(&Context, Request, 1, Response, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IpmiKcsSubmit(&Context, Request, 2, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IpmiKcsSubmit(&Context, Request, 2, Response, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, sizeof(Response));
  EXPECT_TRUE(KcsAccesses().empty());
  // Two bytes, the least a request is (network function and command), go out.
  Kcs.Reply(SimKcsReply::Answer({0x04, 0x09, 0x00}));
  EXPECT_EQ(IpmiKcsSubmit(&Context, Request, 2, Response, &Size), EFI_SUCCESS);
  EXPECT_EQ(Kcs.Requests(), (std::vector<Bytes>{{0x00, 0x09}}));
  EXPECT_EQ(Size, 3u);
}

// Responses up to the capacity and over it: never a byte past the buffer
// (the vectors are exactly the capacity, so AddressSanitizer sees one), the
// interface read to its end either way. The read stops after 257 rounds,
// the longest response a KCS count allows and its dummy byte.
TEST_F(IpmiKcsTest, ResponsesAreKeptWithinTheBufferAndTheReadIsBounded) {
  struct Case {
    size_t Length;
    UINTN Capacity;
    EFI_STATUS Status;
    size_t Kept;
    unsigned Aborts;
  };
  const Case Cases[] = {
      {3, 3, EFI_SUCCESS, 3, 0},     {10, 10, EFI_SUCCESS, 10, 0},
      {11, 10, EFI_BUFFER_TOO_SMALL, 10, 0}, {9, 10, EFI_SUCCESS, 9, 0},
      {256, 16, EFI_BUFFER_TOO_SMALL, 16, 0}, {257, 16, EFI_DEVICE_ERROR, 0, 3},
  };
  for (const Case &Case : Cases) {
    SCOPED_TRACE(Case.Length);
    SimKcs Kcs(Hw);
    for (unsigned Try = 0; Try < (Case.Aborts == 0 ? 1 : Case.Aborts); Try++) {
      Kcs.Reply(SimKcsReply::Answer(Counting(Case.Length)));
    }
    Hw.ClearPortLog();
    Bytes Response;
    EXPECT_EQ(Submit({0x00, 0x09, 0x05}, &Response, Case.Capacity), Case.Status);
    Bytes Expected = Counting(Case.Length);
    Expected.resize(Case.Kept);
    EXPECT_EQ(Response, Expected);
    EXPECT_EQ(Kcs.Aborts(), Case.Aborts);
    EXPECT_EQ(Kcs.Status(), 0x00);
    EXPECT_TRUE(Kcs.Faults().empty()) << Kcs.Faults()[0];
    unsigned Reads = 0;
    for (const SimPortAccess &Access : KcsAccesses()) {
      Reads += Access.Write && Access.Port == IPMI_KCS_DATA_PORT && Access.Value == 0x68;
    }
    // A READ after each response byte, and one after the status code in the error exit.
    EXPECT_EQ(Reads, Case.Aborts == 0 ? Case.Length : Case.Aborts * (257 + 1));
  }
}

// The error exit: IBF waited for before GET_STATUS/ABORT, OBF cleared
// before every write, the status code read; then the whole transfer again.
TEST_F(IpmiKcsTest, TheErrorExitWaitsForIbfAndTriesTheTransferAgain) {
  SimKcs Kcs(Hw);
  // IBF stays set 21000 status reads after the second byte: the wait for it
  // runs out (20000), and the wait before the abort sees it clear.
  Kcs.Reply(SimKcsReply::Answer({0x04, 0x09, 0x00}).IbfHeld(2, 21000));
  Kcs.StaleByte(0xEE);
  Hw.ClearPortLog();
  Bytes Response;
  EXPECT_EQ(Submit({0x00, 0x09, 0x05}, &Response, 8), EFI_SUCCESS);
  EXPECT_EQ(Response, (Bytes{0x04, 0x09, 0x00}));
  EXPECT_EQ(Kcs.Aborts(), 1u);
  EXPECT_TRUE(Kcs.Faults().empty()) << Kcs.Faults()[0];
  EXPECT_TRUE(Context.StatusCodeRead);
  EXPECT_EQ(Context.StatusCode, SimKcs::kStatusAborted);
  std::vector<SimPortAccess> Accesses = KcsAccesses();
  size_t Abort = 0;
  while (Abort < Accesses.size() &&
         !(Accesses[Abort].Write && Accesses[Abort].Port == IPMI_KCS_COMMAND_PORT &&
           Accesses[Abort].Value == IPMI_KCS_GET_STATUS_ABORT)) {
    Abort++;
  }
  ASSERT_LT(Abort, Accesses.size());
  // Before it: the status read that found IBF clear, the dummy read away.
  EXPECT_EQ(Accesses[Abort - 2], (SimPortAccess{false, IPMI_KCS_STATUS_PORT, 0x81}));
  EXPECT_EQ(Accesses[Abort - 1].Port, IPMI_KCS_DATA_PORT);
  // Then: the 00h byte, READ after the status code, the dummy; the request again.
  EXPECT_EQ(Kcs.Requests(), (std::vector<Bytes>{{0x00, 0x09, 0x05}}));
  // A stall after every status read but the one that found IBF clear.
  EXPECT_EQ(Firmware.StalledMicroseconds(), (UINT64)(21000 - 1) * IPMI_KCS_POLL_INTERVAL_US);
}

// An error exit that does not bring the interface back ends the transfer:
// no try again, though time is left.
TEST_F(IpmiKcsTest, AFailedErrorExitEndsTheTransfer) {
  const UINT64 Wait = (UINT64)IPMI_KCS_POLL_LIMIT * IPMI_KCS_POLL_INTERVAL_US;
  struct Case {
    const char *What;
    SimKcsReply Reply;
    EFI_STATUS Status;
    unsigned Aborts;
    UINT64 Stalled;
    UINT8 FinalStatus;
  };
  const Case Cases[] = {
      // The response, IBF before the abort, IBF after it.
      {"hung", SimKcsReply::Hung(), EFI_TIMEOUT, 0, 3 * Wait, 0x82},
      // The response, IBF before the abort, IBF after the 00h byte.
      {"the abort taken, then silence", SimKcsReply::AbortThenGone(), EFI_TIMEOUT, 1, 3 * Wait,
       0xC2},
      {"the error exit refused", SimKcsReply::ErrorExitRefused(), EFI_TIMEOUT, 1, 2 * Wait, 0xC1},
      {"gone from the bus after an error", SimKcsReply::ErrorThenGoneFromBus(), EFI_DEVICE_ERROR,
       0, 0, 0xC1},
  };
  for (const Case &Case : Cases) {
    SCOPED_TRACE(Case.What);
    Restart();
    UINT64 StalledBefore = Firmware.StalledMicroseconds();
    Context = {10 * Wait, FALSE, 0};
    SimKcs Kcs(Hw);
    Kcs.Reply(Case.Reply);
    Bytes Response;
    EXPECT_EQ(Submit({0x00, 0x09, 0x05}, &Response, 16), Case.Status);
    EXPECT_TRUE(Response.empty());
    EXPECT_EQ(Kcs.Requests().size(), 1u);
    EXPECT_EQ(Kcs.Aborts(), Case.Aborts);
    EXPECT_FALSE(Context.StatusCodeRead);
    EXPECT_EQ(Firmware.StalledMicroseconds() - StalledBefore, Case.Stalled);
    EXPECT_EQ(Kcs.Status(), Case.FinalStatus);
    EXPECT_TRUE(Kcs.Faults().empty()) << Kcs.Faults()[0];
  }
}

// A failed transfer is tried again only while a poll's stall of time is left.
TEST_F(IpmiKcsTest, ATryAgainNeedsTimeLeft) {
  const UINT64 Left[] = {0, IPMI_KCS_POLL_INTERVAL_US - 1, IPMI_KCS_POLL_INTERVAL_US};
  const unsigned Tries[] = {1, 1, IPMI_KCS_TRIES};
  for (size_t Index = 0; Index < 3; Index++) {
    SCOPED_TRACE(Left[Index]);
    SimKcs Kcs(Hw);
    for (unsigned Try = 0; Try < IPMI_KCS_TRIES; Try++) {
      Kcs.Reply(SimKcsReply::Error());
    }
    Context = {Left[Index], FALSE, 0};
    Bytes Response;
    EXPECT_EQ(Submit({0x00, 0x09, 0x05}, &Response, 16), EFI_DEVICE_ERROR);
    EXPECT_EQ(Kcs.Aborts(), Tries[Index]);
    EXPECT_EQ(Kcs.Requests().size(), Tries[Index]);
    EXPECT_TRUE(Context.StatusCodeRead);
    EXPECT_EQ(Context.StatusCode, SimKcs::kStatusUnspecified);
    EXPECT_EQ(Kcs.Status(), 0x00);
  }
}

}  // namespace
